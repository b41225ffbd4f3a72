#include "TfliteModel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "FlatBufferReader.h"
#include "TfliteOperators.h"
#include "TfliteSchema.h"

namespace face {
namespace {

constexpr int kLargestDimension = 1 << 16;
constexpr long kLargestTensorValues = 1 << 22;

float Half(std::uint16_t h) {
    const std::uint32_t sign = (h >> 15) & 1, exp = (h >> 10) & 31, man = h & 1023;
    float v;
    if (exp == 0)
        v = std::ldexp(static_cast<float>(man), -24);
    else if (exp == 31)
        v = man ? NAN : INFINITY;
    else
        v = std::ldexp(static_cast<float>(man | 1024), static_cast<int>(exp) - 25);
    return sign ? -v : v;
}

}  // namespace

bool TfliteModel::Load(const std::string& path, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot read " + path;
        return false;
    }
    std::ostringstream text;
    text << file.rdbuf();
    const std::string bytes = text.str();
    try {
        FlatBufferReader b(bytes);
        const std::size_t model = b.Root();
        const std::size_t codes = b.Child(model, 1);
        std::vector<int> opcodes;
        for (std::uint32_t i = 0; i < b.Length(codes); ++i) {
            const std::size_t c = b.Table(codes, i);
            int code = b.Scalar<std::int32_t>(c, 3, 0);
            code = std::max(code, static_cast<int>(b.Scalar<std::int8_t>(c, 0, 0)));
            opcodes.push_back(code);
        }
        const std::size_t buffers = b.Child(model, 4);
        const std::size_t subgraphs = b.Child(model, 2);
        if (b.Length(subgraphs) != 1) throw std::runtime_error("not one subgraph");
        const std::size_t g = b.Table(subgraphs, 0);
        const std::size_t tensors = b.Child(g, 0);
        for (std::uint32_t i = 0; i < b.Length(tensors); ++i) {
            const std::size_t t = b.Table(tensors, i);
            Tensor tensor;
            tensor.shape = b.Vector<std::int32_t>(b.Child(t, 0));
            // A tensor of this network has at most four dimensions and a few
            // hundred thousand values; a damaged file must not ask for more.
            long values = 1;
            for (int d : tensor.shape) {
                if (d < 0 || d > kLargestDimension) throw std::runtime_error("bad tensor shape");
                values *= d;
                if (values > kLargestTensorValues) throw std::runtime_error("tensor too large");
            }
            if (tensor.shape.size() > 4) throw std::runtime_error("bad tensor shape");
            tensor.type = b.Scalar<std::int8_t>(t, 1, 0);
            tensor.name = b.String(b.Child(t, 3));
            const std::uint32_t buffer = b.Scalar<std::uint32_t>(t, 2, 0);
            if (buffer != 0 && buffer < b.Length(buffers)) {
                const std::size_t data = b.Child(b.Table(buffers, buffer), 0);
                const std::uint32_t n = b.Length(data);
                if (n > 0) {
                    if (data + 4 + n > bytes.size()) throw std::runtime_error("truncated data");
                    const char* p = bytes.data() + data + 4;
                    tensor.hasData = true;
                    if (tensor.type == static_cast<int>(TfliteTensorType::kFloat32)) {
                        tensor.constant.resize(n / 4);
                        std::memcpy(tensor.constant.data(), p, n / 4 * 4);
                    } else if (tensor.type == static_cast<int>(TfliteTensorType::kFloat16)) {
                        tensor.constant.resize(n / 2);
                        for (std::size_t k = 0; k < n / 2; ++k) {
                            std::uint16_t h;
                            std::memcpy(&h, p + 2 * k, 2);
                            tensor.constant[k] = Half(h);
                        }
                    } else if (tensor.type == static_cast<int>(TfliteTensorType::kInt32)) {
                        tensor.ints.resize(n / 4);
                        std::memcpy(tensor.ints.data(), p, n / 4 * 4);
                    }
                }
            }
            tensors_.push_back(std::move(tensor));
        }
        inputs_ = b.Vector<std::int32_t>(b.Child(g, 1));
        outputs_ = b.Vector<std::int32_t>(b.Child(g, 2));
        const std::size_t ops = b.Child(g, 3);
        for (std::uint32_t i = 0; i < b.Length(ops); ++i) {
            const std::size_t o = b.Table(ops, i);
            Op op;
            const std::uint32_t index = b.Scalar<std::uint32_t>(o, 0, 0);
            if (index >= opcodes.size()) throw std::runtime_error("bad operator code");
            op.code = opcodes[index];
            op.inputs = b.Vector<std::int32_t>(b.Child(o, 1));
            op.outputs = b.Vector<std::int32_t>(b.Child(o, 2));
            const std::size_t opt = b.Child(o, 4);
            if (opt != 0) {
                switch (static_cast<TfliteOp>(op.code)) {
                    case TfliteOp::kConv2d:
                        op.padding = b.Scalar<std::int8_t>(opt, 0, 0);
                        op.strideW = b.Scalar<std::int32_t>(opt, 1, 1);
                        op.strideH = b.Scalar<std::int32_t>(opt, 2, 1);
                        op.activation = b.Scalar<std::int8_t>(opt, 3, 0);
                        break;
                    case TfliteOp::kDepthwiseConv2d:
                        op.padding = b.Scalar<std::int8_t>(opt, 0, 0);
                        op.strideW = b.Scalar<std::int32_t>(opt, 1, 1);
                        op.strideH = b.Scalar<std::int32_t>(opt, 2, 1);
                        op.depthMultiplier = b.Scalar<std::int32_t>(opt, 3, 1);
                        op.activation = b.Scalar<std::int8_t>(opt, 4, 0);
                        break;
                    case TfliteOp::kMaxPool2d:
                        op.padding = b.Scalar<std::int8_t>(opt, 0, 0);
                        op.strideW = b.Scalar<std::int32_t>(opt, 1, 1);
                        op.strideH = b.Scalar<std::int32_t>(opt, 2, 1);
                        op.filterW = b.Scalar<std::int32_t>(opt, 3, 1);
                        op.filterH = b.Scalar<std::int32_t>(opt, 4, 1);
                        op.activation = b.Scalar<std::int8_t>(opt, 5, 0);
                        break;
                    case TfliteOp::kAdd:
                        op.activation = b.Scalar<std::int8_t>(opt, 0, 0);
                        break;
                    case TfliteOp::kConcatenation:
                        op.axis = b.Scalar<std::int32_t>(opt, 0, 0);
                        op.activation = b.Scalar<std::int8_t>(opt, 1, 0);
                        break;
                    case TfliteOp::kResizeBilinear:
                        op.alignCorners = b.Scalar<std::uint8_t>(opt, 2, 0) != 0;
                        op.halfPixelCenters = b.Scalar<std::uint8_t>(opt, 3, 0) != 0;
                        break;
                    default:
                        break;
                }
            }
            ops_.push_back(op);
        }
    } catch (const std::exception& e) {
        error = path + ": " + e.what();
        return false;
    }
    return true;
}

namespace {

// Whether the shapes of an operator's tensors are what its loops assume.
bool ShapesFit(const TfliteModel::Op& op, const std::vector<TfliteModel::Tensor>& t) {
    auto s = [&](std::size_t i) -> const std::vector<int>& { return t.at(op.inputs.at(i)).shape; };
    const std::vector<int>& os = t.at(op.outputs[0]).shape;
    const bool image = s(0).size() == 4 && os.size() == 4 && s(0)[0] == 1 && os[0] == 1;
    switch (static_cast<TfliteOp>(op.code)) {
        case TfliteOp::kConv2d:  // filter [O][KH][KW][C], bias [O]
            return image && op.inputs.size() >= 2 && s(1).size() == 4 && s(1)[3] == s(0)[3] &&
                   s(1)[0] == os[3] &&
                   (op.inputs.size() < 3 || op.inputs[2] < 0 || Count(s(2)) == os[3]) &&
                   op.strideW > 0 && op.strideH > 0;
        case TfliteOp::kDepthwiseConv2d:  // filter [1][KH][KW][C * multiplier]
            return image && op.inputs.size() >= 2 && s(1).size() == 4 && s(1)[3] == os[3] &&
                   op.depthMultiplier > 0 && s(0)[3] * op.depthMultiplier == os[3] &&
                   (op.inputs.size() < 3 || op.inputs[2] < 0 || Count(s(2)) == os[3]) &&
                   op.strideW > 0 && op.strideH > 0;
        case TfliteOp::kMaxPool2d:
            return image && s(0)[3] == os[3] && op.strideW > 0 && op.strideH > 0;
        case TfliteOp::kPad: {
            const std::vector<int>& p = t.at(op.inputs.at(1)).ints;
            if (!image || p.size() != 8) return false;
            for (int i = 0; i < 4; ++i)
                if (p[2 * i] < 0 || p[2 * i + 1] < 0 || s(0)[i] + p[2 * i] + p[2 * i + 1] != os[i])
                    return false;
            return true;
        }
        case TfliteOp::kResizeBilinear: {  // the new size as a constant [height, width]
            const std::vector<int>& size = t.at(op.inputs.at(1)).ints;
            return image && size.size() == 2 && size[0] == os[1] && size[1] == os[2] &&
                   s(0)[3] == os[3] && s(0)[1] > 0 && s(0)[2] > 0;
        }
        default:
            return true;
    }
}

}  // namespace

std::vector<int> TfliteModel::InputShape() const { return tensors_.at(inputs_.at(0)).shape; }

bool TfliteModel::Run(const std::vector<float>& input,
                      std::map<std::string, std::vector<float>>& outputs,
                      std::string& error) const {
    // A damaged model names tensors that are not there or asks for more
    // memory than there is: an error, never more.
    try {
        return RunChecked(input, outputs, error);
    } catch (const std::exception& e) {
        error = std::string("the model does not run: ") + e.what();
        return false;
    }
}

bool TfliteModel::RunChecked(const std::vector<float>& input,
                             std::map<std::string, std::vector<float>>& outputs,
                             std::string& error) const {
    std::vector<Values> v(tensors_.size());
    auto shape = [&](int t) -> const std::vector<int>& { return tensors_.at(t).shape; };
    auto value = [&](int t) -> const Values& {
        return tensors_.at(t).hasData ? tensors_[t].constant : v.at(t);
    };
    if (inputs_.size() != 1 || static_cast<int>(input.size()) != Count(InputShape())) {
        error = "input of the wrong size";
        return false;
    }
    v[inputs_[0]] = input;
    // The last operation that reads each tensor: its values are dropped
    // after it, so that a run holds a few layers at a time, not all.
    std::vector<std::size_t> lastUse(tensors_.size(), 0);
    for (std::size_t i = 0; i < ops_.size(); ++i)
        for (int in : ops_[i].inputs)
            if (in >= 0 && static_cast<std::size_t>(in) < lastUse.size()) lastUse[in] = i;
    for (int o : outputs_)
        if (o >= 0 && static_cast<std::size_t>(o) < lastUse.size()) lastUse[o] = ops_.size();
    for (std::size_t index = 0; index < ops_.size(); ++index) {
        const Op& op = ops_[index];
        if (op.outputs.empty() || op.inputs.empty()) continue;
        const int out = op.outputs[0];
        const std::vector<int>& os = shape(out);
        // Every input holds what its shape says, and the shapes fit the
        // operator, before any loop indexes by them.
        for (int in : op.inputs)
            if (in >= 0 && value(in).size() != static_cast<std::size_t>(Count(shape(in))) &&
                tensors_.at(in).type != static_cast<int>(TfliteTensorType::kInt32)) {
                error = "operator " + std::to_string(op.code) + " on an incomplete tensor";
                return false;
            }
        if (!ShapesFit(op, tensors_)) {
            error = "operator " + std::to_string(op.code) + " on shapes that do not fit";
            return false;
        }
        switch (static_cast<TfliteOp>(op.code)) {
            case TfliteOp::kDequantize:
            case TfliteOp::kReshape:
                v[out] = value(op.inputs[0]);
                break;
            case TfliteOp::kConv2d:
                Conv(value(op.inputs[0]), shape(op.inputs[0]), value(op.inputs[1]),
                     shape(op.inputs[1]),
                     op.inputs.size() > 2 && op.inputs[2] >= 0 ? value(op.inputs[2]) : Values(),
                     v[out], os, op);
                break;
            case TfliteOp::kDepthwiseConv2d:
                Depthwise(
                    value(op.inputs[0]), shape(op.inputs[0]), value(op.inputs[1]),
                    shape(op.inputs[1]),
                    op.inputs.size() > 2 && op.inputs[2] >= 0 ? value(op.inputs[2]) : Values(),
                    v[out], os, op);
                break;
            case TfliteOp::kAdd: {
                const Values& a = value(op.inputs[0]);
                const Values& b = value(op.inputs[1]);
                if (a.size() != b.size()) {
                    error = "ADD of unequal shapes";
                    return false;
                }
                v[out].resize(a.size());
                for (std::size_t i = 0; i < a.size(); ++i)
                    v[out][i] = Activate(a[i] + b[i], op.activation);
                break;
            }
            case TfliteOp::kRelu: {
                const Values& a = value(op.inputs[0]);
                v[out].resize(a.size());
                for (std::size_t i = 0; i < a.size(); ++i) v[out][i] = a[i] > 0 ? a[i] : 0;
                break;
            }
            case TfliteOp::kMaxPool2d:
                MaxPool(value(op.inputs[0]), shape(op.inputs[0]), v[out], os, op);
                break;
            case TfliteOp::kPad:
                Pad(value(op.inputs[0]), shape(op.inputs[0]), tensors_.at(op.inputs[1]).ints,
                    v[out], os);
                break;
            case TfliteOp::kResizeBilinear:
                ResizeBilinear(value(op.inputs[0]), shape(op.inputs[0]), v[out], os, op);
                break;
            case TfliteOp::kConcatenation: {
                // Along `axis`: blocks of the inputs' inner sizes, interleaved.
                const int axis = op.axis < 0 ? static_cast<int>(os.size()) + op.axis : op.axis;
                long outer = 1;
                for (int d = 0; d < axis; ++d) outer *= os[d];
                v[out].clear();
                for (long o = 0; o < outer; ++o)
                    for (int in : op.inputs) {
                        const Values& a = value(in);
                        const long inner = static_cast<long>(a.size()) / outer;
                        v[out].insert(v[out].end(), a.begin() + o * inner,
                                      a.begin() + (o + 1) * inner);
                    }
                break;
            }
            default:
                error = "unsupported operator " + std::to_string(op.code);
                return false;
        }
        if (static_cast<int>(v[out].size()) != Count(os)) {
            error = "operator " + std::to_string(op.code) + " gave the wrong size";
            return false;
        }
        for (int in : op.inputs)
            if (in >= 0 && lastUse.at(in) == index) Values().swap(v.at(in));
    }
    for (int o : outputs_) outputs[tensors_.at(o).name] = v.at(o);
    return true;
}

}  // namespace face
