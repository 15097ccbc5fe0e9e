# The packages: for Windows a ZIP and an installer, elsewhere the Debian
# package, each with stripped programs.
set(OMBREL_PACKAGE ombrel-console)
set(CPACK_PACKAGE_NAME ${OMBREL_PACKAGE})
set(CPACK_PACKAGE_VENDOR "The ombrel-console developers")
set(CPACK_PACKAGE_CONTACT "The ombrel-console developers <ombrel-console@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "UDP command console for Ombrel devices")
set(CPACK_STRIP_FILES ON)
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/WindowsPackages.cmake)
  include(CPack)
  return()
endif()

# The Debian package: every program, the manual pages gzipped, the
# copyright and changelog where Debian keeps them, the Wireshark dissector,
# and dependencies found by dpkg-shlibdeps.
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
install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${OMBREL_DOC_DIR})
# What only a Debian package holds, left out of a plain install: the
# package's changelog and what lintian is told about it. The package adds
# this component (see PackageOptions.cmake).
install(FILES ${PROJECT_BINARY_DIR}/changelog.Debian.gz DESTINATION ${OMBREL_DOC_DIR}
        COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${OMBREL_PACKAGE}
        COMPONENT debian EXCLUDE_FROM_ALL)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/PackageOptions.cmake)

include(packaging/WiresharkPluginDir.cmake)
install(FILES ${PROJECT_SOURCE_DIR}/wireshark/ombrel.lua DESTINATION ${OMBREL_WIRESHARK_PLUGIN_DIR})

set(CPACK_GENERATOR DEB)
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
  # The unit names /usr/bin/ombrel-exporter, so it belongs to the package
  # alone, in the folder where systemd looks for the units of packages on
  # this release: a plain install leaves it out, and writes nothing outside
  # its prefix.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/ombrel-exporter.service
          DESTINATION /lib/systemd/system COMPONENT debian EXCLUDE_FROM_ALL)
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Cross-built, the package is for the target's architecture, not the
# build machine's that dpkg would name.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
# The console loads libedit only at a terminal, so dpkg-shlibdeps cannot
# see it: the package named after its soname (libedit.so.2: libedit2).
string(REGEX REPLACE "^libedit\\.so\\.([0-9]+)$" "libedit\\1" OMBREL_LIBEDIT_PACKAGE
       "${LIBEDIT_SONAME}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS ${OMBREL_LIBEDIT_PACKAGE})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
