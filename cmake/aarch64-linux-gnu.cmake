# The 64-bit ARM Linux build (boards, pedals, LV2 pedalboards): Debian's cross compiler, the arm64
# libraries from Debian's multiarch folders, and qemu for every program the build or its tests run.
# GCC fuses multiplications and additions by default on AArch64; -ffp-contract=off
# (cmake/pelmot.cmake) keeps that from changing a bit here as on x86.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Cortex-A72, the core of common boards, rather than qemu's default, which has features they lack.
# The programs that the tests start reach qemu through the kernel (binfmt_misc, scripts/setup.sh
# --arm64) and take the core from QEMU_CPU, which the arm64 stage of scripts/test.sh sets.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -cpu cortex-a72)
# The arm64 libraries' own pkg-config files, not the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
