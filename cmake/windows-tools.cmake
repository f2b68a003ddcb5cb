# The 32-bit Windows DLLs and their tests under wine need clang in the Microsoft ABI, lld-link,
# llvm-dlltool and llvm-readobj, MinGW's g++ for the position-level host, and wine. PELMOT_WINDOWS
# is on by default only where all of them are found; asked for explicitly, a missing one is an error.
set(pelmot_windows_tools
    "PELMOT_WINDOWS_CLANG:clang-14 clang"
    "PELMOT_WINDOWS_LLD_LINK:lld-link-14 lld-link"
    "PELMOT_WINDOWS_DLLTOOL:llvm-dlltool-14 llvm-dlltool"
    "PELMOT_READOBJ:llvm-readobj-14 llvm-readobj"
    "PELMOT_MINGW_CXX:i686-w64-mingw32-g++"
    "PELMOT_WINE:wine")
set(pelmot_windows_missing "")
foreach(tool IN LISTS pelmot_windows_tools)
  string(REPLACE ":" ";" tool "${tool}")
  list(GET tool 0 variable)
  list(GET tool 1 names)
  separate_arguments(names)
  find_program(${variable} NAMES ${names})
  if(NOT ${variable})
    list(GET names -1 name)
    list(APPEND pelmot_windows_missing ${name})
  endif()
endforeach()

if(pelmot_windows_missing)
  set(pelmot_windows_default OFF)
else()
  set(pelmot_windows_default ON)
endif()
option(PELMOT_WINDOWS "The 32-bit Windows DLLs, tested under wine (clang, lld, llvm, mingw-w64, wine)"
       ${pelmot_windows_default})
if(PELMOT_WINDOWS AND pelmot_windows_missing)
  list(JOIN pelmot_windows_missing ", " missing)
  message(FATAL_ERROR "PELMOT_WINDOWS is on but these are not found: ${missing} "
                      "(bash scripts/setup.sh --windows installs them; -DPELMOT_WINDOWS=OFF leaves the DLLs out)")
endif()
