// The byte layout the host's 32-bit process relies on. The 64-bit build keeps the same word order
// with 8-byte pointers; the offsets below are checked at compile time in the 32-bit build and at
// run time in both, in words.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "frame/parameter_block.h"
#include "frame/records.h"
#include "tests/test_machine/test_machine.h"

namespace {

const size_t kWord = sizeof(void*);

// Each record's fields at their 32-bit offsets; the 64-bit build keeps their order.
void expectOffsets(const std::vector<size_t>& offsets, size_t size, size_t size32) {
    for (size_t i = 0; i < offsets.size(); ++i) {
        if (kWord == 4) {
            EXPECT_EQ(offsets[i], 4 * i) << "field " << i;
        } else if (i > 0) {
            EXPECT_GT(offsets[i], offsets[i - 1]) << "field " << i;
        }
    }
    if (kWord == 4) {
        EXPECT_EQ(size, size32);
    }
}

TEST(Layout, RecordsAreWordsInOrder) {
    expectOffsets({offsetof(MachineInfo, machineType), offsetof(MachineInfo, version), offsetof(MachineInfo, flags),
                   offsetof(MachineInfo, reserved1), offsetof(MachineInfo, reserved2),
                   offsetof(MachineInfo, parameterCount), offsetof(MachineInfo, reserved3),
                   offsetof(MachineInfo, parameters), offsetof(MachineInfo, attributeCount),
                   offsetof(MachineInfo, attributes), offsetof(MachineInfo, fullName), offsetof(MachineInfo, shortName),
                   offsetof(MachineInfo, author), offsetof(MachineInfo, commands),
                   offsetof(MachineInfo, reservedPointer)},
                  sizeof(MachineInfo), 60);
    expectOffsets({offsetof(ParameterInfo, valueType), offsetof(ParameterInfo, name), offsetof(ParameterInfo, description),
                   offsetof(ParameterInfo, minValue), offsetof(ParameterInfo, maxValue), offsetof(ParameterInfo, noValue),
                   offsetof(ParameterInfo, flags), offsetof(ParameterInfo, defaultValue)},
                  sizeof(ParameterInfo), 32);
    expectOffsets({offsetof(AttributeInfo, name), offsetof(AttributeInfo, minValue), offsetof(AttributeInfo, maxValue),
                   offsetof(AttributeInfo, defaultValue)},
                  sizeof(AttributeInfo), 16);
}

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
static_assert(offsetof(MachineInterface, hostCallbacks) == 5 * sizeof(void*), "header word 5");
static_assert(offsetof(DelegatingMachine, workHelper) == 6 * sizeof(void*), "header word 6");
static_assert(sizeof(MachineExtension) == 2 * sizeof(void*), "extension: table and helper word");
static_assert(offsetof(TestMachine, extension) == 7 * sizeof(void*), "extension at word 7");
static_assert(offsetof(TestMachine, values) == 9 * sizeof(void*), "GlobalValues right after the header");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(TestMachine, extension) == 28, "extension at 28");
static_assert(offsetof(TestMachine, values) == 36, "GlobalValues at 36");
#endif

TEST(Layout, HeaderIsNineWordsWithTheExtensionAtWordSeven) {
    EXPECT_EQ(offsetof(MachineInterface, attributeValues), 3 * kWord);
    EXPECT_EQ(offsetof(MachineInterface, hostTiming), 4 * kWord);
    EXPECT_EQ(offsetof(DelegatingMachine, workHelper), 6 * kWord);
    EXPECT_EQ(offsetof(TestMachine, extension), 7 * kWord);
    EXPECT_EQ(offsetof(MachineExtension, workHelper), kWord);
    EXPECT_EQ(offsetof(TestMachine, values), 9 * kWord);
    if (kWord == 4) {
        EXPECT_EQ(offsetof(TestMachine, values), 36u);
    }
}
#pragma GCC diagnostic pop

}  // namespace
