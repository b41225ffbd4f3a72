#include "TfliteOperators.h"

#include <algorithm>
#include <cmath>

#include "TfliteSchema.h"

namespace face {

int Count(const std::vector<int>& shape) {
    long n = 1;
    for (int d : shape) n *= d;
    return static_cast<int>(n);
}

float Activate(float v, int activation) {
    switch (static_cast<TfliteActivation>(activation)) {
        case TfliteActivation::kRelu:
            return v > 0 ? v : 0;
        case TfliteActivation::kRelu6:
            return std::min(std::max(v, 0.f), 6.f);
        default:
            return v;
    }
}

namespace {

// Padding before the first row or column for TensorFlow's SAME.
int PadBefore(int in, int out, int kernel, int stride, int padding) {
    if (static_cast<TflitePadding>(padding) != TflitePadding::kSame) return 0;
    return std::max((out - 1) * stride + kernel - in, 0) / 2;
}

}  // namespace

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

namespace {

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

}  // namespace face
