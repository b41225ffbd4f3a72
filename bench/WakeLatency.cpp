// The machine's own floor under the video path's latency: how late a thread
// wakes. A 30 Hz timer thread (as the fake camera's frames come) notes how
// late each of its wake-ups is and hands an eventfd to a second thread, which
// notes how long that hand-off took (as a frame goes from the camera thread
// to the WebSocket thread, and from there to the page). Prints p50, p99 and
// max of both in ms.
//
//   wake_latency <seconds>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

std::int64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void Print(const char* what, std::vector<double>& ms) {
    std::sort(ms.begin(), ms.end());
    auto rank = [&ms](double share) {
        const std::size_t r = static_cast<std::size_t>(std::ceil(share * ms.size()));
        return ms[std::max<std::size_t>(r, 1) - 1];
    };
    std::printf("%s %zu p50 %.3f p99 %.3f max %.3f\n", what, ms.size(), rank(0.5), rank(0.99),
                ms.back());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: wake_latency <seconds>\n");
        return 1;
    }
    const long count = std::max(1L, std::lround(std::atof(argv[1]) * 30));
    const int wake = eventfd(0, EFD_CLOEXEC);
    std::atomic<std::int64_t> sent{0};
    std::vector<double> timerMs, handOffMs;
    timerMs.reserve(count);
    handOffMs.reserve(count);
    std::thread receiver([&] {
        for (long i = 0; i < count; ++i) {
            std::uint64_t value = 0;
            if (read(wake, &value, sizeof value) != sizeof value) std::exit(2);
            handOffMs.push_back((MonotonicNs() - sent.load()) / 1e6);
        }
    });
    timespec due{};
    clock_gettime(CLOCK_MONOTONIC, &due);
    for (long i = 0; i < count; ++i) {
        due.tv_nsec += 1000000000 / 30;
        if (due.tv_nsec >= 1000000000) {
            due.tv_nsec -= 1000000000;
            ++due.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
        const std::int64_t woke = MonotonicNs();
        timerMs.push_back((woke - (std::int64_t(due.tv_sec) * 1000000000 + due.tv_nsec)) / 1e6);
        sent.store(MonotonicNs());
        const std::uint64_t one = 1;
        if (write(wake, &one, sizeof one) != sizeof one) std::exit(2);
    }
    receiver.join();
    close(wake);
    Print("timer", timerMs);
    Print("hand-off", handOffMs);
    return 0;
}
