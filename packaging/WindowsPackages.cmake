# The Windows packages: a ZIP to unpack anywhere, a 64-bit installer made
# by NSIS, and a Windows Installer package (MSI), each holding the programs
# (in bin), the library, the README with its guides and the licence;
# beside them, the manifests that publish them through winget and Scoop. The NSIS installer
# and its uninstaller run silently with /S, the MSI with msiexec's /qn.
include(${CMAKE_CURRENT_LIST_DIR}/WindowsVersionInfo.cmake)
# The two bitnesses are twins that may be installed side by side: the
# 32-bit one for 32-bit LabVIEW, LabWindows/CVI and Python, named apart in
# Programs and Features, the Start menu and the firewall's rules, and with
# an UpgradeCode of its own.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(OMBREL_TITLE "${OMBREL_PACKAGE}")
  set(OMBREL_MSI_ARCH x64)
else()
  set(OMBREL_TITLE "${OMBREL_PACKAGE} (32-bit)")
  set(OMBREL_MSI_ARCH x86)
endif()
set(OMBREL_FIREWALL_RULE "${OMBREL_TITLE}")
set(OMBREL_HELP_URL "${OMBREL_HOMEPAGE}/docs/"
    CACHE STRING "The help link of the installed programs in Programs and Features")
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
# The example device list, which the installers copy into the device-list
# folder when none is there.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows_devlist.txt DESTINATION examples
        RENAME devlist.txt)
# The guides the README links to, beside it as in the source.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION docs FILES_MATCHING PATTERN "*.md")
# .txt, so that a double click opens it.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)

# The library for C programs and Python: ombrel.dll beside the
# programs in bin (so that the MSI's PATH finds it too), ombrel.h in
# include, and in lib the import library for MinGW (libombrel.dll.a), the
# .def file the linker writes from the DLL's exports, and an import library
# for MSVC made from that .def by the cross dlltool (ombrel.lib; link.exe
# takes it as it takes its own).
if(TARGET ombrel)
  set(OMBREL_DEF ${PROJECT_BINARY_DIR}/ombrel.def)
  set(OMBREL_MSVC_LIB ${PROJECT_BINARY_DIR}/ombrel.lib)
  target_link_options(ombrel PRIVATE -Wl,--output-def,${OMBREL_DEF})
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    find_program(OMBREL_DLLTOOL NAMES ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32-dlltool dlltool REQUIRED)
    set(make_msvc_lib ${OMBREL_DLLTOOL} --machine i386:x86-64 --input-def ${OMBREL_DEF}
                      --dllname ombrel.dll --output-lib ${OMBREL_MSVC_LIB})
  else()
    # 32-bit: GNU dlltool's import objects carry no safe-exception-handler
    # mark (@feat.00), so MSVC's linker refuses them under /SAFESEH, the
    # default of its 32-bit projects. LLVM's dlltool writes MSVC's own
    # short import format, which needs none; MinGW links it too.
    find_program(OMBREL_LLVM_DLLTOOL NAMES llvm-dlltool REQUIRED)
    set(make_msvc_lib ${OMBREL_LLVM_DLLTOOL} -m i386 -d ${OMBREL_DEF} -D ombrel.dll
                      -l ${OMBREL_MSVC_LIB})
  endif()
  # The .def is written when ombrel.dll is linked.
  add_custom_command(OUTPUT ${OMBREL_MSVC_LIB} COMMAND ${make_msvc_lib} DEPENDS ombrel VERBATIM)
  add_custom_target(ombrel_msvc_import_library ALL DEPENDS ${OMBREL_MSVC_LIB})
  install(TARGETS ombrel RUNTIME DESTINATION bin ARCHIVE DESTINATION lib)
  install(FILES ${PROJECT_SOURCE_DIR}/src/lib/ombrel.h DESTINATION include)
  install(FILES ${OMBREL_DEF} ${OMBREL_MSVC_LIB} DESTINATION lib)
  # The Python package in python\ombrel (PYTHONPATH names python), with a
  # copy of ombrel.dll beside its files: that is where it looks on Windows,
  # since Python's ctypes does not search PATH for a DLL.
  file(GLOB python_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/python/ombrel/*.py
       ${PROJECT_SOURCE_DIR}/python/ombrel/py.typed)
  install(FILES ${python_files} DESTINATION python/ombrel)
  # Installed as a target, not as a file, so that the packages strip this
  # copy too (CPACK_STRIP_FILES strips targets only).
  install(TARGETS ombrel RUNTIME DESTINATION python/ombrel ARCHIVE DESTINATION lib)
  if(BUILD_TESTING)
    # Every function ombrel.h declares is exported by name from ombrel.dll.
    find_program(OMBREL_OBJDUMP NAMES ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32-objdump objdump REQUIRED)
    add_test(NAME library.dll_exports
             COMMAND ${PROJECT_SOURCE_DIR}/packaging/dll_exports_test.sh ${OMBREL_OBJDUMP}
                     $<TARGET_FILE:ombrel> ${PROJECT_SOURCE_DIR}/src/lib/ombrel.h ${OMBREL_DEF})
  endif()
endif()

set(CPACK_GENERATOR ZIP NSIS)
# One folder for every version, so that an upgrade replaces the old one.
set(CPACK_PACKAGE_INSTALL_DIRECTORY ${OMBREL_PACKAGE})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_NSIS_PACKAGE_NAME "${OMBREL_TITLE} ${PROJECT_VERSION}")
set(CPACK_NSIS_DISPLAY_NAME "${OMBREL_TITLE} ${PROJECT_VERSION}")
# The links of its entry in Programs and Features.
set(CPACK_NSIS_URL_INFO_ABOUT "${OMBREL_HOMEPAGE}")
set(CPACK_NSIS_HELP_LINK "${OMBREL_HELP_URL}")
set(CPACK_NSIS_CONTACT "${CPACK_PACKAGE_CONTACT}")
# The stub NSIS starts from is 32-bit; the 64-bit programs belong in the
# 64-bit Program Files, with the uninstall entry in the 64-bit view. The
# 32-bit twin's go into the 32-bit Program Files and view.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(CPACK_OMBREL_NSIS_TARGET "Target amd64-unicode")
  set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
else()
  set(CPACK_OMBREL_NSIS_TARGET "Unicode true")
  set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES")
endif()
# The target goes at the top of the script: CPack's own script names the
# install folder (InstallDir) before its defines, and a folder constant
# that makensis reads before the Target line is the 32-bit stub's, which
# the 64-bit installer takes for the 32-bit Program Files (x86): it put the
# 64-bit programs there. The script is CPack's own with that one line added.
set(nsis_template ${CMAKE_ROOT}/Modules/Internal/CPack/NSIS.template.in)
file(READ ${nsis_template} template)
string(FIND "${template}" "\n;Variables\n" variables_at)
if(variables_at LESS 0)
  message(FATAL_ERROR "${nsis_template} has no ;Variables line to put the target before")
endif()
string(REPLACE "\n;Variables\n" "\n@CPACK_OMBREL_NSIS_TARGET@\n\n;Variables\n" template "${template}")
file(WRITE ${PROJECT_BINARY_DIR}/nsis-template/NSIS.template.in "${template}")
set(CPACK_MODULE_PATH ${PROJECT_BINARY_DIR}/nsis-template)
# What the installer does for operators (windows_operator.nsh.in).
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows_operator.nsh.in
               ${PROJECT_BINARY_DIR}/windows_operator.nsh @ONLY)
set(CPACK_NSIS_DEFINES "!include '${PROJECT_BINARY_DIR}/windows_operator.nsh'")
# The Start-menu shortcuts, the device-list folder and the firewall rule,
# by the functions of windows_operator.nsh.in (CPack's script takes no
# quotes in these texts).
set(CPACK_NSIS_CREATE_ICONS_EXTRA "  Call OmbrelShortcuts")
set(CPACK_NSIS_EXTRA_INSTALL_COMMANDS "  Call OmbrelDeviceList\n  Call OmbrelFirewall")
set(CPACK_NSIS_DELETE_ICONS_EXTRA "  Call un.OmbrelShortcuts")
set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS "  Call un.OmbrelFirewall")
# An older version found installed is removed first (asked with a dialog,
# or without one under /S).
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)

# The MSI, by msitools' wixl, and the manifests: CPack's External generator
# stages the install and hands the folder to a script, which writes the
# MSI's source from the files it finds there. It runs after the ZIP and the
# NSIS installer are made, so the manifests carry the hashes of the files
# just made.
find_program(OMBREL_WIXL wixl)
find_program(OMBREL_MSIBUILD msibuild)
find_program(OMBREL_MSIINFO msiinfo)
if(OMBREL_WIXL AND OMBREL_MSIBUILD AND OMBREL_MSIINFO)
  list(APPEND CPACK_GENERATOR External)
  set(CPACK_EXTERNAL_ENABLE_STAGING ON)
  set(CPACK_EXTERNAL_PACKAGE_SCRIPT ${PROJECT_SOURCE_DIR}/packaging/WindowsRelease.cmake)
  set(CPACK_OMBREL_SOURCE_DIR ${PROJECT_SOURCE_DIR})
  set(CPACK_OMBREL_WIXL ${OMBREL_WIXL})
  set(CPACK_OMBREL_MSIBUILD ${OMBREL_MSIBUILD})
  set(CPACK_OMBREL_MSIINFO ${OMBREL_MSIINFO})
  # The one UpgradeCode of every version of each bitness: never change
  # them, or an upgrade installs beside the old version instead of
  # replacing it.
  if(OMBREL_MSI_ARCH STREQUAL "x64")
    set(CPACK_OMBREL_UPGRADE_CODE 6B1D5C2E-3F0A-4E51-9C7D-2A8B4F6E0D13)
  else()
    set(CPACK_OMBREL_UPGRADE_CODE 0F3C8A71-5B2D-4C6E-9A14-7D2E8B5C3F60)
  endif()
  set(CPACK_OMBREL_MSI_ARCH ${OMBREL_MSI_ARCH})
  set(CPACK_OMBREL_TITLE "${OMBREL_TITLE}")
  set(CPACK_OMBREL_HOMEPAGE "${OMBREL_HOMEPAGE}")
  set(CPACK_OMBREL_HELP_URL "${OMBREL_HELP_URL}")
  set(CPACK_OMBREL_FIREWALL_RULE "${OMBREL_FIREWALL_RULE}")
  set(OMBREL_RELEASE_URL "${OMBREL_HOMEPAGE}/releases/download/v${PROJECT_VERSION}"
      CACHE STRING "Where the Windows packages are published: the manifests' download folder")
  set(CPACK_OMBREL_RELEASE_URL ${OMBREL_RELEASE_URL})
  if(BUILD_TESTING)
    # The rules the Scoop manifest is checked against refuse what Scoop's
    # schema refuses (Debian's Python, with python3-jsonschema).
    add_test(NAME windows.scoop_rules
             COMMAND ${OMBREL_PYTHON3} -m pytest -q -p no:cacheprovider
                     ${PROJECT_SOURCE_DIR}/packaging/windows_manifest_check_test.py)
    set_tests_properties(windows.scoop_rules PROPERTIES ENVIRONMENT PYTHONDONTWRITEBYTECODE=1
                         LABELS fast)
  endif()
else()
  message(STATUS "wixl, msibuild or msiinfo (msitools) not found: no MSI, and no winget or Scoop manifest")
endif()
