// The request loop's queue: order, closing, waking a reader, its bound, and
// items that only move.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "platform/MessageQueue.h"

TEST(MessageQueue, DeliversInPostingOrderAndRefusesAfterClose) {
    platform::MessageQueue<int> queue;
    EXPECT_TRUE(queue.Post(1));
    EXPECT_TRUE(queue.Post(2));
    int item = 0;
    ASSERT_TRUE(queue.Get(item));
    EXPECT_EQ(item, 1);
    EXPECT_TRUE(queue.Post(3));
    std::vector<int> left = queue.Close();
    EXPECT_EQ(left, (std::vector<int>{2, 3}));
    EXPECT_FALSE(queue.Post(4));
    EXPECT_FALSE(queue.PostAlways(5));
    EXPECT_FALSE(queue.Get(item));
}

TEST(MessageQueue, WakesAWaitingReaderFromAnotherThread) {
    platform::MessageQueue<int> queue;
    std::thread poster([&] {
        for (int i = 0; i < 1000; ++i) queue.Post(i);
    });
    int item = -1;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(queue.Get(item));
        EXPECT_EQ(item, i);
    }
    poster.join();
    std::thread closer([&] { queue.Close(); });
    EXPECT_FALSE(queue.Get(item));
    closer.join();
}

TEST(MessageQueue, BoundedPostsStopAtTheLimitButCloseGetsThrough) {
    constexpr int kClose = -1;
    platform::MessageQueue<int> queue(3);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(queue.Post(i));
    EXPECT_TRUE(queue.Full());
    EXPECT_FALSE(queue.Post(9));
    EXPECT_TRUE(queue.PostAlways(kClose));
    int item = -2;
    ASSERT_TRUE(queue.Get(item));
    EXPECT_EQ(item, 0);
    // The close that got through counts towards the limit too.
    EXPECT_FALSE(queue.Post(3));
    ASSERT_TRUE(queue.Get(item));
    EXPECT_TRUE(queue.Post(3));
    EXPECT_EQ(queue.Close(), (std::vector<int>{2, kClose, 3}));
}

// Items own what they carry: one that cannot be copied passes through whole.
TEST(MessageQueue, CarriesMoveOnlyItems) {
    platform::MessageQueue<std::unique_ptr<int>> queue;
    EXPECT_TRUE(queue.Post(std::make_unique<int>(7)));
    std::unique_ptr<int> item;
    ASSERT_TRUE(queue.Get(item));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(*item, 7);
}
