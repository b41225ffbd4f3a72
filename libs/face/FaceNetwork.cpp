#include "FaceNetwork.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "FaceLog.h"
#include "WeightManifest.h"
#include "torvane/common/Printf.h"

namespace face {

namespace {

// The mean colour the network was trained with, subtracted before scaling
// to 0..1, in R, G, B order.
const cv::Scalar kMeanRgb(122.782, 117.001, 104.298);

// Builds the graph one layer at a time; each call adds a layer after the
// given ones and returns its id. With `checkOnly`, it only checks that the
// manifest has every tensor the graph needs, of the right shape, and adds
// nothing.
class GraphBuilder {
  public:
    GraphBuilder(cv::dnn::Net& net, const WeightManifest& weights, bool checkOnly)
        : net_(net), weights_(weights), checkOnly_(checkOnly) {}

    // A convolution with its bias and the scale layer after it folded in
    // (w * s, b * s + t), optionally followed by ReLU. `same` pads by half
    // the kernel (stride 1), otherwise no padding.
    int Conv(int input, const std::string& name, int kernel, int in, int out, int stride, bool same,
             bool relu) {
        const Tensor& filters = weights_.Get(name + "/conv/filters", {kernel, kernel, in, out});
        const Tensor& bias = weights_.Get(name + "/conv/bias", {out});
        const Tensor& scale = weights_.Get(name + "/scale/weights", {out});
        const Tensor& shift = weights_.Get(name + "/scale/biases", {out});
        if (checkOnly_) return 0;

        // TensorFlow's [kh][kw][in][out] to OpenCV's [out][in][kh][kw].
        const int dims[] = {out, in, kernel, kernel};
        cv::Mat w(4, dims, CV_32F);
        cv::Mat b(1, out, CV_32F);
        const float* f = filters.values.ptr<float>();
        float* wo = w.ptr<float>();
        for (int o = 0; o < out; ++o) {
            const float s = scale.values.at<float>(o);
            for (int i = 0; i < in; ++i)
                for (int y = 0; y < kernel; ++y)
                    for (int x = 0; x < kernel; ++x)
                        wo[((o * in + i) * kernel + y) * kernel + x] =
                            f[((y * kernel + x) * in + i) * out + o] * s;
            b.at<float>(o) = bias.values.at<float>(o) * s + shift.values.at<float>(o);
        }
        cv::dnn::LayerParams p;
        p.name = name;
        p.type = "Convolution";
        p.set("kernel_size", kernel);
        p.set("stride", stride);
        p.set("pad", same ? kernel / 2 : 0);
        p.set("num_output", out);
        p.set("bias_term", true);
        p.blobs = {w, b};
        int id = Add(p, {input});
        if (relu) id = Relu(id, name + "/relu");
        return id;
    }

    int Relu(int input, const std::string& name) {
        cv::dnn::LayerParams p;
        p.name = name;
        p.type = "ReLU";
        return Add(p, {input});
    }

    int Pool(int input, const std::string& name, const char* kind, int kernel, int stride) {
        cv::dnn::LayerParams p;
        p.name = name;
        p.type = "Pooling";
        p.set("pool", kind);
        p.set("kernel_size", kernel);
        p.set("stride", stride);
        p.set("ceil_mode", false);  // TensorFlow's 'valid': whole windows only
        return Add(p, {input});
    }

    // Zeros after the existing channels, rows and columns.
    int PadAfter(int input, const std::string& name, int channels, int rows, int cols) {
        cv::dnn::LayerParams p;
        p.name = name;
        p.type = "Padding";
        const int paddings[] = {0, 0, 0, channels, 0, rows, 0, cols};
        p.set("paddings", cv::dnn::DictValue::arrayInt(paddings, 8));
        p.set("value", 0.f);
        return Add(p, {input});
    }

    int Sum(int a, int b, const std::string& name) {
        cv::dnn::LayerParams p;
        p.name = name;
        p.type = "Eltwise";
        p.set("operation", "sum");
        return Add(p, {a, b});
    }

    int GlobalAverage(int input, const std::string& name) {
        cv::dnn::LayerParams p;
        p.name = name;
        p.type = "Pooling";
        p.set("pool", "ave");
        p.set("global_pooling", true);
        return Add(p, {input});
    }

    int FullyConnected(int input, const std::string& name, int in, int out) {
        const Tensor& fc = weights_.Get(name, {in, out});
        if (checkOnly_) return 0;
        cv::Mat w = fc.values.reshape(1, in).t();  // [in][out] to [out][in]
        cv::dnn::LayerParams p;
        p.name = name;
        p.type = "InnerProduct";
        p.set("num_output", out);
        p.set("bias_term", false);
        p.blobs = {w.clone()};
        return Add(p, {input});
    }

  private:
    int Add(cv::dnn::LayerParams& p, const std::vector<int>& inputs) {
        if (checkOnly_) return 0;
        const int id = net_.addLayer(p.name, p.type, p);
        for (std::size_t i = 0; i < inputs.size(); ++i)
            net_.connect(inputs[i], 0, id, static_cast<int>(i));
        return id;
    }

    cv::dnn::Net& net_;
    const WeightManifest& weights_;
    const bool checkOnly_;
};

// Where the graph is while it is built: the last layer, its channels and its
// side in pixels.
struct Flow {
    int id;
    int channels;
    int side;
};

// Two 3x3 convolutions with the input added back.
Flow Residual(GraphBuilder& g, const Flow& x, const std::string& name) {
    int out = g.Conv(x.id, name + "/conv1", 3, x.channels, x.channels, 1, true, true);
    out = g.Conv(out, name + "/conv2", 3, x.channels, x.channels, 1, true, false);
    return {g.Relu(g.Sum(out, x.id, name + "/sum"), name + "/relu"), x.channels, x.side};
}

// The same with the first convolution halving the size (no padding) and
// `channels` out; the input, 2x2-averaged and padded with zero channels,
// is added back. Where the convolution's output is a pixel smaller than
// the averaged input, it gets a row and a column of zeros.
Flow ResidualDown(GraphBuilder& g, const Flow& x, const std::string& name, int channels) {
    const int convSide = (x.side - 3) / 2 + 1;
    const int poolSide = x.side / 2;
    int out = g.Conv(x.id, name + "/conv1", 3, x.channels, channels, 2, false, true);
    out = g.Conv(out, name + "/conv2", 3, channels, channels, 1, true, false);
    if (convSide < poolSide)
        out = g.PadAfter(out, name + "/grow", 0, poolSide - convSide, poolSide - convSide);
    int pooled = g.Pool(x.id, name + "/pool", "ave", 2, 2);
    if (channels > x.channels)
        pooled = g.PadAfter(pooled, name + "/widen", channels - x.channels, 0, 0);
    return {g.Relu(g.Sum(out, pooled, name + "/sum"), name + "/relu"), channels, poolSide};
}

}  // namespace

// dlib's ResNet: a 7x7 convolution and a max pool, then residual blocks
// of 32, 64, 128 and 256 channels, an average over the remaining pixels
// and a fully connected layer to 128 values.
void BuildGraph(cv::dnn::Net& net, const WeightManifest& weights, bool checkOnly) {
    GraphBuilder g(net, weights, checkOnly);
    Flow x{0, 3, kChipSize};  // layer 0 is the input
    x = {g.Conv(x.id, "conv32_down", 7, 3, 32, 2, false, true), 32, (kChipSize - 7) / 2 + 1};
    x = {g.Pool(x.id, "pool", "max", 3, 2), 32, (x.side - 3) / 2 + 1};
    x = Residual(g, x, "conv32_1");
    x = Residual(g, x, "conv32_2");
    x = Residual(g, x, "conv32_3");
    x = ResidualDown(g, x, "conv64_down", 64);
    x = Residual(g, x, "conv64_1");
    x = Residual(g, x, "conv64_2");
    x = Residual(g, x, "conv64_3");
    x = ResidualDown(g, x, "conv128_down", 128);
    x = Residual(g, x, "conv128_1");
    x = Residual(g, x, "conv128_2");
    x = ResidualDown(g, x, "conv256_down", 256);
    x = Residual(g, x, "conv256_1");
    x = Residual(g, x, "conv256_2");
    x = ResidualDown(g, x, "conv256_down_out", 256);
    const int average = g.GlobalAverage(x.id, "average");
    g.FullyConnected(average, "fc", 256, kDescriptorSize);
}

bool FaceNetwork::Load(const std::string& manifestPath, std::string& error) {
    Release();
    // Checked now, built at the first comparison: a service that never
    // compares faces does not carry the network's memory.
    WeightManifest weights;
    if (!weights.Load(manifestPath, error, WeightManifest::kShapesOnly)) return false;
    try {
        cv::dnn::Net none;
        BuildGraph(none, weights, true);
    } catch (const std::exception& e) {
        error = manifestPath + ": " + e.what();
        return false;
    }
    manifestPath_ = manifestPath;
    loaded_ = true;
    return true;
}

bool FaceNetwork::Build() {
    if (built_) return true;
    std::string error;
    WeightManifest weights;
    if (!weights.Load(manifestPath_, error)) {
        // The files changed since DYPFaceInit checked them: said once, and
        // every comparison then scores 0 ("could not compare").
        if (!buildFailed_) common::Log(kFaceLog) << "DYPFaceRecognition: " << error;
        buildFailed_ = true;
        return false;
    }
    try {
        cv::dnn::Net net;
        BuildGraph(net, weights, false);
        net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
        net_ = net;
        built_ = true;
    } catch (const std::exception& e) {
        if (!buildFailed_) common::Log(kFaceLog) << "DYPFaceRecognition: " << e.what();
        buildFailed_ = true;
        return false;
    }
    return true;
}

void FaceNetwork::Release() {
    net_ = cv::dnn::Net();
    manifestPath_.clear();
    loaded_ = built_ = buildFailed_ = false;
}

std::vector<float> FaceNetwork::Describe(const cv::Mat& chip) {
    if (!loaded_ || chip.type() != CV_8UC3 || chip.rows != kChipSize || chip.cols != kChipSize ||
        !Build())
        return {};
    const cv::Mat blob = cv::dnn::blobFromImage(chip, 1.0 / 255, cv::Size(), kMeanRgb, true, false);
    net_.setInput(blob);
    const cv::Mat out = net_.forward();
    if (out.total() != static_cast<std::size_t>(kDescriptorSize)) return {};
    const float* values = out.ptr<float>();
    return std::vector<float>(values, values + kDescriptorSize);
}

double DescriptorDistance(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size() || a.empty()) return -1;
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += double(a[i] - b[i]) * (a[i] - b[i]);
    return std::sqrt(sum);
}

}  // namespace face
