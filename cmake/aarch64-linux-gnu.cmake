# Cross build for 64-bit Arm Linux with Debian's cross compiler, against the
# arm64 libraries that dpkg --add-architecture arm64 installs beside the
# host's (libedit-dev:arm64, libgtest-dev:arm64, libstdc++6:arm64).
# The programs and the tests run under qemu-aarch64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Libraries and CMake packages from /usr/lib/aarch64-linux-gnu, never the
# host's. No -L to the cross compiler's own /usr/aarch64-linux-gnu/lib: its
# libc and the multiarch one mixed in one program make threads hang.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# The arm64 loader lives at /lib/ld-linux-aarch64.so.1 once libc6:arm64 is
# installed, so qemu needs no -L prefix.
# Without qemu the programs still build (-DBUILD_TESTING=OFF); the tests
# need it.
find_program(OMBREL_QEMU qemu-aarch64)
if(OMBREL_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${OMBREL_QEMU})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
