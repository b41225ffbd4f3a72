#include "FaceLandmarks.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <opencv2/imgproc.hpp>

namespace face {

namespace {

constexpr int kValues = 16;  // box (4) and six points (12) per anchor
// Faces that overlap a more confident one by more than this share of their
// union are the same face (MediaPipe's suppression threshold).
constexpr float kSameFaceOverlap = 0.3f;

struct AnchorLayer {
    int grid, perCell;
};

// The network's anchors: perCell anchors at the centre of each cell of each
// layer's grid, in 0..1, in the order of the network's outputs.
std::vector<cv::Point2f> MakeAnchors(const std::vector<AnchorLayer>& layers) {
    std::vector<cv::Point2f> anchors;
    for (const auto& layer : layers)
        for (int y = 0; y < layer.grid; ++y)
            for (int x = 0; x < layer.grid; ++x)
                for (int k = 0; k < layer.perCell; ++k)
                    anchors.emplace_back((x + 0.5f) / layer.grid, (y + 0.5f) / layer.grid);
    return anchors;
}

// The outputs of the two models have different names: the boxes are the
// output with kValues values per anchor, the scores the one with one.
bool PickOutputs(std::map<std::string, std::vector<float>>& outputs, std::size_t anchors,
                 const std::vector<float>*& boxes, const std::vector<float>*& scores) {
    boxes = scores = nullptr;
    for (const auto& [name, values] : outputs) {
        if (values.size() == anchors * kValues) boxes = &values;
        if (values.size() == anchors) scores = &values;
    }
    return boxes != nullptr && scores != nullptr;
}

float Sigmoid(float v) { return 1.f / (1.f + std::exp(-std::clamp(v, -100.f, 100.f))); }

float Overlap(const cv::Rect2f& a, const cv::Rect2f& b) {
    const float both = (a & b).area();
    const float either = a.area() + b.area() - both;
    return either > 0 ? both / either : 0.f;
}

}  // namespace

bool LandmarkDetector::Load(const std::string& path, Range range, std::string& error) {
    Release();
    if (!model_.Load(path, error)) return false;
    if (range == Range::kShort) {
        // Its four output layers of strides 8, 16, 16, 16, two anchors each:
        // a 16x16 grid twice, an 8x8 grid six times.
        input_ = 128;
        anchors_ = MakeAnchors({{16, 2}, {8, 6}});
        minScore_ = kMinLandmarkScore;
    } else {
        // One output layer of stride 4, one anchor a cell: a 48x48 grid.
        input_ = 192;
        anchors_ = MakeAnchors({{48, 1}});
        minScore_ = kMinFullRangeScore;
    }
    const std::vector<int> input = model_.InputShape();
    if (input != std::vector<int>{1, input_, input_, 3}) {
        error = path + ": not a " + std::to_string(input_) + "x" + std::to_string(input_) +
                " colour input";
        Release();
        return false;
    }
    // One run on a grey picture: a model with an operation the reader does
    // not run, or outputs of another shape, is refused now rather than at
    // every comparison.
    std::map<std::string, std::vector<float>> outputs;
    const std::vector<float>*boxes, *scores;
    if (!model_.Run(std::vector<float>(static_cast<std::size_t>(input_) * input_ * 3, 0.f), outputs,
                    error) ||
        !PickOutputs(outputs, anchors_.size(), boxes, scores)) {
        error = path + ": " + (error.empty() ? "outputs of another shape" : error);
        Release();
        return false;
    }
    loaded_ = true;
    return true;
}

void LandmarkDetector::Release() {
    model_ = TfliteModel();
    anchors_.clear();
    loaded_ = false;
}

bool LandmarkDetector::Find(const cv::Mat& bgr, Landmarks& found) const {
    const std::vector<Landmarks> faces = Detect(bgr, false);
    if (faces.empty()) return false;
    found = faces.front();
    return true;
}

std::vector<Landmarks> LandmarkDetector::FindAll(const cv::Mat& bgr) const {
    return Detect(bgr, true);
}

std::vector<Landmarks> LandmarkDetector::Detect(const cv::Mat& bgr, bool all) const {
    if (!loaded_ || bgr.empty() || bgr.type() != CV_8UC3) return {};
    // The picture, centred on a black square, brought to the input's size.
    const int side = std::max(bgr.cols, bgr.rows);
    const cv::Point2f offset((side - bgr.cols) / 2.f, (side - bgr.rows) / 2.f);
    cv::Mat square(side, side, CV_8UC3, cv::Scalar::all(0));
    bgr.copyTo(square(cv::Rect(cvRound(offset.x), cvRound(offset.y), bgr.cols, bgr.rows)));
    cv::Mat small;
    cv::resize(square, small, cv::Size(input_, input_), 0, 0,
               side > input_ ? cv::INTER_AREA : cv::INTER_LINEAR);
    std::vector<float> input(static_cast<std::size_t>(input_) * input_ * 3);
    for (int y = 0; y < input_; ++y) {
        const cv::Vec3b* row = small.ptr<cv::Vec3b>(y);
        for (int x = 0; x < input_; ++x)
            for (int c = 0; c < 3; ++c)  // RGB, -1..1
                input[(static_cast<std::size_t>(y) * input_ + x) * 3 + c] =
                    row[x][2 - c] / 127.5f - 1.f;
    }
    std::map<std::string, std::vector<float>> outputs;
    std::string error;
    const std::vector<float>*boxes, *scores;
    if (!model_.Run(input, outputs, error) || !PickOutputs(outputs, anchors_.size(), boxes, scores))
        return {};
    // The anchors that score, most confident first.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < anchors_.size(); ++i)
        if (Sigmoid((*scores)[i]) >= minScore_) order.push_back(i);
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return (*scores)[a] > (*scores)[b]; });
    if (!all && order.size() > 1) order.resize(1);
    // Offsets from the anchor, in input pixels; back to the picture's.
    const float scale = static_cast<float>(side) / input_;
    std::vector<Landmarks> faces;
    for (std::size_t i : order) {
        const float* v = &(*boxes)[i * kValues];
        const cv::Point2f anchor = anchors_[i] * static_cast<float>(input_);
        auto point = [&](int k) {
            return cv::Point2f(anchor.x + v[k], anchor.y + v[k + 1]) * scale - offset;
        };
        Landmarks face;
        const cv::Point2f centre = point(0);
        const cv::Size2f size(v[2] * scale, v[3] * scale);
        face.score = Sigmoid((*scores)[i]);
        face.box = cv::Rect2f(centre.x - size.width / 2, centre.y - size.height / 2, size.width,
                              size.height);
        face.eyes[0] = point(4);
        face.eyes[1] = point(6);
        face.nose = point(8);
        face.mouth = point(10);
        const bool seen = std::any_of(faces.begin(), faces.end(), [&](const Landmarks& kept) {
            return Overlap(kept.box, face.box) > kSameFaceOverlap;
        });
        if (!seen) faces.push_back(face);
    }
    return faces;
}

}  // namespace face
