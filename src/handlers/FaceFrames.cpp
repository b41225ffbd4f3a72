#include "handlers/FaceFrames.h"

#include <unistd.h>

#include <cstdio>
#include <thread>

#include "handlers/ReplyText.h"

namespace handlers {

std::string FrameFile(const std::string& capture, int index) {
    if (index == 0 || capture.size() < 5) return capture;
    const std::size_t stem = capture.size() - 4;
    return capture.substr(0, stem) + "_" + std::to_string(index) + capture.substr(stem);
}

std::vector<FrameScore> TakeFrames(
    const std::string& capture, const std::function<void(const std::string&)>& take,
    const std::function<int(const std::string&, std::string& problem)>& score) {
    // Each frame is compared while the next one is not yet due; a slow
    // comparison (the first builds the network) delays the next frame but
    // never drops it.
    using Clock = std::chrono::steady_clock;
    std::vector<FrameScore> frames;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kFaceFrames; ++i) {
        std::this_thread::sleep_until(start + i * kFaceFrameSpacing);
        FrameScore frame;
        frame.file = FrameFile(capture, i);
        take(frame.file);
        frame.score = score(frame.file, frame.problem);
        frames.push_back(frame);
    }
    return frames;
}

FramesOutcome CombineFrames(const std::vector<FrameScore>& frames) {
    FramesOutcome outcome;
    long sum = 0;
    int compared = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].score <= 0) {
            outcome.problem = frames[i].problem;
            continue;
        }
        sum += frames[i].score;
        ++compared;
        if (compared == 1 || frames[i].score > frames[outcome.best].score) outcome.best = i;
    }
    if (compared > 0) {
        outcome.match = static_cast<int>(sum / compared);
        outcome.problem.clear();
    }
    return outcome;
}

void KeepBestFrame(const std::vector<FrameScore>& frames, std::size_t best,
                   const std::string& capture, bool keepFace) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const std::string& file = frames[i].file;
        if (i == best && file != capture) {
            std::rename(file.c_str(), capture.c_str());
            std::rename(FaceImageName(file).c_str(), FaceImageName(capture).c_str());
        } else if (i != best && file != capture) {
            unlink(file.c_str());
            unlink(FaceImageName(file).c_str());
        }
    }
    if (!keepFace) unlink(FaceImageName(capture).c_str());
}

void RemoveFrameFiles(const std::string& capture) {
    for (int i = 0; i < kFaceFrames; ++i) {
        unlink(FrameFile(capture, i).c_str());
        unlink(FaceImageName(FrameFile(capture, i)).c_str());
    }
}

}  // namespace handlers
