# Cross build for 64-bit ARM (aarch64) on a Debian host, with Debian's cross
# compiler and the arm64 libraries installed beside the host's (multiarch):
#
#   scripts/install-deps --cross
#   cmake -S . -B build/arm64 --toolchain cmake/aarch64-linux-gnu.cmake \
#         -DBUILD_TESTING=OFF -DBUILD_GUEST_PROGRAMS=ON
#
# The arm64 libraries live in /usr/lib/aarch64-linux-gnu and their headers
# in /usr/include, so there is no sysroot: pkg-config is only told to read
# the arm64 .pc files instead of the host's.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# objcopy, strip and nm come from the compilers' prefix (aarch64-linux-gnu-).

# Programs (pkg-config, gzip, dpkg-shlibdeps) are the host's; libraries and
# headers only the target's.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Read on every configure step (and by every try_compile), so a re-run of
# cmake from the build still finds the arm64 libraries, whatever the
# calling shell has set.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

