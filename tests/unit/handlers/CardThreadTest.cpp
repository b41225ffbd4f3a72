// The card thread: reads in turn, a held turn, ending during a read.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "handlers/CardThread.h"

namespace {

constexpr auto kGenerous = std::chrono::seconds(20);

// Stands for the reader's module: a job waits on it until it answers.
struct Module {
    std::promise<void> answered;
    std::shared_future<void> answer = answered.get_future().share();
};

}  // namespace

TEST(CardThread, RunsJobsOneAtATimeInPostingOrder) {
    handlers::CardThread thread;
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::promise<void> last;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(thread.Post([&, i](handlers::CardThread::Job&) {
            if (++running > 1) overlapped = true;
            {
                std::lock_guard<std::mutex> lock(mutex);
                order.push_back(i);
            }
            --running;
            if (i == 4) last.set_value();
        }));
    }
    ASSERT_EQ(last.get_future().wait_for(kGenerous), std::future_status::ready);
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(CardThread, AHeldTurnKeepsTheNextJobWaitingUntilItsTokenGoes) {
    handlers::CardThread thread;
    std::promise<std::shared_ptr<void>> token;
    std::atomic<bool> released{false};
    std::promise<bool> secondSawRelease;
    thread.Post([&](handlers::CardThread::Job& job) { token.set_value(job.HoldNext()); });
    thread.Post([&](handlers::CardThread::Job&) { secondSawRelease.set_value(released.load()); });
    std::future<std::shared_ptr<void>> held = token.get_future();
    ASSERT_EQ(held.wait_for(kGenerous), std::future_status::ready);
    std::shared_ptr<void> hold = held.get();
    released = true;
    hold.reset();
    std::future<bool> second = secondSawRelease.get_future();
    ASSERT_EQ(second.wait_for(kGenerous), std::future_status::ready);
    EXPECT_TRUE(second.get());
}

TEST(CardThread, EndingDuringAReadAbandonsItAndDropsTheJobsBehind) {
    auto module = std::make_shared<Module>();
    auto replied = std::make_shared<std::promise<bool>>();
    std::promise<void> started;
    std::atomic<bool> laterRan{false};
    {
        handlers::CardThread thread;
        thread.Post([module, replied, &started](handlers::CardThread::Job& job) {
            started.set_value();
            module->answer.wait();
            handlers::CardReplyScope reply(job);
            replied->set_value(reply.Begun());
        });
        thread.Post([&laterRan](handlers::CardThread::Job&) { laterRan = true; });
        ASSERT_EQ(started.get_future().wait_for(kGenerous), std::future_status::ready);
        // Stop returns while the module has not answered.
        std::future<void> stopped = std::async(std::launch::async, [&] { thread.Stop(); });
        ASSERT_EQ(stopped.wait_for(kGenerous), std::future_status::ready);
        EXPECT_FALSE(thread.Post([](handlers::CardThread::Job&) {}));
    }
    // The abandoned read ends on its own, without a reply.
    std::future<bool> reply = replied->get_future();
    module->answered.set_value();
    ASSERT_EQ(reply.wait_for(kGenerous), std::future_status::ready);
    EXPECT_FALSE(reply.get());
    EXPECT_FALSE(laterRan);
}

TEST(CardThread, EndingWaitsForAJobThatIsReplying) {
    handlers::CardThread thread;
    Module module;
    std::promise<void> replying;
    std::atomic<bool> replyDone{false};
    thread.Post([&](handlers::CardThread::Job& job) {
        handlers::CardReplyScope reply(job);
        replying.set_value();
        module.answer.wait();
        replyDone = true;
    });
    ASSERT_EQ(replying.get_future().wait_for(kGenerous), std::future_status::ready);
    std::future<void> stopped = std::async(std::launch::async, [&] { thread.Stop(); });
    module.answered.set_value();
    ASSERT_EQ(stopped.wait_for(kGenerous), std::future_status::ready);
    EXPECT_TRUE(replyDone);
}
