# Cross build for 64-bit ARM with Debian's cross compilers (crossbuild-essential-arm64) and the :arm64
# libraries of its multiarch folders (scripts/install-deps --arm64). prometheus-cpp's arm64 package cannot
# be installed beside the amd64 one (its civetweb is not multi-arch): it is unpacked into a sysroot folder
# instead, QUORVEL_ARM64_SYSROOT (make package-arm64 sets it), searched first.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_STRIP aarch64-linux-gnu-strip)

set(QUORVEL_ARM64_SYSROOT "" CACHE PATH "Folder with prometheus-cpp's arm64 packages unpacked into it")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORVEL_ARM64_SYSROOT)
if(QUORVEL_ARM64_SYSROOT)
  list(PREPEND CMAKE_PREFIX_PATH ${QUORVEL_ARM64_SYSROOT}/usr)
endif()
# Programs (gzip, python3) are the build machine's; libraries, headers and packages the target's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config looks in the arm64 folders only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

