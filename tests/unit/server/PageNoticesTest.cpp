// Which pages asked to be told when another page takes the camera.
#include <gtest/gtest.h>

#include "server/PageNotices.h"

TEST(PageNoticesTest, OnlyAnExactNoticesParameterAsks) {
    struct Case {
        const char* resource;
        bool asks;
    } cases[] = {
        {"/", false},
        {"/?notices=1", true},
        {"/?a=b&notices=1", true},
        {"/?notices=1&a=b", true},
        {"/?notices=0", false},
        {"/?notices=10", false},
        {"/?xnotices=1", false},
        {"/notices=1", false},
        {"/?a=1#notices=1", false},
    };
    for (const Case& c : cases) EXPECT_EQ(server::AsksForNotices(c.resource), c.asks) << c.resource;
}
