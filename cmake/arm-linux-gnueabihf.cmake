# Cross build for the handheld's processor class: 32-bit little-endian ARM (hard-float
# EABI), 4-byte pointers, built with Debian's arm-linux-gnueabihf tool chain against the
# armhf multiarch libraries (/usr/lib/arm-linux-gnueabihf). Programs run under qemu-arm
# user-mode emulation, so ctest and test discovery run them through the emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

# Libraries and package configurations come only from the armhf side of multiarch and
# the cross tool chain's own tree; host programs (the emulator) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The programs run on the armhf multiarch run-time (libc6:armhf, libstdc++6:armhf and
# their loader /lib/ld-linux-armhf.so.3), the libraries the armhf test libraries
# were built for. The emulator's prefix is the host root: with the cross tool chain's
# tree as prefix the loader would come from there while the loader's cache still names
# the multiarch C library, and a loader and C library of two different builds crash
# at the first thread.
find_program(BATT_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${BATT_QEMU_ARM} -L /)

# GCC notes every std::pair/tuple argument whose passing changed in GCC 7.1 on this ABI;
# everything here is built by one compiler, so the notes carry no information.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
