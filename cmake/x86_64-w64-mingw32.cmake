# Cross-building the 64-bit Windows programs with Debian's MinGW-w64 tools
# (POSIX thread model, for std::thread and std::mutex), run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(OMBREL_TARGET x86_64-w64-mingw32)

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
# write menu entries into the user's home.
find_program(OMBREL_WINE NAMES wine wine64 wine-stable)
if(OMBREL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      /usr/bin/env WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix WINEDEBUG=-all
      WINEDLLOVERRIDES=winemenubuilder.exe=d ${OMBREL_WINE})
endif()
