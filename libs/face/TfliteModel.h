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
        int type = 0;  // a TfliteTensorType
        std::string name;
        std::vector<float> constant;  // when the tensor has data
        std::vector<int> ints;
        bool hasData = false;
    };
    struct Op {
        int code = -1;  // a TfliteOp, or a code this reader does not run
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

}  // namespace face
