// Where each parameter's value lies in GlobalValues.
//
// The host writes the block from the records alone, so its layout is a binary contract: the values
// in parameter order, each at its type's width, packed without gaps or alignment. Machines assert
// their GlobalValues struct against it at compile time; the host stand-in and the validator lay a
// machine's block out with the same function.
#ifndef PELMOT_FRAME_PARAMETER_BLOCK_H
#define PELMOT_FRAME_PARAMETER_BLOCK_H

#include <stddef.h>
#include <stdint.h>

#include "records.h"

// The width in bytes of a value of this type; 0 for a type no host knows.
constexpr size_t parameterValueWidth(int32_t valueType) {
    return valueType == kValueTypeByte ? 1 : valueType == kValueTypeWord ? 2 : 0;
}

// A machine keeps its records as a table of rows; MachineInfo hands the host pointers to them.
constexpr const ParameterInfo& parameterRow(const ParameterInfo* rows, int index) { return rows[index]; }
constexpr const ParameterInfo& parameterRow(const ParameterInfo* const* rows, int index) { return *rows[index]; }

// The offset of value `index` in the block of these rows: the widths of the values before it
// added up. With `index` the number of rows, the packed size of the whole block.
template <typename Rows>
constexpr size_t parameterValueOffset(Rows rows, int index) {
    size_t offset = 0;
    for (int i = 0; i < index; ++i) offset += parameterValueWidth(parameterRow(rows, i).valueType);
    return offset;
}

// A value the host wrote at this Tick, not the row's no-value: the parameter changed.
constexpr bool carriesValue(const ParameterInfo& row, uint32_t value) { return value != uint32_t(row.noValue); }

// Member `member` of a machine's GlobalValues struct `Block` lies where the host writes value
// `index` of `rows`, and is exactly as wide.
#define PELMOT_ASSERT_VALUE_AT(Block, member, rows, index)                                               \
    static_assert(offsetof(Block, member) == parameterValueOffset(rows, index) &&                        \
                      sizeof(Block::member) == parameterValueWidth(parameterRow(rows, index).valueType), \
                  #Block "::" #member " lies where the host writes parameter " #index)

#endif
