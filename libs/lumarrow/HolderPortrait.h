// The card holder's portrait that the face scene shows: the photo that
// devices.ini names under [idcard] photo, else the built-in sample photo, else
// (a build without one) a drawn placeholder head.
#pragma once

#include <opencv2/core/mat.hpp>

#include "Config.h"

namespace lumarrow {

// An 8-bit BGR portrait; never empty.
cv::Mat LoadHolderPortrait(const DevicesConfig& devices);

// The built-in sample photo, 8-bit BGR; empty when the build has none.
cv::Mat BuiltInHolderPhoto();

// The drawn placeholder: a head and shoulders on the scene's background.
cv::Mat DrawPlaceholderPortrait(cv::Size size);

// The plain background behind the holder.
extern const cv::Scalar kFaceBackground;

}  // namespace lumarrow
