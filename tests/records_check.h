// The machine's records as the host stand-in reads them, against the tests' shared table.
#ifndef PELMOT_TESTS_RECORDS_CHECK_H
#define PELMOT_TESTS_RECORDS_CHECK_H

#include <gtest/gtest.h>

#include "frame/records.h"
#include "tests/expected_records.h"

namespace pelmot::testing {

// Checks a machine's info record field by field against its expected entry, then walks its
// parameter and attribute pointer arrays in step with the expected ones. A mismatched value is
// noted and checking goes on, but a wrong count returns from here at once, without stopping the
// calling test.
inline void expectRecords(const MachineInfo& info, const expected::Machine& e) {
    EXPECT_EQ(info.machineType, 2);
    EXPECT_EQ(info.version, 15);
    EXPECT_EQ(info.flags, 16);
    EXPECT_EQ(info.reserved1, 0);
    EXPECT_EQ(info.reserved2, 0);
    EXPECT_EQ(info.reserved3, 0);
    EXPECT_EQ(info.reservedPointer, nullptr);
    EXPECT_STREQ(info.fullName, e.fullName);
    EXPECT_STREQ(info.shortName, e.shortName);
    EXPECT_STREQ(info.author, e.author);
    EXPECT_STREQ(info.commands, e.commands);

    // Must be fatal: the loop runs to the expected count, so a shorter array would be read past
    // its end.
    ASSERT_EQ(info.parameterCount, e.parameterCount);
    for (int i = 0; i < e.parameterCount; ++i) {
        const ParameterInfo& p = *info.parameters[i];
        const expected::Parameter& x = e.parameters[i];
        SCOPED_TRACE(x.name);
        EXPECT_EQ(p.valueType, x.valueType);
        EXPECT_STREQ(p.name, x.name);
        // Compares addresses, not text: both fields must point to the same string.
        EXPECT_EQ(p.description, p.name);
        EXPECT_EQ(p.minValue, x.minValue);
        EXPECT_EQ(p.maxValue, x.maxValue);
        EXPECT_EQ(p.noValue, x.noValue);
        EXPECT_EQ(p.flags, 2);
        EXPECT_EQ(p.defaultValue, x.defaultValue);
    }

    ASSERT_EQ(info.attributeCount, e.attributeCount);
    // A null pointer is required here; a pointer to an empty array fails.
    if (e.attributeCount == 0) {
        EXPECT_EQ(info.attributes, nullptr);
    }
    for (int i = 0; i < e.attributeCount; ++i) {
        const AttributeInfo& a = *info.attributes[i];
        const expected::Attribute& x = e.attributes[i];
        // Names the attribute in any failure of this pass.
        SCOPED_TRACE(x.name);
        EXPECT_STREQ(a.name, x.name);
        EXPECT_EQ(a.minValue, x.minValue);
        EXPECT_EQ(a.maxValue, x.maxValue);
        EXPECT_EQ(a.defaultValue, x.defaultValue);
    }
}

}  // namespace pelmot::testing

#endif
