# Cross-building the 32-bit Windows programs and library (for 32-bit
# LabVIEW, LabWindows/CVI and Python) with Debian's i686 MinGW-w64 tools,
# run under 32-bit Wine in a prefix made as a 32-bit Windows
# (mingw-w64.cmake).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(OMBREL_TARGET i686-w64-mingw32)
set(OMBREL_WINEARCH win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
