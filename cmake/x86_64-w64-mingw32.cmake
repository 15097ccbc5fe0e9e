# Cross-building the 64-bit Windows programs with Debian's MinGW-w64 tools,
# run under Wine (mingw-w64.cmake).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(OMBREL_TARGET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
