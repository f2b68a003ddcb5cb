# Build rules shared by every part of the project.

set(PELMOT_PLUGIN_DIR "${PROJECT_BINARY_DIR}/plugins" CACHE INTERNAL "Where the machine libraries are built")
set(PELMOT_MACHINE_INSTALL_DIR "lib/pelmot/machines" CACHE STRING
    "Where cmake --install puts the machine libraries, relative to the prefix or absolute; the tools search it last")
if(IS_ABSOLUTE "${PELMOT_MACHINE_INSTALL_DIR}")
  set(PELMOT_INSTALLED_MACHINE_DIR "${PELMOT_MACHINE_INSTALL_DIR}")
else()
  set(PELMOT_INSTALLED_MACHINE_DIR "${CMAKE_INSTALL_PREFIX}/${PELMOT_MACHINE_INSTALL_DIR}")
endif()

# The same float results in every build: no fused multiply-adds anywhere, SSE2 arithmetic in the
# 32-bit builds (see cmake/linux-m32.cmake).
add_compile_options(-ffp-contract=off)

# The plug-ins carry no RTTI, so the dynamic-type check (vptr) has nothing to check against.
# A float converted to an integer it does not fit (NaN included) is undefined, but not part of
# -fsanitize=undefined. The fuzz build (fuzz/) is a sanitizer build too.
if(PELMOT_SANITIZE OR PELMOT_FUZZ)
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-sanitize=vptr
                      -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
endif()

# Warnings are errors in the project's own code (not in the libraries it builds from source).
function(pelmot_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                         -Wno-sign-conversion -Werror)
endfunction()

# Code that goes into a plug-in: C runtime only, no exceptions, no RTTI, nothing visible but what
# the export list names.
function(pelmot_plugin_code target)
  pelmot_warnings(${target})
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
  target_compile_definitions(${target} PRIVATE "PELMOT_VERSION=\"${PROJECT_VERSION}\"")
  if(PELMOT_FUZZ)
    # Coverage for libFuzzer's guidance; the fuzz targets link its runtime.
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  if(WIN32)
    # The C headers of the Windows build: just what msvcrt.dll gives the plug-ins (win32/).
    target_include_directories(${target} SYSTEM BEFORE PRIVATE "${PROJECT_SOURCE_DIR}/win32/include")
  endif()
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# A machine library named after its machine's full name ("pelmot Tarvel.so"), exporting exactly
# GetInfo and CreateMachine, with its own copy of the frame.
function(pelmot_add_plugin target full_name)
  if(EMSCRIPTEN)
    # The page links the machines' objects into its module; there are no libraries to load.
    return()
  endif()
  if(WIN32)
    # "Full Name.dll" on its own runtime, importing from msvcrt.dll and ntdll.dll only.
    add_library(${target} SHARED ${ARGN})
    target_link_libraries(${target} PRIVATE pelmot_frame pelmot_win32_runtime)
    pelmot_plugin_code(${target})
    set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME "${full_name}"
                          RUNTIME_OUTPUT_DIRECTORY "${PELMOT_PLUGIN_DIR}"
                          LINK_DEPENDS "${PROJECT_SOURCE_DIR}/win32/exports.def")
    target_link_options(${target} PRIVATE "LINKER:/def:${PROJECT_SOURCE_DIR}/win32/exports.def")
    return()
  endif()
  add_library(${target} MODULE ${ARGN})
  target_link_libraries(${target} PRIVATE pelmot_frame)
  pelmot_plugin_code(${target})
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME "${full_name}"
                        LIBRARY_OUTPUT_DIRECTORY "${PELMOT_PLUGIN_DIR}")
  # The C++ runtime's few pieces (the pure-virtual handler) go in statically: a plug-in needs
  # nothing at run time but the C library.
  target_link_options(${target} PRIVATE "LINKER:--version-script=${PROJECT_SOURCE_DIR}/frame/exports.map"
                      -static-libstdc++ -static-libgcc)
  # clang leaves a shared object's sanitizer symbols to the runtime in the executable, so the fuzz
  # build cannot have every symbol defined at link time.
  if(NOT PELMOT_FUZZ)
    target_link_options(${target} PRIVATE "LINKER:-z,defs")
  endif()
endfunction()

# Installs a machine library into the folder the tools search: a plain library, not executable.
# The page's build makes no machine libraries, so it installs none.
function(pelmot_install_plugin target)
  if(NOT WIN32 AND NOT EMSCRIPTEN)
    install(TARGETS ${target} LIBRARY DESTINATION "${PELMOT_MACHINE_INSTALL_DIR}" COMPONENT machines
            PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
endfunction()

# The wider builds of an inner loop: on x86 the loop's source for AVX2 and its source for AVX-512,
# each with its flags, appended to the list named `sources`; elsewhere nothing, and the baseline
# build runs alone. The page's WebAssembly build calls itself x86 but runs neither. Neither may
# fuse a multiplication and an addition: -ffp-contract=off holds for them as for every file.
# PREFER_512 keeps whole 512-bit registers also under a tuning that prefers 256-bit vectors (GCC's
# for the Intel AVX-512 cores).
function(pelmot_wide_sources sources avx2_source avx512_source)
  cmake_parse_arguments(PARSE_ARGV 3 wide "PREFER_512" "" "")
  if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|X86|x86|i[3-6]86)$" OR EMSCRIPTEN)
    return()
  endif()
  set(avx512_options -mavx512f -mavx512vl -mavx512dq -mavx512bw)
  if(wide_PREFER_512)
    list(APPEND avx512_options $<$<CXX_COMPILER_ID:GNU>:-mprefer-vector-width=512>)
  endif()
  set_source_files_properties(${avx2_source} PROPERTIES COMPILE_OPTIONS -mavx2)
  set_source_files_properties(${avx512_source} PROPERTIES COMPILE_OPTIONS "${avx512_options}")
  set(${sources} ${${sources}} ${avx2_source} ${avx512_source} PARENT_SCOPE)
endfunction()
