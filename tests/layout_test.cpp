// The byte layout the host's 32-bit process relies on, checked at compile time: in the 32-bit
// build at the host's byte offsets, in the 64-bit build (8-byte pointers) in the same word order.
#include <cstddef>
#include <cstdint>

#include "frame/parameter_block.h"
#include "frame/records.h"
#include "tests/test_machine/test_machine.h"

namespace {

constexpr bool kWords32 = sizeof(void*) == 4;

// Each record's fields one 32-bit word after another; the 64-bit build keeps their order.
template <size_t N>
constexpr bool wordsInOrder(const size_t (&offsets)[N], size_t size, size_t size32) {
    for (size_t i = 0; i < N; ++i) {
        if (kWords32 ? offsets[i] != 4 * i : i > 0 && offsets[i] <= offsets[i - 1]) return false;
    }
    return !kWords32 || size == size32;
}

static_assert(wordsInOrder({offsetof(MachineInfo, machineType), offsetof(MachineInfo, version),
                            offsetof(MachineInfo, flags), offsetof(MachineInfo, reserved1),
                            offsetof(MachineInfo, reserved2), offsetof(MachineInfo, parameterCount),
                            offsetof(MachineInfo, reserved3), offsetof(MachineInfo, parameters),
                            offsetof(MachineInfo, attributeCount), offsetof(MachineInfo, attributes),
                            offsetof(MachineInfo, fullName), offsetof(MachineInfo, shortName),
                            offsetof(MachineInfo, author), offsetof(MachineInfo, commands),
                            offsetof(MachineInfo, reservedPointer)},
                           sizeof(MachineInfo), 60),
              "MachineInfo: 15 words in order");
static_assert(wordsInOrder({offsetof(ParameterInfo, valueType), offsetof(ParameterInfo, name),
                            offsetof(ParameterInfo, description), offsetof(ParameterInfo, minValue),
                            offsetof(ParameterInfo, maxValue), offsetof(ParameterInfo, noValue),
                            offsetof(ParameterInfo, flags), offsetof(ParameterInfo, defaultValue)},
                           sizeof(ParameterInfo), 32),
              "ParameterInfo: 8 words in order");
static_assert(wordsInOrder({offsetof(AttributeInfo, name), offsetof(AttributeInfo, minValue),
                            offsetof(AttributeInfo, maxValue), offsetof(AttributeInfo, defaultValue)},
                           sizeof(AttributeInfo), 16),
              "AttributeInfo: 4 words in order");

// GlobalValues as the host lays it out from the records: each value at its type's width, in
// parameter order, without gaps; a type of no known width takes no room.
constexpr ParameterInfo kBlockRows[] = {
    {kValueTypeWord, "A", "A", 0, 1, kNoValueWord, kParameterFlags, 0},
    {kValueTypeByte, "B", "B", 0, 1, kNoValueByte, kParameterFlags, 0},
    {kValueTypeByte, "C", "C", 0, 1, kNoValueByte, kParameterFlags, 0},
    {kValueTypeWord, "D", "D", 0, 1, kNoValueWord, kParameterFlags, 0},
};
constexpr const ParameterInfo* kBlockPointers[] = {&kBlockRows[0], &kBlockRows[1], &kBlockRows[2], &kBlockRows[3]};
static_assert(parameterValueOffset(kBlockRows, 0) == 0 && parameterValueOffset(kBlockRows, 1) == 2 &&
                  parameterValueOffset(kBlockRows, 2) == 3 && parameterValueOffset(kBlockRows, 3) == 4 &&
                  parameterValueOffset(kBlockRows, 4) == 6,
              "offsets of a table of rows");
static_assert(parameterValueOffset(kBlockPointers, 3) == 4 && parameterValueOffset(kBlockPointers, 4) == 6,
              "offsets of MachineInfo's pointers to the same rows");
static_assert(parameterValueWidth(0) == 0 && parameterValueWidth(1) == 0 && parameterValueWidth(4) == 0,
              "no width for an unknown type");

// The header's nine words, then GlobalValues. offsetof on these polymorphic classes is what the
// host's layout means; GCC and clang lay them out as plain structs after the table pointer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(MachineInterface, globalValues) == 1 * sizeof(void*), "header word 1");
static_assert(offsetof(MachineInterface, attributeValues) == 3 * sizeof(void*), "header word 3");
static_assert(offsetof(MachineInterface, hostTiming) == 4 * sizeof(void*), "header word 4");
static_assert(offsetof(MachineInterface, hostCallbacks) == 5 * sizeof(void*), "header word 5");
static_assert(offsetof(DelegatingMachine, workHelper) == 6 * sizeof(void*), "header word 6");
static_assert(sizeof(MachineExtension) == 2 * sizeof(void*), "extension: table and helper word");
static_assert(offsetof(MachineExtension, workHelper) == sizeof(void*), "extension: helper word second");
static_assert(offsetof(TestMachine, extension) == 7 * sizeof(void*), "extension at word 7");
static_assert(offsetof(TestMachine, values) == 9 * sizeof(void*), "GlobalValues right after the header");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(TestMachine, extension) == 28, "extension at 28");
static_assert(offsetof(TestMachine, values) == 36, "GlobalValues at 36");
#endif
#pragma GCC diagnostic pop

}  // namespace
