// A reader of TensorFlow Lite model files (FlatBuffers) that runs the few
// float operations of a small convolutional network (convolution, depthwise
// convolution, add, ReLU, max pool, pad, reshape, concatenation, bilinear
// resize, and the expansion of 16-bit float weights), one NHWC picture at a
// time.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace face {

class TfliteModel {
  public:
    // Reads a model of one subgraph. Returns false and sets `error` (one line
    // naming the file) when it cannot be read or is malformed.
    bool Load(const std::string& path, std::string& error);
    // Runs the network on one NHWC float input of InputShape(); returns the
    // outputs by name. False, with `error`, for an operator it does not know.
    bool Run(const std::vector<float>& input, std::map<std::string, std::vector<float>>& outputs,
             std::string& error) const;
    std::vector<int> InputShape() const;

    struct Tensor {
        std::vector<int> shape;
        int type = 0;  // 0 float32, 1 float16, 2 int32
        std::string name;
        std::vector<float> constant;  // when the tensor has data
        std::vector<int> ints;
        bool hasData = false;
    };
    struct Op {
        int code = -1;
        std::vector<int> inputs, outputs;
        int padding = 0, strideW = 1, strideH = 1, activation = 0, filterW = 0, filterH = 0,
            depthMultiplier = 1, axis = 0;
        bool alignCorners = false, halfPixelCenters = false;  // RESIZE_BILINEAR
    };

  private:
    bool RunChecked(const std::vector<float>& input,
                    std::map<std::string, std::vector<float>>& outputs, std::string& error) const;

    std::vector<Tensor> tensors_;
    std::vector<Op> ops_;
    std::vector<int> inputs_, outputs_;
};

// TensorFlow Lite's bilinear resize of an NHWC picture `x` of shape `xs` to
// the height and width of `ys` (align_corners and half_pixel_centers as `op`
// says); shown here for its test.
void ResizeBilinear(const std::vector<float>& x, const std::vector<int>& xs, std::vector<float>& y,
                    const std::vector<int>& ys, const TfliteModel::Op& op);

}  // namespace face
