#include "server/CameraWatch.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "server/ActiveClient.h"
#include "server/Outbound.h"

namespace server {

namespace {

using Clock = std::chrono::steady_clock;

// Process-wide and never destroyed: the stream thread may report a frame and
// the watchdog may wake while the process exits.
struct WatchState {
    std::atomic<CameraCondition> condition{CameraCondition::kIdle};
    std::atomic<Clock::rep> lastFrame{0};
    std::mutex lock;
    std::condition_variable wake;
    bool watchdogStarted = false;
};

WatchState& State() {
    static WatchState* state = new WatchState;
    return *state;
}

Clock::time_point LastFrame() {
    return Clock::time_point(Clock::duration(State().lastFrame.load()));
}

void MarkFrame() { State().lastFrame.store(Clock::now().time_since_epoch().count()); }

// Moves the condition from `from` to `to`; true when this call did it.
bool Change(CameraCondition from, CameraCondition to) {
    return State().condition.compare_exchange_strong(from, to);
}

// While a camera is live, sleeps until its newest frame is kCameraGoneAfter
// old, so it wakes about once per that time while frames flow and never
// while no camera is open.
void WatchFrames() {
    WatchState& state = State();
    std::unique_lock<std::mutex> lock(state.lock);
    for (;;) {
        state.wake.wait(lock, [&] { return state.condition.load() == CameraCondition::kLive; });
        Clock::time_point due = LastFrame() + kCameraGoneAfter;
        if (Clock::now() < due) {
            state.wake.wait_until(lock, due);
            continue;
        }
        if (Change(CameraCondition::kLive, CameraCondition::kGone)) {
            lock.unlock();
            SendNotice(kNoticeCameraGone);
            lock.lock();
        }
    }
}

void Become(CameraCondition condition) {
    WatchState& state = State();
    {
        std::lock_guard<std::mutex> lock(state.lock);
        state.condition.store(condition);
        if (condition == CameraCondition::kLive && !state.watchdogStarted) {
            state.watchdogStarted = true;
            std::thread(WatchFrames).detach();
        }
    }
    state.wake.notify_all();
}

}  // namespace

void SendNotice(const std::string& notice) {
    std::shared_lock<std::shared_mutex> alive(ServerLifetimeLock());
    ActiveClientRecord client = CopyActiveClient();
    if (client.server == nullptr || !client.notices) return;
    SendText(client.server, client.hdl, notice, websocketpp::frame::opcode::text);
}

void CameraListed(int count) {
    if (count <= 0) {
        Become(CameraCondition::kNone);
        SendNotice(kNoticeCameraNone);
    } else if (CurrentCameraCondition() == CameraCondition::kNone) {
        Become(CameraCondition::kIdle);
    }
}

void CameraOpened(bool opened) {
    if (!opened) {
        Become(CameraCondition::kNone);
        SendNotice(kNoticeCameraNone);
        return;
    }
    MarkFrame();
    Become(CameraCondition::kLive);
}

void CameraClosed() { Become(CameraCondition::kIdle); }

void CameraFrameSeen() {
    MarkFrame();
    if (State().condition.load(std::memory_order_relaxed) == CameraCondition::kGone &&
        Change(CameraCondition::kGone, CameraCondition::kLive)) {
        // Under the lock, so the watchdog cannot miss the change between its
        // check and its wait.
        { std::lock_guard<std::mutex> lock(State().lock); }
        State().wake.notify_all();
        SendNotice(kNoticeCameraBack);
    }
}

CameraCondition CurrentCameraCondition() { return State().condition.load(); }

const char* CameraConditionName(CameraCondition condition) {
    switch (condition) {
        case CameraCondition::kNone:
            return "none";
        case CameraCondition::kLive:
            return "live";
        case CameraCondition::kGone:
            return "gone";
        case CameraCondition::kIdle:
            break;
    }
    return "idle";
}

}  // namespace server
