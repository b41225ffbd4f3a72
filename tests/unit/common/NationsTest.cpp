#include <gtest/gtest.h>

#include <string>

#include "torvane/common/Nations.h"

TEST(Nations, EveryCodeByItsNameAndTheCodesBetweenNone) {
    struct Case {
        int code;
        const char* name;  // null: no nation
        std::string withSuffix;
    } cases[] = {
        {1, "汉", "汉族"},
        {2, "蒙古", "蒙古族"},
        {29, "柯尔克孜", "柯尔克孜族"},
        {56, "基诺", "基诺族"},
        {97, "其他", "其他"},
        {98, "外国血统中国籍人士", "外国血统中国籍人士"},
        {0, nullptr, ""},
        {57, nullptr, ""},
        {96, nullptr, ""},
        {99, nullptr, ""},
        {-1, nullptr, ""},
    };
    for (const Case& c : cases) {
        const char* name = common::NationName(c.code);
        if (c.name == nullptr) {
            EXPECT_EQ(name, nullptr) << c.code;
        } else {
            ASSERT_NE(name, nullptr) << c.code;
            EXPECT_STREQ(name, c.name) << c.code;
        }
        EXPECT_EQ(common::NationNameWithSuffix(c.code), c.withSuffix) << c.code;
    }
    for (int code = 1; code <= 56; ++code) EXPECT_NE(common::NationName(code), nullptr) << code;
}
