// The dialog's message queue: order, closing, waking a reader, its bound.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/MessageQueue.h"

TEST(MessageQueue, DeliversInPostingOrderAndRefusesAfterClose) {
    platform::MessageQueue queue;
    EXPECT_TRUE(queue.Post(1, 10, -1));
    EXPECT_TRUE(queue.Post(2, 20, -2));
    platform::Message m{};
    ASSERT_TRUE(queue.Get(m));
    EXPECT_EQ(m.message, 1u);
    EXPECT_EQ(m.wParam, 10u);
    EXPECT_EQ(m.lParam, -1);
    EXPECT_TRUE(queue.Post(3, 30, 0));
    std::vector<platform::Message<>> left = queue.Close();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].message, 2u);
    EXPECT_EQ(left[1].message, 3u);
    EXPECT_FALSE(queue.Post(4, 0, 0));
    EXPECT_FALSE(queue.Get(m));
}

TEST(MessageQueue, WakesAWaitingReaderFromAnotherThread) {
    platform::MessageQueue queue;
    std::thread poster([&] {
        for (UINT i = 0; i < 1000; ++i) queue.Post(i, 0, 0);
    });
    platform::Message m{};
    for (UINT i = 0; i < 1000; ++i) {
        ASSERT_TRUE(queue.Get(m));
        EXPECT_EQ(m.message, i);
    }
    poster.join();
    std::thread closer([&] { queue.Close(); });
    EXPECT_FALSE(queue.Get(m));
    closer.join();
}

TEST(MessageQueue, BoundedPostsStopAtTheLimitButCloseGetsThrough) {
    platform::MessageQueue queue(3);
    for (UINT i = 0; i < 3; ++i) EXPECT_TRUE(queue.Post(WM_USER + i, 0, 0));
    EXPECT_TRUE(queue.Full());
    EXPECT_FALSE(queue.Post(WM_USER + 9, 0, 0));
    EXPECT_TRUE(queue.PostAlways(WM_CLOSE, 0, 0));
    platform::Message m{};
    ASSERT_TRUE(queue.Get(m));
    EXPECT_EQ(m.message, WM_USER + 0);
    // The close that got through counts towards the limit too.
    EXPECT_FALSE(queue.Post(WM_USER + 3, 0, 0));
    ASSERT_TRUE(queue.Get(m));
    EXPECT_TRUE(queue.Post(WM_USER + 3, 0, 0));
    EXPECT_EQ(queue.Close().size(), 3u);
}
