# The position-level host, a Windows program built with MinGW; sets position_host to its path.
set(position_host "${CMAKE_CURRENT_BINARY_DIR}/position_host.exe")
add_custom_command(OUTPUT "${position_host}"
  COMMAND "${PELMOT_MINGW_CXX}" -std=c++17 -O2 -fno-omit-frame-pointer -Wall -Wextra -Werror -static
          -o "${position_host}" "${CMAKE_CURRENT_LIST_DIR}/position_host.cpp"
  DEPENDS "${CMAKE_CURRENT_LIST_DIR}/position_host.cpp" "${CMAKE_CURRENT_LIST_DIR}/session.h" "${CMAKE_CURRENT_LIST_DIR}/../bits.h"
          "${CMAKE_CURRENT_LIST_DIR}/../expected_records.h" "${PROJECT_SOURCE_DIR}/tools/validate-windows/position.h"
  COMMENT "Building the position-level host position_host.exe (MinGW)" VERBATIM)
add_custom_target(pelmot_position_host ALL DEPENDS "${position_host}")
