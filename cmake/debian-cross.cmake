# Cross build with Debian's cross compilers (crossbuild-essential-<arch>) and the :<arch> libraries of its
# multiarch folders (scripts/install-deps --<arch>), for the toolchain file that sets QUORVEL_CROSS_TRIPLET
# and CMAKE_SYSTEM_PROCESSOR. prometheus-cpp's packages for another architecture cannot be installed beside
# the amd64 ones (their civetweb is not multi-arch): they are unpacked into a sysroot folder instead,
# QUORVEL_CROSS_SYSROOT (make package-<arch> sets it), searched first.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_LIBRARY_ARCHITECTURE ${QUORVEL_CROSS_TRIPLET})

set(CMAKE_C_COMPILER ${QUORVEL_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QUORVEL_CROSS_TRIPLET}-g++)
set(CMAKE_STRIP ${QUORVEL_CROSS_TRIPLET}-strip)

set(QUORVEL_CROSS_SYSROOT "" CACHE PATH "Folder with prometheus-cpp's packages of the target unpacked into it")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORVEL_CROSS_TRIPLET QUORVEL_CROSS_SYSROOT)
if(QUORVEL_CROSS_SYSROOT)
  list(PREPEND CMAKE_PREFIX_PATH ${QUORVEL_CROSS_SYSROOT}/usr)
endif()
# Programs (gzip, python3) are the build machine's; libraries, headers and packages the target's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config looks in the target's folders only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${QUORVEL_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
