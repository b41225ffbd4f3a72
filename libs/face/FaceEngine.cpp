#include "FaceEngine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "Image.h"

namespace face {

namespace {

constexpr char kFaceCascade[] = "haarcascade_frontalface_alt2.xml";
constexpr char kEyeCascade[] = "haarcascade_eye.xml";
constexpr char kEyeGlassesCascade[] = "haarcascade_eye_tree_eyeglasses.xml";

// Pictures are searched at most this large; the face itself is then cut
// from the full picture.
constexpr int kSearchSide = 800;
// Faces are brought to this width to look for the eyes.
constexpr int kEyeSearchWidth = 200;

// The normalized face: eyes level, at fixed places.
constexpr int kFaceWidth = 100;
constexpr int kFaceHeight = 120;
const cv::Point2f kLeftEye(30.f, 42.f);
const cv::Point2f kRightEye(70.f, 42.f);

// Where the eyes sit in the box the face detector reports, as fractions of
// the box; used when the eye detectors find no pair.
const cv::Point2f kBoxLeftEye(0.28f, 0.37f);
const cv::Point2f kBoxRightEye(0.72f, 0.38f);

// The descriptor grid and the uniform pattern table (58 uniform patterns and
// one bin for all others).
constexpr int kGridCols = 7;
constexpr int kGridRows = 8;
constexpr int kBins = 59;

const std::vector<unsigned char>& UniformTable() {
    static const std::vector<unsigned char> table = [] {
        std::vector<unsigned char> t(256, kBins - 1);
        unsigned char next = 0;
        for (int code = 0; code < 256; ++code) {
            int transitions = 0;
            for (int bit = 0; bit < 8; ++bit) {
                int a = (code >> bit) & 1;
                int b = (code >> ((bit + 1) % 8)) & 1;
                transitions += a != b;
            }
            if (transitions <= 2) t[code] = next++;
        }
        return t;
    }();
    return table;
}

cv::Point2f Centre(const cv::Rect& r) {
    return cv::Point2f(r.x + r.width / 2.f, r.y + r.height / 2.f);
}

std::vector<cv::Rect> DetectEyes(Detectors& detectors, const cv::Mat& region, int faceWidth) {
    std::vector<cv::Rect> eyes, more;
    const cv::Size smallest(std::max(8, faceWidth / 10), std::max(8, faceWidth / 10));
    const cv::Size largest(faceWidth / 3, faceWidth / 3);
    detectors.Eyes().detectMultiScale(region, eyes, 1.1, 3, 0, smallest, largest);
    detectors.EyesWithGlasses().detectMultiScale(region, more, 1.1, 3, 0, smallest, largest);
    eyes.insert(eyes.end(), more.begin(), more.end());
    return eyes;
}

// Picks the pair of eye candidates nearest to where eyes belong in the face
// box. Returns false when no pair is near enough.
bool PickEyes(const std::vector<cv::Rect>& candidates, const cv::Rect& box, cv::Point2f& left,
              cv::Point2f& right) {
    const cv::Point2f expectLeft(box.x + kBoxLeftEye.x * box.width,
                                 box.y + kBoxLeftEye.y * box.height);
    const cv::Point2f expectRight(box.x + kBoxRightEye.x * box.width,
                                  box.y + kBoxRightEye.y * box.height);
    const float tolerance = 0.12f * box.width;
    double best = -1;
    for (const cv::Rect& a : candidates) {
        for (const cv::Rect& b : candidates) {
            cv::Point2f l = Centre(a), r = Centre(b);
            if (r.x - l.x < 0.2f * box.width) continue;
            double dl = cv::norm(l - expectLeft), dr = cv::norm(r - expectRight);
            if (dl > tolerance || dr > tolerance) continue;
            if (best < 0 || dl + dr < best) {
                best = dl + dr;
                left = l;
                right = r;
            }
        }
    }
    return best >= 0;
}

// Turns and scales the picture so that the eyes land on kLeftEye and
// kRightEye of a kFaceWidth x kFaceHeight image.
cv::Mat Normalize(const cv::Mat& grey, cv::Point2f left, cv::Point2f right) {
    const cv::Point2f d = right - left;
    const double angle = std::atan2(d.y, d.x);
    const double scale =
        (kRightEye.x - kLeftEye.x) / std::max(1.0, std::hypot(double(d.x), double(d.y)));
    const double c = std::cos(angle) * scale, s = std::sin(angle) * scale;
    // Rotation by -angle with scale, then the eyes' midpoint to its place.
    const cv::Point2f mid = (left + right) * 0.5f;
    const cv::Point2f target = (kLeftEye + kRightEye) * 0.5f;
    cv::Matx23d m(c, s, 0, -s, c, 0);
    m(0, 2) = target.x - (c * mid.x + s * mid.y);
    m(1, 2) = target.y - (-s * mid.x + c * mid.y);
    cv::Mat out;
    cv::warpAffine(grey, out, m, cv::Size(kFaceWidth, kFaceHeight), cv::INTER_AREA,
                   cv::BORDER_REPLICATE);
    return out;
}

}  // namespace

bool Detectors::Load(const std::vector<std::string>& folders) {
    Release();
    for (const std::string& folder : folders) {
        std::string base = folder;
        if (!base.empty() && base.back() != '/') base += '/';
        if (access((base + kFaceCascade).c_str(), R_OK) != 0) continue;
        try {
            if (face_.load(base + kFaceCascade) && eyes_.load(base + kEyeCascade) &&
                eyesGlasses_.load(base + kEyeGlassesCascade)) {
                loaded_ = true;
                return true;
            }
        } catch (const cv::Exception&) {
            // A damaged file: try the next folder.
        }
        Release();
    }
    return false;
}

void Detectors::Release() {
    face_ = cv::CascadeClassifier();
    eyes_ = cv::CascadeClassifier();
    eyesGlasses_ = cv::CascadeClassifier();
    loaded_ = false;
}

cv::Mat ReadGrey(const std::string& path) {
    struct stat info;
    if (path.empty() || stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    try {
        return images::ReadImage(path, images::Colour::kGrey);
    } catch (const cv::Exception&) {
        return {};
    }
}

bool FindFace(Detectors& detectors, const cv::Mat& grey, FoundFace& found) {
    if (!detectors.Loaded() || grey.empty()) return false;
    const int longSide = std::max(grey.cols, grey.rows);
    const double shrink =
        longSide > kSearchSide ? static_cast<double>(kSearchSide) / longSide : 1.0;
    cv::Mat search;
    if (shrink < 1.0)
        cv::resize(grey, search, cv::Size(), shrink, shrink, cv::INTER_AREA);
    else
        search = grey;

    // The detector normalizes each window's contrast itself; a picture that
    // gives nothing is tried once more with its histogram spread, which helps
    // very dark or flat pictures (but hurts ones with a large plain background,
    // so it is not done first).
    const int minSide = std::max(24, std::min(search.cols, search.rows) / 16);
    std::vector<cv::Rect> faces;
    detectors.Face().detectMultiScale(search, faces, 1.1, 4, cv::CASCADE_SCALE_IMAGE,
                                      cv::Size(minSide, minSide));
    if (faces.empty()) {
        cv::Mat spread;
        cv::equalizeHist(search, spread);
        detectors.Face().detectMultiScale(spread, faces, 1.1, 4, cv::CASCADE_SCALE_IMAGE,
                                          cv::Size(minSide, minSide));
    }
    if (faces.empty()) return false;
    const cv::Rect box =
        *std::max_element(faces.begin(), faces.end(),
                          [](const cv::Rect& a, const cv::Rect& b) { return a.area() < b.area(); });

    const float grow = static_cast<float>(1.0 / shrink);
    found.box = cv::Rect(cvRound(box.x * grow), cvRound(box.y * grow), cvRound(box.width * grow),
                         cvRound(box.height * grow));
    found.box &= cv::Rect(0, 0, grey.cols, grey.rows);

    // Eyes in the upper part of the face, searched on the face brought to a
    // fixed width so that small faces still have eyes the detectors can see.
    const cv::Rect band(found.box.x, found.box.y + found.box.height / 8, found.box.width,
                        found.box.height / 2);
    const double zoom = static_cast<double>(kEyeSearchWidth) / found.box.width;
    cv::Mat region;
    cv::resize(grey(band), region, cv::Size(), zoom, zoom,
               zoom < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
    cv::equalizeHist(region, region);
    std::vector<cv::Rect> eyes = DetectEyes(detectors, region, kEyeSearchWidth);
    const cv::Rect zoomedBox(0, cvRound((found.box.y - band.y) * zoom), kEyeSearchWidth,
                             cvRound(found.box.height * zoom));
    cv::Point2f left, right;
    found.eyesFound = PickEyes(eyes, zoomedBox, left, right);
    if (found.eyesFound) {
        const cv::Point2f origin(static_cast<float>(band.x), static_cast<float>(band.y));
        left = origin + left * static_cast<float>(1.0 / zoom);
        right = origin + right * static_cast<float>(1.0 / zoom);
    } else {
        const cv::Rect& b = found.box;
        left = cv::Point2f(b.x + kBoxLeftEye.x * b.width, b.y + kBoxLeftEye.y * b.height);
        right = cv::Point2f(b.x + kBoxRightEye.x * b.width, b.y + kBoxRightEye.y * b.height);
    }
    found.eyes[0] = left;
    found.eyes[1] = right;
    found.normalized = Normalize(grey, left, right);
    return true;
}

std::vector<float> Describe(const cv::Mat& normalized) {
    cv::Mat smooth;
    cv::GaussianBlur(normalized, smooth, cv::Size(3, 3), 0.8);
    const std::vector<unsigned char>& uniform = UniformTable();

    // Uniform LBP(8,1) codes of the inner pixels.
    cv::Mat codes(smooth.rows - 2, smooth.cols - 2, CV_8U);
    for (int y = 1; y < smooth.rows - 1; ++y) {
        const unsigned char* up = smooth.ptr<unsigned char>(y - 1);
        const unsigned char* row = smooth.ptr<unsigned char>(y);
        const unsigned char* down = smooth.ptr<unsigned char>(y + 1);
        unsigned char* out = codes.ptr<unsigned char>(y - 1);
        for (int x = 1; x < smooth.cols - 1; ++x) {
            const unsigned char c = row[x];
            int code = (up[x - 1] >= c) << 7 | (up[x] >= c) << 6 | (up[x + 1] >= c) << 5 |
                       (row[x + 1] >= c) << 4 | (down[x + 1] >= c) << 3 | (down[x] >= c) << 2 |
                       (down[x - 1] >= c) << 1 | (row[x - 1] >= c);
            out[x - 1] = uniform[code];
        }
    }

    std::vector<float> description(kGridCols * kGridRows * kBins, 0.f);
    for (int gy = 0; gy < kGridRows; ++gy) {
        const int y0 = gy * codes.rows / kGridRows, y1 = (gy + 1) * codes.rows / kGridRows;
        for (int gx = 0; gx < kGridCols; ++gx) {
            const int x0 = gx * codes.cols / kGridCols, x1 = (gx + 1) * codes.cols / kGridCols;
            float* hist = &description[(gy * kGridCols + gx) * kBins];
            for (int y = y0; y < y1; ++y) {
                const unsigned char* row = codes.ptr<unsigned char>(y);
                for (int x = x0; x < x1; ++x) hist[row[x]] += 1.f;
            }
            const float count = static_cast<float>((y1 - y0) * (x1 - x0));
            if (count > 0)
                for (int b = 0; b < kBins; ++b) hist[b] /= count;
        }
    }
    return description;
}

double Distance(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size() || a.empty()) return 2.0;
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double total = a[i] + b[i];
        if (total > 0) sum += (a[i] - b[i]) * (a[i] - b[i]) / total;
    }
    return sum / (kGridCols * kGridRows);
}

int Score(double distance) {
    if (!(distance >= 0)) return 0;
    // 1000 / (1 + k (d / d700)^2), with k so that d700 scores kMatchScore.
    const double k = 1000.0 / kMatchScore - 1.0;
    const double r = distance / kMatchDistance;
    const double score = 1000.0 / (1.0 + k * r * r);
    return std::clamp(static_cast<int>(std::lround(score)), 0, 1000);
}

}  // namespace face
