// The built-in photo of the sample card holder (JPEG bytes), built into the
// library from data/faces/holder.jpg. Empty when the build had no such file.
#pragma once

#include <cstddef>

namespace lumarrow {

extern const unsigned char kHolderPhoto[];
extern const std::size_t kHolderPhotoSize;

}  // namespace lumarrow
