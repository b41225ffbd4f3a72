// What the V4L2 tests share: a fake kernel with its sysfs tree in a scratch
// folder, a source made for one of its cameras, and readers for the frames.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <chrono>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "FakeKernel.h"
#include "TestSupport.h"
#include "sources/v4l2/Discovery.h"
#include "sources/v4l2/V4l2Modes.h"
#include "sources/v4l2/V4l2Source.h"

namespace lumarrow {

struct Decoded {
    int width = 0, height = 0, subsampling = -1;
    std::vector<unsigned char> rgb;
};

// A fake clock's duration in seconds.
inline double Seconds(DeviceCalls::Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// How often `part` stands in `text`.
inline int Occurrences(const std::string& text, const std::string& part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

inline Decoded Decode(const std::vector<unsigned char>& jpeg) {
    Decoded out;
    tjhandle handle = tjInitDecompress();
    int colorspace = 0;
    if (tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &out.width, &out.height,
                            &out.subsampling, &colorspace) == 0) {
        out.rgb.resize(std::size_t(out.width) * out.height * 3);
        if (tjDecompress2(handle, jpeg.data(), jpeg.size(), out.rgb.data(), out.width, 0,
                          out.height, TJPF_RGB, 0) != 0)
            out.rgb.clear();
    }
    tjDestroy(handle);
    return out;
}

// The frame number the fake wrote into a frame's comment.
inline std::uint32_t SequenceOf(const std::vector<unsigned char>& jpeg) {
    for (std::size_t i = 0; i + 8 <= jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xFE && jpeg[i + 2] == 0 && jpeg[i + 3] == 14)
            return (std::uint32_t(jpeg[i + 4]) << 24) | (jpeg[i + 5] << 16) | (jpeg[i + 6] << 8) |
                   jpeg[i + 7];
    return UINT32_MAX;
}

inline Mode M(std::uint32_t fourcc, std::uint32_t w, std::uint32_t h,
              std::vector<std::uint32_t> fps) {
    Mode mode{fourcc, w, h, {}};
    for (auto f : fps) mode.intervals.push_back({1, f});
    return mode;
}

class V4l2Test : public testing::Test {
  protected:
    V4l2Test() : kernel_(folder_.Path("sys"), folder_.Path("dev")) {
        roots_.sysfs = folder_.Path("sys");
        roots_.dev = folder_.Path("dev");
    }

    std::unique_ptr<V4l2Source> MakeSource(int camera = 0) {
        FoundCamera found;
        EXPECT_TRUE(FindCameraByIdentity(roots_, kernel_, identity(camera), found));
        if (manualClock_) kernel_.UseManualClock();
        CameraConfig config;
        config.source = "v4l2";
        config.node = found.node;
        config.identity = found.identity;
        return std::make_unique<V4l2Source>(config, settings_, kernel_, roots_);
    }

    std::string identity(int camera) {
        return camera == 0 ? "1209:dc01:FAKE0001:0" : "1209:c0de:@1-3:0";
    }

    // Calls Next for `time` on the fake's clock, or until `done` holds.
    template <typename Done>
    bool RunUntil(V4l2Source& source, std::chrono::milliseconds time, Done done) {
        Frame frame;
        const auto end = kernel_.Now() + time;
        while (kernel_.Now() < end) {
            const bool got = source.Next(frame);
            if (done(got, frame)) return true;
        }
        return false;
    }
    // Runs until a frame from the camera (not a placeholder) comes.
    bool RunUntilCameraFrame(V4l2Source& source, std::chrono::milliseconds time) {
        return RunUntil(source, time, [](bool got, const Frame& frame) {
            return got && SequenceOf(frame.jpeg) != UINT32_MAX;
        });
    }

    // Calls Next until it gives a frame; fails after `tries`.
    bool NextFrame(V4l2Source& source, Frame& frame, int tries = 200) {
        for (int i = 0; i < tries; ++i)
            if (source.Next(frame)) return true;
        return false;
    }

    torvane_test::TempDir folder_;
    fake_v4l2::FakeKernel kernel_;
    SystemRoots roots_;
    RealCameraSettings settings_;
    // The fake's clock moves only while the source waits: every frame seen,
    // seconds pass in no time, whatever the load of the machine.
    bool manualClock_ = true;
};

}  // namespace lumarrow
