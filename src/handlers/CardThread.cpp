#include "handlers/CardThread.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>

#include "torvane/common/Log.h"

namespace handlers {

namespace {

const common::LogTopic kLog("handlers");

}  // namespace

struct CardThread::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Work> jobs;
    bool stopping = false;
    bool inJob = false;     // a job runs (it may be waiting on the device)
    bool replying = false;  // a job is between BeginReply and EndReply
    bool held = false;      // a job's token keeps the next one waiting

    void Set(bool State::*flag, bool value) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            this->*flag = value;
        }
        changed.notify_all();
    }
};

namespace {

// Runs one job; nothing it throws ends the thread.
void RunJob(const CardThread::Work& work, CardThread::Job& job) {
    try {
        work(job);
    } catch (const std::exception& e) {
        common::Log(kLog) << "card thread: " << e.what();
    } catch (...) {
        common::Log(kLog) << "card thread: unknown failure";
    }
}

void RunJobs(const std::shared_ptr<CardThread::State>& state) {
    for (;;) {
        CardThread::Work work;
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->changed.wait(
                lock, [&] { return state->stopping || (!state->held && !state->jobs.empty()); });
            if (state->stopping) return;
            work = std::move(state->jobs.front());
            state->jobs.pop_front();
            state->inJob = true;
        }
        CardThread::Job job(state);
        RunJob(work, job);
        work = nullptr;  // what the job holds goes before the next one starts
        state->Set(&CardThread::State::inJob, false);
    }
}

}  // namespace

bool CardThread::Job::BeginReply() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stopping) return false;
    state_->replying = true;
    return true;
}

void CardThread::Job::EndReply() { state_->Set(&State::replying, false); }

std::shared_ptr<void> CardThread::Job::HoldNext() {
    state_->Set(&State::held, true);
    std::shared_ptr<State> state = state_;
    return std::shared_ptr<void>(state.get(), [state](void*) { state->Set(&State::held, false); });
}

CardThread::CardThread() : state_(std::make_shared<State>()) {}

CardThread::~CardThread() { Stop(); }

bool CardThread::Post(Work work) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->stopping) return false;
        state_->jobs.push_back(std::move(work));
    }
    if (!thread_.joinable()) thread_ = std::thread(RunJobs, state_);
    state_->changed.notify_all();
    return true;
}

void CardThread::Stop() {
    std::deque<Work> dropped;
    bool abandoned = false;
    {
        std::unique_lock<std::mutex> lock(state_->mutex);
        if (state_->stopping) return;
        state_->stopping = true;
        dropped.swap(state_->jobs);
        state_->changed.wait(lock, [this] { return !state_->replying; });
        abandoned = state_->inJob;
    }
    state_->changed.notify_all();
    dropped.clear();  // outside the lock: a job's captures may release a hold
    if (!thread_.joinable()) return;
    if (abandoned)
        thread_.detach();  // it ends once the device answers or its time-out passes
    else
        thread_.join();
}

}  // namespace handlers
