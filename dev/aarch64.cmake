# CMake toolchain for 64-bit ARM Linux, used in the toolchain root where the arm64 builds of the
# libraries are installed beside the native ones (multiarch): Debian's cross GCC, whose own search
# paths already cover the arm64 directories, and pkg-config reading only the arm64 .pc files.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
# The target's extension suffix (CMakeLists.txt: FindPython, cross-compiling, knows none).
set(QF_PYTHON_SOABI cpython-315-aarch64-linux-gnu)
