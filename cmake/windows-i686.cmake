# The 32-bit Windows build of the plug-ins: clang in the Microsoft C++ ABI (the host's table
# positions: a one-slot virtual destructor, thiscall members, bool in AL), linked by lld-link
# against msvcrt.dll alone. No Windows SDK and no C++ library: win32/ supplies the few headers,
# the import libraries and the small runtime the plug-ins need.
#   cmake -S . -B build/win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/windows-i686.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR X86)

find_program(PELMOT_CLANG NAMES clang-14 clang REQUIRED)
find_program(PELMOT_CLANGXX NAMES clang++-14 clang++ REQUIRED)
set(CMAKE_C_COMPILER "${PELMOT_CLANG}")
set(CMAKE_CXX_COMPILER "${PELMOT_CLANGXX}")
set(CMAKE_C_COMPILER_TARGET i686-pc-windows-msvc)
set(CMAKE_CXX_COMPILER_TARGET i686-pc-windows-msvc)
find_program(CMAKE_LINKER NAMES lld-link-14 lld-link REQUIRED)
find_program(CMAKE_AR NAMES llvm-ar-14 llvm-ar REQUIRED)
find_program(CMAKE_RANLIB NAMES llvm-ranlib-14 llvm-ranlib REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES llvm-rc-14 llvm-rc)
find_program(PELMOT_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool REQUIRED)

# Nothing links without our runtime, so the compiler checks build static libraries only.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
# No C runtime flavour from CMake (it would name libraries of a Visual Studio installation).
set(CMAKE_MSVC_RUNTIME_LIBRARY "")
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)

# SSE2 arithmetic as in the Linux builds (the target's default is x87); no exp2, which msvcrt.dll
# lacks and which clang would make of pow(2, x); no headers of a Visual Studio installation.
set(PELMOT_WINDOWS_FLAGS "-march=pentium4 -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-builtin-exp2 -ffp-contract=off -nostdlibinc")
set(CMAKE_C_FLAGS_INIT "${PELMOT_WINDOWS_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${PELMOT_WINDOWS_FLAGS}")
# Reproducible files, no default libraries, no manifest. The compile flags reach the link line
# too, where -nostdlibinc means nothing.
set(PELMOT_WINDOWS_LINK_FLAGS "-Wno-unused-command-line-argument -fuse-ld=lld-link -Xlinker /nodefaultlib -Xlinker /brepro -Xlinker /manifest:no")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${PELMOT_WINDOWS_LINK_FLAGS}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${PELMOT_WINDOWS_LINK_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${PELMOT_WINDOWS_LINK_FLAGS}")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
