#include "FaceAlignment.h"

#include <cmath>
#include <opencv2/imgproc.hpp>

#include "FaceNetwork.h"

namespace face {

// Where the eye centres sit in a face chip: dlib's mean face shape, eye
// landmarks averaged, in a 150-pixel chip with a quarter of padding on each
// side ((m + 0.25) / 1.5 * 150), as the network's training chips were cut.
const cv::Point2f kChipLeftEye(47.54f, 46.60f);
const cv::Point2f kChipRightEye(100.48f, 46.60f);

// The tip of the nose (mean face point 30) and the centre of the mouth (mean
// of the outer lip's twelve points), placed the same way.
const cv::Point2f kChipNose(74.01f, 76.56f);

const cv::Point2f kChipMouth(74.01f, 105.77f);

cv::Point2f Centre(const cv::Rect& r) {
    return cv::Point2f(r.x + r.width / 2.f, r.y + r.height / 2.f);
}

cv::Point2f Apply(const cv::Matx23d& m, cv::Point2f p) {
    return cv::Point2f(static_cast<float>(m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2)),
                       static_cast<float>(m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2)));
}

cv::Matx23d Invert(const cv::Matx23d& m) {
    cv::Matx23d inverse;
    cv::invertAffineTransform(m, inverse);
    return inverse;
}

// a(b(p)): two affine transforms in one.
cv::Matx23d Compose(const cv::Matx23d& a, const cv::Matx23d& b) {
    const cv::Matx33d a3(a(0, 0), a(0, 1), a(0, 2), a(1, 0), a(1, 1), a(1, 2), 0, 0, 1);
    const cv::Matx33d b3(b(0, 0), b(0, 1), b(0, 2), b(1, 0), b(1, 1), b(1, 2), 0, 0, 1);
    const cv::Matx33d c = a3 * b3;
    return cv::Matx23d(c(0, 0), c(0, 1), c(0, 2), c(1, 0), c(1, 1), c(1, 2));
}

// The turn, scale and shift that bring `from` nearest to `to` (least
// squares; Umeyama's method in the plane, without reflection).
cv::Matx23d Similarity(const std::vector<cv::Point2f>& from, const std::vector<cv::Point2f>& to) {
    cv::Point2d mf(0, 0), mt(0, 0);
    for (std::size_t i = 0; i < from.size(); ++i) {
        mf += cv::Point2d(from[i]);
        mt += cv::Point2d(to[i]);
    }
    mf *= 1.0 / from.size();
    mt *= 1.0 / to.size();
    double dot = 0, cross = 0, norm = 0;
    for (std::size_t i = 0; i < from.size(); ++i) {
        const cv::Point2d f = cv::Point2d(from[i]) - mf, t = cv::Point2d(to[i]) - mt;
        dot += f.x * t.x + f.y * t.y;
        cross += f.x * t.y - f.y * t.x;
        norm += f.x * f.x + f.y * f.y;
    }
    if (norm <= 0) return cv::Matx23d(0, 0, 0, 0, 0, 0);
    const double c = dot / norm, s = cross / norm;
    return cv::Matx23d(c, -s, mt.x - (c * mf.x - s * mf.y), s, c, mt.y - (s * mf.x + c * mf.y));
}

cv::Mat AlignFace(const cv::Mat& bgr, const std::vector<cv::Point2f>& points,
                  const std::vector<cv::Point2f>& places) {
    cv::Matx23d m = Similarity(points, places);
    const double scale = std::hypot(m(0, 0), m(1, 0));
    if (!(scale > 0)) return {};
    // A large face is first shrunk with area averaging, as a turn and shrink
    // in one step would alias.
    cv::Mat source = bgr;
    if (scale < 0.5) {
        const cv::Matx23d back = Invert(m);
        const cv::Point2f centre = Apply(back, cv::Point2f(kChipSize / 2.f, kChipSize / 2.f));
        const float reach = static_cast<float>(kChipSize / scale);
        cv::Rect area(cvFloor(centre.x - reach), cvFloor(centre.y - reach), cvCeil(2 * reach),
                      cvCeil(2 * reach));
        area &= cv::Rect(0, 0, bgr.cols, bgr.rows);
        if (!area.empty()) {
            const double pre = scale * 2;
            cv::resize(bgr(area), source, cv::Size(), pre, pre, cv::INTER_AREA);
            // The chip's transform from the shrunk cut: undo the cut and the shrink.
            const double fx = static_cast<double>(source.cols) / area.width;
            const double fy = static_cast<double>(source.rows) / area.height;
            const cv::Matx23d fromShrunk(1 / fx, 0, area.x, 0, 1 / fy, area.y);
            m = Compose(m, fromShrunk);
        }
    }
    cv::Mat chip;
    cv::warpAffine(source, chip, m, cv::Size(kChipSize, kChipSize), cv::INTER_LINEAR,
                   cv::BORDER_REPLICATE);
    return chip;
}

cv::Mat AlignFace(const cv::Mat& bgr, cv::Point2f left, cv::Point2f right) {
    return AlignFace(bgr, {left, right}, {kChipLeftEye, kChipRightEye});
}

double ChipEyeDistance() { return kChipRightEye.x - kChipLeftEye.x; }

cv::Mat ChipAtScale(const cv::Mat& chip, double eyeDistance) {
    const double scale = eyeDistance / ChipEyeDistance();
    if (chip.empty() || !(scale > 0) || scale >= 1) return chip;
    const cv::Size small(std::max(8, cvRound(chip.cols * scale)),
                         std::max(8, cvRound(chip.rows * scale)));
    cv::Mat reduced, back;
    cv::resize(chip, reduced, small, 0, 0, cv::INTER_AREA);
    cv::resize(reduced, back, chip.size(), 0, 0, cv::INTER_LINEAR);
    return back;
}

}  // namespace face
