# The Debian package: every program, the manual pages gzipped, the
# copyright and changelog where Debian keeps them, the Wireshark dissector,
# stripped binaries, and dependencies found by dpkg-shlibdeps.
set(OMBREL_PACKAGE ombrel-console)
set(OMBREL_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${OMBREL_PACKAGE})

# The copyright file in Debian's machine-readable format, from LICENSE: each
# line of the licence indented, empty lines as " .".
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE license_lines)
set(LICENSE_TEXT "")
foreach(line IN LISTS license_lines)
  if(line STREQUAL "")
    string(APPEND LICENSE_TEXT " .\n")
  else()
    string(APPEND LICENSE_TEXT " ${line}\n")
  endif()
endforeach()
string(REGEX REPLACE "\n$" "" LICENSE_TEXT "${LICENSE_TEXT}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${PROJECT_BINARY_DIR}/copyright @ONLY)

# gzip -n: no name or time stamp inside, so the package is reproducible.
find_program(GZIP gzip REQUIRED)
set(gzipped "")
set(pages ombrel-console.1 ombrel-send.1 ombrel-sim.1)
if(OMBREL_EXPORTER)
  list(APPEND pages ombrel-exporter.1)
endif()
foreach(page ${pages})
  # The version comes from project(), as everywhere else.
  configure_file(${PROJECT_SOURCE_DIR}/man/${page} ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${page}.gz
                     COMMAND ${GZIP} -9nkf ${PROJECT_BINARY_DIR}/man/${page}
                     DEPENDS ${PROJECT_BINARY_DIR}/man/${page} VERBATIM)
  list(APPEND gzipped ${PROJECT_BINARY_DIR}/man/${page}.gz)
  install(FILES ${PROJECT_BINARY_DIR}/man/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/changelog.Debian.gz
                   COMMAND ${GZIP} -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog
                           > ${PROJECT_BINARY_DIR}/changelog.Debian.gz
                   DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog VERBATIM)
list(APPEND gzipped ${PROJECT_BINARY_DIR}/changelog.Debian.gz)
add_custom_target(gzipped-docs ALL DEPENDS ${gzipped})
install(FILES ${PROJECT_BINARY_DIR}/copyright ${PROJECT_BINARY_DIR}/changelog.Debian.gz
        DESTINATION ${OMBREL_DOC_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${OMBREL_PACKAGE})

# Where Wireshark and tshark look for Lua plugins of the system.
set(OMBREL_WIRESHARK_PLUGIN_DIR "${CMAKE_INSTALL_LIBDIR}/wireshark/plugins"
    CACHE STRING "Where the Wireshark dissector is installed")
install(FILES ${PROJECT_SOURCE_DIR}/wireshark/ombrel.lua DESTINATION ${OMBREL_WIRESHARK_PLUGIN_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${OMBREL_PACKAGE})
set(CPACK_PACKAGE_VENDOR "The ombrel-console developers")
set(CPACK_PACKAGE_CONTACT "The ombrel-console developers <ombrel-console@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "UDP command console for Ombrel devices")
# The extended description; CPack puts the summary above it as the synopsis.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "ombrel-console lets an operator pick a device from a device list and send\n"
       "it commands as checksummed, sequence-lettered frames over UDP, checking\n"
       "and printing each reply. ombrel-send sends commands from scripts to one\n"
       "device or a whole fleet at once, and ombrel-sim simulates devices for\n"
       "testing. A Wireshark dissector for the frames is included.")
if(OMBREL_EXPORTER)
  string(APPEND CPACK_DEBIAN_PACKAGE_DESCRIPTION
         "\nombrel-exporter lets Prometheus probe the devices, one exchange per\n"
         "scrape, with a systemd unit that runs it as an unprivileged user.")
  # Where systemd looks for the units of packages on this release.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/ombrel-exporter.service
          DESTINATION /lib/systemd/system)
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
