# The packages: for Windows a ZIP and an installer, elsewhere the Debian
# package, each with stripped programs.
set(OMBREL_PACKAGE ombrel-console)
set(CPACK_PACKAGE_NAME ${OMBREL_PACKAGE})
set(CPACK_PACKAGE_VENDOR "The ombrel-console developers")
set(CPACK_PACKAGE_CONTACT "The ombrel-console developers <ombrel-console@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "UDP command console for Ombrel devices")
# One homepage for every package: the control files' Homepage, and on
# Windows the installers' links and the Scoop manifest's.
set(OMBREL_HOMEPAGE "https://example.org/ombrel-console"
    CACHE STRING "The project's homepage: the packages' links and the Scoop manifest's")
set(CPACK_PACKAGE_HOMEPAGE_URL "${OMBREL_HOMEPAGE}")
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
set(pages ombrel-console.1 ombrel-send.1 ombrel-sim.1 check_ombrel.1)
if(OMBREL_EXPORTER)
  list(APPEND pages ombrel-exporter.1)
endif()
# A manual page gzipped into section SECTION of COMPONENT.
function(ombrel_man_page page section component)
  # The version comes from project(), as everywhere else.
  configure_file(${PROJECT_SOURCE_DIR}/man/${page} ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${page}.gz
                     COMMAND ${GZIP} -9nkf ${PROJECT_BINARY_DIR}/man/${page}
                     DEPENDS ${PROJECT_BINARY_DIR}/man/${page} VERBATIM)
  set(gzipped ${gzipped} ${PROJECT_BINARY_DIR}/man/${page}.gz PARENT_SCOPE)
  install(FILES ${PROJECT_BINARY_DIR}/man/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
          COMPONENT ${component})
endfunction()
foreach(page ${pages})
  ombrel_man_page(${page} 1 console)
endforeach()
ombrel_man_page(libombrel.3 3 dev)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/changelog.Debian.gz
                   COMMAND ${GZIP} -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog
                           > ${PROJECT_BINARY_DIR}/changelog.Debian.gz
                   DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog VERBATIM)
list(APPEND gzipped ${PROJECT_BINARY_DIR}/changelog.Debian.gz)
# The README and the guides beside it in docs/, gzipped, where Debian keeps
# a package's documentation.
file(GLOB guides RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/doc/docs)
foreach(document README.md ${guides})
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/doc/${document}.gz
                     COMMAND ${GZIP} -9nc ${PROJECT_SOURCE_DIR}/${document}
                             > ${PROJECT_BINARY_DIR}/doc/${document}.gz
                     DEPENDS ${PROJECT_SOURCE_DIR}/${document} VERBATIM)
  list(APPEND gzipped ${PROJECT_BINARY_DIR}/doc/${document}.gz)
  get_filename_component(folder ${document} DIRECTORY)
  install(FILES ${PROJECT_BINARY_DIR}/doc/${document}.gz DESTINATION ${OMBREL_DOC_DIR}/${folder})
endforeach()
add_custom_target(gzipped-docs ALL DEPENDS ${gzipped})
install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${OMBREL_DOC_DIR})
# What only a Debian package holds, left out of a plain install: the
# package's changelog and what lintian is told about it, and the library's
# packages' copyright; each package takes its component NAME_debian.
install(FILES ${PROJECT_BINARY_DIR}/changelog.Debian.gz DESTINATION ${OMBREL_DOC_DIR}
        COMPONENT console_debian EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${OMBREL_PACKAGE}
        COMPONENT console_debian EXCLUDE_FROM_ALL)
# The packages, by the components they hold: the programs (what install()
# lines without a component install), the library, its development files,
# and the Python package.
set(OMBREL_DEB_GROUPS console lib dev python)
set(OMBREL_DEB_NAMES ${OMBREL_PACKAGE} libombrel${PROJECT_VERSION_MAJOR} libombrel-dev python3-ombrel)
set(CPACK_COMPONENTS_ALL "")
foreach(group package IN ZIP_LISTS OMBREL_DEB_GROUPS OMBREL_DEB_NAMES)
  string(TOUPPER ${group} GROUP)
  list(APPEND CPACK_COMPONENTS_ALL ${group} ${group}_debian)
  set(CPACK_COMPONENT_${GROUP}_GROUP ${group})
  set(CPACK_COMPONENT_${GROUP}_DEBIAN_GROUP ${group})
  set(CPACK_DEBIAN_${GROUP}_PACKAGE_NAME ${package})
  set(CPACK_DEBIAN_${GROUP}_FILE_NAME DEB-DEFAULT)
  if(NOT group STREQUAL console)
    install(FILES ${PROJECT_BINARY_DIR}/copyright ${PROJECT_BINARY_DIR}/changelog.Debian.gz
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${group}_debian
            EXCLUDE_FROM_ALL)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
            DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${package}
            COMPONENT ${group}_debian EXCLUDE_FROM_ALL)
  endif()
endforeach()

include(packaging/WiresharkPluginDir.cmake)
install(FILES ${PROJECT_SOURCE_DIR}/wireshark/ombrel.lua DESTINATION ${OMBREL_WIRESHARK_PLUGIN_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
# Each package's synopsis and extended description.
# The synopsis is each description's first line, not the one summary.
string(CONCAT CPACK_DEBIAN_CONSOLE_DESCRIPTION
       "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n"
       "ombrel-console lets an operator pick a device from a device list and send\n"
       "it commands as checksummed, sequence-lettered frames over UDP, checking\n"
       "and printing each reply. ombrel-send sends commands from scripts to one\n"
       "device or a whole fleet at once, and ombrel-sim simulates devices for\n"
       "testing. check_ombrel checks a device for Nagios, Icinga and the other\n"
       "systems that run monitoring plugins. A Wireshark dissector for the\n"
       "frames is included.")
if(OMBREL_EXPORTER)
  string(APPEND CPACK_DEBIAN_CONSOLE_DESCRIPTION
         "\nombrel-exporter lets Prometheus probe the devices, one exchange per\n"
         "scrape, with a systemd unit that runs it as an unprivileged user.")
  # The unit names /usr/bin/ombrel-exporter, so it belongs to the package
  # alone, in the folder where systemd looks for the units of packages on
  # this release: a plain install leaves it out, and writes nothing outside
  # its prefix.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/ombrel-exporter.service
          DESTINATION /lib/systemd/system COMPONENT console_debian EXCLUDE_FROM_ALL)
endif()
# The configuration the package holds in /etc, each a conffile: an example
# of the device list that the unit and check_ombrel read
# (/etc/ombrel/devlist.txt, the operator's own), and check_ombrel's command
# for Nagios, in the folder where Debian's Nagios reads the plugins'.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/devlist.txt.example DESTINATION /etc/ombrel
        COMPONENT console_debian EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/ombrel.cfg DESTINATION /etc/nagios-plugins/config
        COMPONENT console_debian EXCLUDE_FROM_ALL)
set(console_control ${PROJECT_BINARY_DIR}/debian-console)
file(WRITE ${console_control}/conffiles
     "/etc/nagios-plugins/config/ombrel.cfg\n/etc/ombrel/devlist.txt.example\n")
set(CPACK_DEBIAN_CONSOLE_PACKAGE_CONTROL_EXTRA ${console_control}/conffiles)
if(OMBREL_EXPORTER)
  # The unit's maintainer scripts, as dh_installsystemd writes them:
  # enabled on install, masked on remove, its links and state gone on purge.
  foreach(script postinst prerm postrm)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/${script} ${console_control}/${script} COPYONLY)
    list(APPEND CPACK_DEBIAN_CONSOLE_PACKAGE_CONTROL_EXTRA ${console_control}/${script})
  endforeach()
endif()
set(CPACK_DEBIAN_CONSOLE_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(about_library
    "libombrel sends commands to Ombrel devices as checksummed, sequence-lettered\n"
    "frames over UDP and judges each reply by the same rules as ombrel-console,\n"
    "through a plain C interface usable from C, LabVIEW and Python.")
string(CONCAT CPACK_DEBIAN_LIB_DESCRIPTION "UDP exchange with Ombrel devices (shared library)\n"
       ${about_library} "\nThis package holds the shared library.")
string(CONCAT CPACK_DEBIAN_DEV_DESCRIPTION "UDP exchange with Ombrel devices (development files)\n"
       ${about_library} "\nThis package holds the header, the pkg-config and CMake files and\n"
       "the manual page.")
string(CONCAT CPACK_DEBIAN_PYTHON_DESCRIPTION "UDP exchange with Ombrel devices (Python 3)\n"
       ${about_library} "\nThis package holds the Python module ombrel, with an asyncio form.")
set(CPACK_DEBIAN_CONSOLE_PACKAGE_SECTION net)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Cross-built, the packages are for the target's architecture, not the
# build machine's that dpkg would name.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
# The console loads libedit only at a terminal, so dpkg-shlibdeps cannot
# see it: the package named after its soname (libedit.so.2: libedit2).
# The programs link the static core, not libombrel.
string(REGEX REPLACE "^libedit\\.so\\.([0-9]+)$" "libedit\\1" OMBREL_LIBEDIT_PACKAGE
       "${LIBEDIT_SONAME}")
set(CPACK_DEBIAN_CONSOLE_PACKAGE_DEPENDS ${OMBREL_LIBEDIT_PACKAGE})
set(exact_library "libombrel${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${exact_library}")
# The Python package names the library by its path in libombrel1, which
# is the architecture's: it is of that architecture too.
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "${exact_library}, python3")
# The library's symbols, each from the version that first had it, and the
# ldconfig trigger.
configure_file(${PROJECT_SOURCE_DIR}/packaging/libombrel.symbols
               ${PROJECT_BINARY_DIR}/debian-lib/symbols @ONLY)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian-lib/symbols)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/LdconfigTrigger.cmake)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
include(CPack)
