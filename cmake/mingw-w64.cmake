# What both Windows toolchains share, included by each after it has set
# CMAKE_SYSTEM_PROCESSOR and OMBREL_TARGET (the MinGW-w64 triplet): Debian's
# MinGW-w64 tools with the POSIX thread model (for std::thread and
# std::mutex), and the tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${OMBREL_TARGET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OMBREL_TARGET}-g++-posix)
set(CMAKE_RC_COMPILER ${OMBREL_TARGET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${OMBREL_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Self-contained programs: the C++ runtime and winpthreads linked in, so
# that no DLL beyond Windows' own is needed.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Tests run through Wine, with a Wine prefix of their own in the build tree
# rather than one in $HOME, and without Wine's menu builder, which would
# write menu entries into the user's home. OMBREL_WINEARCH, when a
# toolchain sets it, is the kind of Windows the prefix is made as (win32: a
# 32-bit Windows, where no 64-bit part can stand in for a missing 32-bit one).
find_program(OMBREL_WINE NAMES wine wine64 wine-stable)
if(OMBREL_WINE)
  set(wine_arch "")
  if(OMBREL_WINEARCH)
    set(wine_arch WINEARCH=${OMBREL_WINEARCH})
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR
      /usr/bin/env WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix ${wine_arch} WINEDEBUG=-all
      WINEDLLOVERRIDES=winemenubuilder.exe=d ${OMBREL_WINE})
endif()
