# Cross build for 32-bit ARMv7 with hardware floating point (Debian's armhf): make package-armhf.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(QUORVEL_CROSS_TRIPLET arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
