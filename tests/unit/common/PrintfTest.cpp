#include <gtest/gtest.h>

#include <string>

#include "torvane/common/Printf.h"

TEST(Printf, FormatsAsPrintfDoesAtAnyLength) {
    const std::string longText(5000, 'x');
    struct Case {
        std::string formatted;
        std::string expected;
    } cases[] = {
        {common::Printf("no frame for %.1f s", 2.04), "no frame for 2.0 s"},
        {common::Printf("mode %04o, %ux%u", 0640u, 1920u, 1080u), "mode 0640, 1920x1080"},
        {common::Printf("%s", ""), ""},
        {common::Printf("%s!", longText.c_str()), longText + "!"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.formatted, c.expected);
}
