#include "TfliteModel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace face {
namespace {

constexpr int kLargestDimension = 1 << 16;
constexpr long kLargestTensorValues = 1 << 22;

// FlatBuffers, as much as a TensorFlow Lite model needs: tables with a
// vtable, vectors, strings; every read checked against the buffer.
class Buffer {
  public:
    explicit Buffer(const std::string& bytes) : b_(bytes) {}
    template <typename T>
    T Read(std::size_t at) const {
        if (at + sizeof(T) > b_.size() || at + sizeof(T) < at)
            throw std::runtime_error("truncated model");
        T v;
        std::memcpy(&v, b_.data() + at, sizeof(T));
        return v;
    }
    std::size_t Root() const { return Read<std::uint32_t>(0); }
    // The field's position in the table, or 0 when absent.
    std::size_t Field(std::size_t table, int index) const {
        const std::size_t vtable = table - static_cast<std::size_t>(Read<std::int32_t>(table));
        const std::uint16_t vsize = Read<std::uint16_t>(vtable);
        const std::size_t slot = 4 + 2 * static_cast<std::size_t>(index);
        if (slot + 2 > vsize) return 0;
        const std::uint16_t off = Read<std::uint16_t>(vtable + slot);
        return off == 0 ? 0 : table + off;
    }
    template <typename T>
    T Scalar(std::size_t table, int index, T fallback) const {
        const std::size_t at = Field(table, index);
        return at == 0 ? fallback : Read<T>(at);
    }
    std::size_t Ref(std::size_t at) const { return at + Read<std::uint32_t>(at); }
    // A table or vector field's target, or 0.
    std::size_t Child(std::size_t table, int index) const {
        const std::size_t at = Field(table, index);
        return at == 0 ? 0 : Ref(at);
    }
    std::uint32_t Length(std::size_t vec) const { return vec == 0 ? 0 : Read<std::uint32_t>(vec); }
    std::size_t Table(std::size_t vec, std::uint32_t i) const {
        return Ref(vec + 4 + 4 * std::size_t(i));
    }
    template <typename T>
    std::vector<T> Vector(std::size_t vec) const {
        const std::size_t n = Length(vec);
        if (vec != 0 && (vec + 4 > b_.size() || n > (b_.size() - vec - 4) / sizeof(T)))
            throw std::runtime_error("truncated model");
        std::vector<T> out(n);
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = Read<T>(vec + 4 + sizeof(T) * i);
        return out;
    }
    std::string String(std::size_t s) const {
        if (s == 0) return {};
        const std::uint32_t n = Length(s);
        if (s + 4 + n > b_.size()) throw std::runtime_error("truncated model");
        return b_.substr(s + 4, n);
    }
    const std::string& Bytes() const { return b_; }

  private:
    const std::string& b_;
};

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
        Buffer b(bytes);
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
                    if (tensor.type == 0) {
                        tensor.constant.resize(n / 4);
                        std::memcpy(tensor.constant.data(), p, n / 4 * 4);
                    } else if (tensor.type == 1) {
                        tensor.constant.resize(n / 2);
                        for (std::size_t k = 0; k < n / 2; ++k) {
                            std::uint16_t h;
                            std::memcpy(&h, p + 2 * k, 2);
                            tensor.constant[k] = Half(h);
                        }
                    } else if (tensor.type == 2) {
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
                switch (op.code) {
                    case 3:  // CONV_2D
                        op.padding = b.Scalar<std::int8_t>(opt, 0, 0);
                        op.strideW = b.Scalar<std::int32_t>(opt, 1, 1);
                        op.strideH = b.Scalar<std::int32_t>(opt, 2, 1);
                        op.activation = b.Scalar<std::int8_t>(opt, 3, 0);
                        break;
                    case 4:  // DEPTHWISE_CONV_2D
                        op.padding = b.Scalar<std::int8_t>(opt, 0, 0);
                        op.strideW = b.Scalar<std::int32_t>(opt, 1, 1);
                        op.strideH = b.Scalar<std::int32_t>(opt, 2, 1);
                        op.depthMultiplier = b.Scalar<std::int32_t>(opt, 3, 1);
                        op.activation = b.Scalar<std::int8_t>(opt, 4, 0);
                        break;
                    case 17:  // MAX_POOL_2D
                        op.padding = b.Scalar<std::int8_t>(opt, 0, 0);
                        op.strideW = b.Scalar<std::int32_t>(opt, 1, 1);
                        op.strideH = b.Scalar<std::int32_t>(opt, 2, 1);
                        op.filterW = b.Scalar<std::int32_t>(opt, 3, 1);
                        op.filterH = b.Scalar<std::int32_t>(opt, 4, 1);
                        op.activation = b.Scalar<std::int8_t>(opt, 5, 0);
                        break;
                    case 0:  // ADD
                        op.activation = b.Scalar<std::int8_t>(opt, 0, 0);
                        break;
                    case 2:  // CONCATENATION
                        op.axis = b.Scalar<std::int32_t>(opt, 0, 0);
                        op.activation = b.Scalar<std::int8_t>(opt, 1, 0);
                        break;
                    case 23:  // RESIZE_BILINEAR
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

}  // namespace face

namespace face {
namespace {

using Values = std::vector<float>;

int Count(const std::vector<int>& shape) {
    long n = 1;
    for (int d : shape) n *= d;
    return static_cast<int>(n);
}

float Activate(float v, int activation) {
    if (activation == 1) return v > 0 ? v : 0;                    // RELU
    if (activation == 3) return std::min(std::max(v, 0.f), 6.f);  // RELU6
    return v;
}

// Padding before the first row or column for TensorFlow's SAME.
int PadBefore(int in, int out, int kernel, int stride, int padding) {
    if (padding != 0) return 0;  // VALID
    return std::max((out - 1) * stride + kernel - in, 0) / 2;
}

void Conv(const Values& x, const std::vector<int>& xs, const Values& w, const std::vector<int>& ws,
          const Values& bias, Values& y, const std::vector<int>& ys, const TfliteModel::Op& op) {
    const int H = xs[1], W = xs[2], C = xs[3], O = ws[0], KH = ws[1], KW = ws[2];
    const int OH = ys[1], OW = ys[2];
    const int pt = PadBefore(H, OH, KH, op.strideH, op.padding);
    const int pl = PadBefore(W, OW, KW, op.strideW, op.padding);
    // The filter as [KH][KW][C][O], so that the innermost loop runs over
    // the outputs, contiguous in both (which the compiler vectorizes).
    std::vector<float> filter(w.size());
    for (int o = 0; o < O; ++o)
        for (int k = 0; k < KH * KW; ++k)
            for (int c = 0; c < C; ++c)
                filter[(static_cast<std::size_t>(k) * C + c) * O + o] =
                    w[(static_cast<std::size_t>(o) * KH * KW + k) * C + c];
    y.assign(static_cast<std::size_t>(OH) * OW * O, 0.f);
    for (int oy = 0; oy < OH; ++oy)
        for (int ox = 0; ox < OW; ++ox) {
            float* out = &y[(static_cast<std::size_t>(oy) * OW + ox) * O];
            for (int o = 0; o < O; ++o) out[o] = bias.empty() ? 0.f : bias[o];
            for (int ky = 0; ky < KH; ++ky) {
                const int iy = oy * op.strideH - pt + ky;
                if (iy < 0 || iy >= H) continue;
                for (int kx = 0; kx < KW; ++kx) {
                    const int ix = ox * op.strideW - pl + kx;
                    if (ix < 0 || ix >= W) continue;
                    const float* in = &x[(static_cast<std::size_t>(iy) * W + ix) * C];
                    const float* f = &filter[static_cast<std::size_t>(ky * KW + kx) * C * O];
                    for (int c = 0; c < C; ++c) {
                        const float v = in[c];
                        const float* fc = f + static_cast<std::size_t>(c) * O;
                        for (int o = 0; o < O; ++o) out[o] += v * fc[o];
                    }
                }
            }
            for (int o = 0; o < O; ++o) out[o] = Activate(out[o], op.activation);
        }
}

void Depthwise(const Values& x, const std::vector<int>& xs, const Values& w,
               const std::vector<int>& ws, const Values& bias, Values& y,
               const std::vector<int>& ys, const TfliteModel::Op& op) {
    const int H = xs[1], W = xs[2], C = xs[3], KH = ws[1], KW = ws[2], O = ws[3];
    const int M = op.depthMultiplier, OH = ys[1], OW = ys[2];
    const int pt = PadBefore(H, OH, KH, op.strideH, op.padding);
    const int pl = PadBefore(W, OW, KW, op.strideW, op.padding);
    y.assign(static_cast<std::size_t>(OH) * OW * O, 0.f);
    for (int oy = 0; oy < OH; ++oy)
        for (int ox = 0; ox < OW; ++ox) {
            float* out = &y[(static_cast<std::size_t>(oy) * OW + ox) * O];
            for (int o = 0; o < O; ++o) out[o] = bias.empty() ? 0.f : bias[o];
            for (int ky = 0; ky < KH; ++ky) {
                const int iy = oy * op.strideH - pt + ky;
                if (iy < 0 || iy >= H) continue;
                for (int kx = 0; kx < KW; ++kx) {
                    const int ix = ox * op.strideW - pl + kx;
                    if (ix < 0 || ix >= W) continue;
                    const float* in = &x[(static_cast<std::size_t>(iy) * W + ix) * C];
                    const float* f = &w[(static_cast<std::size_t>(ky) * KW + kx) * O];
                    if (M == 1)
                        for (int o = 0; o < O; ++o) out[o] += in[o] * f[o];
                    else
                        for (int o = 0; o < O; ++o) out[o] += in[o / M] * f[o];
                }
            }
            for (int o = 0; o < O; ++o) out[o] = Activate(out[o], op.activation);
        }
}

void MaxPool(const Values& x, const std::vector<int>& xs, Values& y, const std::vector<int>& ys,
             const TfliteModel::Op& op) {
    const int H = xs[1], W = xs[2], C = xs[3], OH = ys[1], OW = ys[2];
    const int pt = PadBefore(H, OH, op.filterH, op.strideH, op.padding);
    const int pl = PadBefore(W, OW, op.filterW, op.strideW, op.padding);
    y.assign(static_cast<std::size_t>(OH) * OW * C, -INFINITY);
    for (int oy = 0; oy < OH; ++oy)
        for (int ox = 0; ox < OW; ++ox) {
            float* out = &y[(static_cast<std::size_t>(oy) * OW + ox) * C];
            for (int ky = 0; ky < op.filterH; ++ky) {
                const int iy = oy * op.strideH - pt + ky;
                if (iy < 0 || iy >= H) continue;
                for (int kx = 0; kx < op.filterW; ++kx) {
                    const int ix = ox * op.strideW - pl + kx;
                    if (ix < 0 || ix >= W) continue;
                    const float* in = &x[(static_cast<std::size_t>(iy) * W + ix) * C];
                    for (int c = 0; c < C; ++c) out[c] = std::max(out[c], in[c]);
                }
            }
        }
}

void Pad(const Values& x, const std::vector<int>& xs, const std::vector<int>& pads, Values& y,
         const std::vector<int>& ys) {
    y.assign(static_cast<std::size_t>(Count(ys)), 0.f);
    const int H = xs[1], W = xs[2], C = xs[3], OW = ys[2], OC = ys[3];
    const int top = pads[2], left = pads[4], front = pads[6];
    for (int yy = 0; yy < H; ++yy)
        for (int xx = 0; xx < W; ++xx)
            std::copy_n(&x[(static_cast<std::size_t>(yy) * W + xx) * C], C,
                        &y[(static_cast<std::size_t>(yy + top) * OW + xx + left) * OC + front]);
}

// Where output row or column `out` samples its input, as TensorFlow Lite's
// bilinear resize does: the two neighbours and the weight of the second.
struct Sample {
    int low, high;
    float weight;
};

Sample SampleAt(int out, int inSize, int outSize, const TfliteModel::Op& op) {
    const float scale = op.alignCorners && outSize > 1
                            ? static_cast<float>(inSize - 1) / (outSize - 1)
                            : static_cast<float>(inSize) / outSize;
    const float at = op.halfPixelCenters ? (out + 0.5f) * scale - 0.5f : out * scale;
    const int low = std::clamp(static_cast<int>(std::floor(at)), 0, inSize - 1);
    const int high = std::clamp(static_cast<int>(std::ceil(at)), 0, inSize - 1);
    return {low, high, at - low};
}

}  // namespace

void ResizeBilinear(const Values& x, const std::vector<int>& xs, Values& y,
                    const std::vector<int>& ys, const TfliteModel::Op& op) {
    const int H = xs[1], W = xs[2], C = xs[3], OH = ys[1], OW = ys[2];
    y.assign(static_cast<std::size_t>(OH) * OW * C, 0.f);
    for (int oy = 0; oy < OH; ++oy) {
        const Sample sy = SampleAt(oy, H, OH, op);
        for (int ox = 0; ox < OW; ++ox) {
            const Sample sx = SampleAt(ox, W, OW, op);
            auto in = [&](int iy, int ix) {
                return &x[(static_cast<std::size_t>(iy) * W + ix) * C];
            };
            const float *a = in(sy.low, sx.low), *b = in(sy.low, sx.high), *c = in(sy.high, sx.low),
                        *d = in(sy.high, sx.high);
            float* out = &y[(static_cast<std::size_t>(oy) * OW + ox) * C];
            for (int k = 0; k < C; ++k)
                out[k] = a[k] * (1 - sy.weight) * (1 - sx.weight) +
                         b[k] * (1 - sy.weight) * sx.weight + c[k] * sy.weight * (1 - sx.weight) +
                         d[k] * sy.weight * sx.weight;
        }
    }
}

namespace {

// Whether the shapes of an operator's tensors are what its loops assume.
bool ShapesFit(const TfliteModel::Op& op, const std::vector<TfliteModel::Tensor>& t) {
    auto s = [&](std::size_t i) -> const std::vector<int>& { return t.at(op.inputs.at(i)).shape; };
    const std::vector<int>& os = t.at(op.outputs[0]).shape;
    const bool image = s(0).size() == 4 && os.size() == 4 && s(0)[0] == 1 && os[0] == 1;
    switch (op.code) {
        case 3:  // filter [O][KH][KW][C], bias [O]
            return image && op.inputs.size() >= 2 && s(1).size() == 4 && s(1)[3] == s(0)[3] &&
                   s(1)[0] == os[3] &&
                   (op.inputs.size() < 3 || op.inputs[2] < 0 || Count(s(2)) == os[3]) &&
                   op.strideW > 0 && op.strideH > 0;
        case 4:  // filter [1][KH][KW][C * multiplier]
            return image && op.inputs.size() >= 2 && s(1).size() == 4 && s(1)[3] == os[3] &&
                   op.depthMultiplier > 0 && s(0)[3] * op.depthMultiplier == os[3] &&
                   (op.inputs.size() < 3 || op.inputs[2] < 0 || Count(s(2)) == os[3]) &&
                   op.strideW > 0 && op.strideH > 0;
        case 17:
            return image && s(0)[3] == os[3] && op.strideW > 0 && op.strideH > 0;
        case 34: {
            const std::vector<int>& p = t.at(op.inputs.at(1)).ints;
            if (!image || p.size() != 8) return false;
            for (int i = 0; i < 4; ++i)
                if (p[2 * i] < 0 || p[2 * i + 1] < 0 || s(0)[i] + p[2 * i] + p[2 * i + 1] != os[i])
                    return false;
            return true;
        }
        case 23: {  // the new size as a constant [height, width]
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
                tensors_.at(in).type != 2) {
                error = "operator " + std::to_string(op.code) + " on an incomplete tensor";
                return false;
            }
        if (!ShapesFit(op, tensors_)) {
            error = "operator " + std::to_string(op.code) + " on shapes that do not fit";
            return false;
        }
        switch (op.code) {
            case 6:   // DEQUANTIZE
            case 22:  // RESHAPE
                v[out] = value(op.inputs[0]);
                break;
            case 3:
                Conv(value(op.inputs[0]), shape(op.inputs[0]), value(op.inputs[1]),
                     shape(op.inputs[1]),
                     op.inputs.size() > 2 && op.inputs[2] >= 0 ? value(op.inputs[2]) : Values(),
                     v[out], os, op);
                break;
            case 4:
                Depthwise(
                    value(op.inputs[0]), shape(op.inputs[0]), value(op.inputs[1]),
                    shape(op.inputs[1]),
                    op.inputs.size() > 2 && op.inputs[2] >= 0 ? value(op.inputs[2]) : Values(),
                    v[out], os, op);
                break;
            case 0: {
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
            case 19: {
                const Values& a = value(op.inputs[0]);
                v[out].resize(a.size());
                for (std::size_t i = 0; i < a.size(); ++i) v[out][i] = a[i] > 0 ? a[i] : 0;
                break;
            }
            case 17:
                MaxPool(value(op.inputs[0]), shape(op.inputs[0]), v[out], os, op);
                break;
            case 34:
                Pad(value(op.inputs[0]), shape(op.inputs[0]), tensors_.at(op.inputs[1]).ints,
                    v[out], os);
                break;
            case 23:
                ResizeBilinear(value(op.inputs[0]), shape(op.inputs[0]), v[out], os, op);
                break;
            case 2: {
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
