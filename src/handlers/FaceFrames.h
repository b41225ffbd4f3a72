// CompareFace's several frames: captures taken over less than half a second, each
// compared with the holder's photo; the frames the face library could compare
// (score above 0) count, the others give the reason why not.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace handlers {

struct FrameScore {
    std::string file;
    int score = 0;        // DYPFaceCompare's; 0: not compared
    std::string problem;  // why not, when the library says ("dark-glasses", ...)
};

struct FramesOutcome {
    int match = 0;         // the mean score of the compared frames; 0 when none
    std::size_t best = 0;  // the frame with the highest score (the first when none)
    std::string problem;   // when none was compared: the last frame's reason
};

// How many frames and how far apart at least (the last is due 0.4 s after
// the first).
inline constexpr int kFaceFrames = 3;
inline constexpr std::chrono::milliseconds kFaceFrameSpacing{200};

// The file of frame `index` of a capture: the capture's own name for the
// first, then the name with "_<index>" before its four-character extension.
std::string FrameFile(const std::string& capture, int index);

// Takes the frames into FrameFile(capture, i), calling `take` for each when
// it is due, and scores each with `score` (which also gives the reason when
// it scores 0) before the next.
std::vector<FrameScore> TakeFrames(
    const std::string& capture, const std::function<void(const std::string&)>& take,
    const std::function<int(const std::string&, std::string& problem)>& score);

FramesOutcome CombineFrames(const std::vector<FrameScore>& frames);

// Leaves the best frame (and the face file the library wrote for it) under the
// capture's own names and removes the other frames' files; removes the face
// file too when `keepFace` is false.
void KeepBestFrame(const std::vector<FrameScore>& frames, std::size_t best,
                   const std::string& capture, bool keepFace);

// Removes the capture's frame files and face files left by an earlier request.
void RemoveFrameFiles(const std::string& capture);

}  // namespace handlers
