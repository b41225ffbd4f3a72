// Whether a live capture's face can be compared at all: dark glasses, eyes
// covered, a face too small, too dark or blurred, a head turned too far. A
// comparison of such a face says nothing about the person (it would reject
// the holder or, with dark glasses, accept another), so it is refused with a
// reason the clerk can act on instead of being scored.
#pragma once

#include <opencv2/core.hpp>

namespace face {

class Models;
struct FoundFace;

// What keeps a capture from being compared; kNone when nothing does.
enum class Problem { kNone, kDarkGlasses, kEyesCovered, kTooSmall, kTooDark, kBlurred, kTurned };

// The measures the checks are made on, from a found face and its chip.
struct Quality {
    double eyeDistance = 0;  // between the eye centres, in picture pixels
    double brightness = 0;   // mean grey of the face in the chip, 0..255
    double sharpness = 0;    // mean absolute Laplacian of the chip's face over its grey spread
    double turn = 0;         // nose tip's offset from the eyes' middle, in eye distances
    double eyeLight = 0;     // eye areas' mean grey over the cheeks'
    int eyesSeen = 0;        // eyes the eye cascades find in the chip (0 to 2)
    bool landmarks = false;  // eyes, nose and mouth from the landmark detector
};

Quality MeasureQuality(Models& models, const FoundFace& found);

// The first problem the measures show, in the order a clerk should handle
// them (the face must be found large enough before its eyes can be judged).
Problem JudgeQuality(const Quality& quality);

// A short name for notices and stderr ("dark-glasses", "eyes-covered",
// "too-small", "too-dark", "blurred", "turned"); "" for kNone.
const char* ProblemName(Problem problem);
// One line for stderr saying what was seen.
const char* ProblemText(Problem problem);

}  // namespace face
