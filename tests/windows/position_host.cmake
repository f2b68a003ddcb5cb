# The position-level host, a Windows program built with MinGW, on pelmot-validate.exe's headers of
# the contract by position; sets position_host to its path.
set(pelmot_validate_windows_headers)
foreach(header position.h text.h pe_exports.h records.h machine.h position_cases.h)
  list(APPEND pelmot_validate_windows_headers "${PROJECT_SOURCE_DIR}/tools/validate-windows/${header}")
endforeach()
set(position_host "${CMAKE_CURRENT_BINARY_DIR}/position_host.exe")
add_custom_command(OUTPUT "${position_host}"
  COMMAND "${PELMOT_MINGW_CXX}" -std=c++17 -O2 -fno-omit-frame-pointer -Wall -Wextra -Werror -static
          -o "${position_host}" "${CMAKE_CURRENT_LIST_DIR}/position_host.cpp"
  DEPENDS "${CMAKE_CURRENT_LIST_DIR}/position_host.cpp" "${CMAKE_CURRENT_LIST_DIR}/session.h" "${CMAKE_CURRENT_LIST_DIR}/../bits.h"
          "${CMAKE_CURRENT_LIST_DIR}/../expected_records.h" "${PROJECT_SOURCE_DIR}/frame/host_timing.h"
          ${pelmot_validate_windows_headers}
  COMMENT "Building the position-level host position_host.exe (MinGW)" VERBATIM)
add_custom_target(pelmot_position_host ALL DEPENDS "${position_host}")
