# Cross-builds for 64-bit ARM (Debian's arm64) on a Debian machine of another architecture
# that has the arm64 development packages installed side by side (multiarch) and Debian's
# cross compilers (crossbuild-essential-arm64):
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# Qt's code generators (moc, uic, rcc) are the build machine's own: they run during the
# build and their output does not depend on the target.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Multiarch keeps both architectures under one /usr: headers and libraries are taken only
# from the arm64 folders and programs only from the build machine.
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The plain pkg-config would hand out the build machine's .pc files, and with them its
# libraries' folders.
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for arm64")

# CTest runs the test programs through the emulator, where one is installed.
find_program(AARCH64_EMULATOR qemu-aarch64-static)
if(AARCH64_EMULATOR)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${AARCH64_EMULATOR})
endif()
