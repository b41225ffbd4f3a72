// The float operators the TensorFlow Lite model runs, on NHWC tensors of one
// picture (shapes [1][H][W][C]) held as flat vectors. The model checks that
// the shapes fit each operator before it calls it.
#pragma once

#include <vector>

#include "TfliteModel.h"

namespace face {

using Values = std::vector<float>;

// The number of values of a tensor of this shape.
int Count(const std::vector<int>& shape);

// `v` through the fused activation `activation` (a TfliteActivation).
float Activate(float v, int activation);

// CONV_2D: filter `w` [O][KH][KW][C], `bias` [O] or empty.
void Conv(const Values& x, const std::vector<int>& xs, const Values& w, const std::vector<int>& ws,
          const Values& bias, Values& y, const std::vector<int>& ys, const TfliteModel::Op& op);
// DEPTHWISE_CONV_2D: filter `w` [1][KH][KW][C * multiplier], `bias` as above.
void Depthwise(const Values& x, const std::vector<int>& xs, const Values& w,
               const std::vector<int>& ws, const Values& bias, Values& y,
               const std::vector<int>& ys, const TfliteModel::Op& op);
// MAX_POOL_2D.
void MaxPool(const Values& x, const std::vector<int>& xs, Values& y, const std::vector<int>& ys,
             const TfliteModel::Op& op);
// PAD: `pads` holds before and after for each of the four dimensions.
void Pad(const Values& x, const std::vector<int>& xs, const std::vector<int>& pads, Values& y,
         const std::vector<int>& ys);
// RESIZE_BILINEAR of `x` to the height and width of `ys`, with
// align_corners and half_pixel_centers as `op` says.
void ResizeBilinear(const Values& x, const std::vector<int>& xs, Values& y,
                    const std::vector<int>& ys, const TfliteModel::Op& op);

}  // namespace face
