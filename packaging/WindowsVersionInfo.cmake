# A version resource (VERSIONINFO, compiled by windres) in each Windows
# program and in ombrel.dll: what Explorer's Details tab, installers and
# GetFileVersionInfo show, and what tells a 32-bit DLL's version from a
# 64-bit one's when both are about. Included by WindowsPackages.cmake once
# every target exists.
enable_language(RC)

# The copyright line of LICENSE, as the resources carry it.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE OMBREL_RC_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)
# FILEVERSION's four numbers, the last (a build number) 0.
set(OMBREL_RC_VERSION
    "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
set(OMBREL_RC_VENDOR "${CPACK_PACKAGE_VENDOR}")

# TARGET's resource, with DESCRIPTION as its FileDescription.
function(ombrel_version_info target description)
  set(OMBREL_RC_NAME ${target})
  set(OMBREL_RC_DESCRIPTION "${description}")
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set(OMBREL_RC_FILETYPE VFT_DLL)
    set(OMBREL_RC_FILE ${target}.dll)
  else()
    set(OMBREL_RC_FILETYPE VFT_APP)
    set(OMBREL_RC_FILE ${target}.exe)
  endif()
  set(rc ${PROJECT_BINARY_DIR}/version-info/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows_version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

ombrel_version_info(ombrel-console "Ombrel device console")
ombrel_version_info(ombrel-send "Sends commands to Ombrel devices from scripts")
ombrel_version_info(ombrel-sim "Simulated Ombrel devices, for tests")
if(TARGET ombrel)
  ombrel_version_info(ombrel "libombrel: UDP exchange with Ombrel devices")
endif()

if(BUILD_TESTING)
  # Each resource as Windows reads it (GetFileVersionInfoW), under Wine.
  enable_language(C)
  add_executable(windows_version_info_probe ${PROJECT_SOURCE_DIR}/packaging/windows_version_info_probe.c)
  target_link_libraries(windows_version_info_probe PRIVATE version)
  set(files $<TARGET_FILE:ombrel-console> $<TARGET_FILE:ombrel-send> $<TARGET_FILE:ombrel-sim>)
  if(TARGET ombrel)
    list(APPEND files $<TARGET_FILE:ombrel>)
  endif()
  add_test(NAME windows.version_info
           COMMAND windows_version_info_probe ${PROJECT_VERSION} ${OMBREL_PACKAGE} ${files})
endif()
