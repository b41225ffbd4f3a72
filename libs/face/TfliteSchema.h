// The numbers of TensorFlow Lite's schema (schema.fbs) that the model reader
// and its operators use: operator codes, tensor types, fused activations and
// padding, by their schema names.
#pragma once

namespace face {

// BuiltinOperator: the operators this reader runs.
enum class TfliteOp : int {
    kAdd = 0,
    kConcatenation = 2,
    kConv2d = 3,
    kDepthwiseConv2d = 4,
    kDequantize = 6,
    kMaxPool2d = 17,
    kRelu = 19,
    kReshape = 22,
    kResizeBilinear = 23,
    kPad = 34,
};

// TensorType: the types of the tensors it reads.
enum class TfliteTensorType : int { kFloat32 = 0, kFloat16 = 1, kInt32 = 2 };

// ActivationFunctionType: the activations fused into an operator.
enum class TfliteActivation : int { kNone = 0, kRelu = 1, kRelu6 = 3 };

// Padding.
enum class TflitePadding : int { kSame = 0, kValid = 1 };

}  // namespace face
