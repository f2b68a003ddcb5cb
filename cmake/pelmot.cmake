# Build rules shared by every part of the project.

set(PELMOT_PLUGIN_DIR "${PROJECT_BINARY_DIR}/plugins" CACHE INTERNAL "Where the machine libraries are built")

# The same float results in every build: no fused multiply-adds anywhere, SSE2 arithmetic in the
# 32-bit builds (see cmake/linux-m32.cmake).
add_compile_options(-ffp-contract=off)

# The plug-ins carry no RTTI, so the dynamic-type check (vptr) has nothing to check against.
if(PELMOT_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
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
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# A machine library named after its machine's full name ("pelmot Tarvel.so"), exporting exactly
# GetInfo and CreateMachine, with its own copy of the frame.
function(pelmot_add_plugin target full_name)
  add_library(${target} MODULE ${ARGN})
  target_link_libraries(${target} PRIVATE pelmot_frame)
  pelmot_plugin_code(${target})
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME "${full_name}"
                        LIBRARY_OUTPUT_DIRECTORY "${PELMOT_PLUGIN_DIR}")
  # The C++ runtime's few pieces (the pure-virtual handler) go in statically: a plug-in needs
  # nothing at run time but the C library.
  target_link_options(${target} PRIVATE "LINKER:--version-script=${PROJECT_SOURCE_DIR}/frame/exports.map"
                      "LINKER:-z,defs" -static-libstdc++ -static-libgcc)
endfunction()
