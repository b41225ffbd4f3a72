#include "Page.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

namespace lumarrow {
namespace {

// Detection runs on a picture no longer than this on its long side.
constexpr int kDetectSide = 640;

PageCorners OrderCorners(const std::vector<cv::Point2f>& points) {
    // For a page turned by less than 45 degrees: the top-left corner has the
    // smallest x + y, the bottom-right the largest; top-right the largest
    // x - y, bottom-left the smallest.
    PageCorners c{points[0], points[0], points[0], points[0]};
    for (const cv::Point2f& p : points) {
        if (p.x + p.y < c[0].x + c[0].y) c[0] = p;
        if (p.x - p.y > c[1].x - c[1].y) c[1] = p;
        if (p.x + p.y > c[2].x + c[2].y) c[2] = p;
        if (p.x - p.y < c[3].x - c[3].y) c[3] = p;
    }
    return c;
}

double Distance(cv::Point2f a, cv::Point2f b) { return std::hypot(a.x - b.x, a.y - b.y); }

}  // namespace

bool PageFinder::Find(const cv::Mat& image, PageCorners& corners) {
    if (image.empty()) return false;
    scale_ = std::min(1.0, static_cast<double>(kDetectSide) / std::max(image.cols, image.rows));
    if (scale_ < 1.0) {
        cv::resize(image, small_, cv::Size(), scale_, scale_, cv::INTER_AREA);
    } else {
        small_ = image;
    }
    if (small_.channels() == 3) {
        cv::cvtColor(small_, grey_, cv::COLOR_BGR2GRAY);
    } else {
        small_.copyTo(grey_);
    }
    cv::GaussianBlur(grey_, grey_, cv::Size(5, 5), 0);
    cv::threshold(grey_, found_, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    cv::findContours(found_, contours_, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);

    const double whole = static_cast<double>(found_.cols) * found_.rows;
    const std::vector<cv::Point>* best = nullptr;
    double bestArea = 0;
    for (const auto& contour : contours_) {
        double area = cv::contourArea(contour);
        if (area > bestArea) {
            bestArea = area;
            best = &contour;
        }
    }
    if (best == nullptr || bestArea < 0.1 * whole || bestArea > 0.97 * whole) return false;

    std::vector<cv::Point2f> points;
    cv::approxPolyDP(*best, polygon_, 0.02 * cv::arcLength(*best, true), true);
    if (polygon_.size() == 4 && cv::isContourConvex(polygon_)) {
        for (const cv::Point& p : polygon_) points.emplace_back(p);
    } else {
        cv::Point2f box[4];
        cv::minAreaRect(*best).points(box);
        points.assign(box, box + 4);
    }
    for (cv::Point2f& p : points) p *= 1.0 / scale_;
    corners = OrderCorners(points);
    return true;
}

void PageFinder::Straighten(const cv::Mat& image, const PageCorners& c, cv::Mat& out) {
    // The corners come from the small picture: stay a detection pixel inside
    // the edges so that no desk shows along them.
    const float inset = static_cast<float>(std::ceil(1.0 / scale_)) + 1.0f;
    const float width = static_cast<float>(std::max(Distance(c[0], c[1]), Distance(c[3], c[2])));
    const float height = static_cast<float>(std::max(Distance(c[0], c[3]), Distance(c[1], c[2])));
    const cv::Size size(std::max(1, cvRound(width - 2 * inset)),
                        std::max(1, cvRound(height - 2 * inset)));
    const cv::Point2f from[4] = {c[0], c[1], c[2], c[3]};
    const cv::Point2f to[4] = {{-inset, -inset},
                               {width - 1 - inset, -inset},
                               {width - 1 - inset, height - 1 - inset},
                               {-inset, height - 1 - inset}};
    cv::warpPerspective(image, out, cv::getPerspectiveTransform(from, to), size, cv::INTER_LINEAR,
                        cv::BORDER_REPLICATE);
}

void PageFinder::CleanBorder(const cv::Mat& image, const PageCorners& c, cv::Mat& out) {
    if (&out != &image) image.copyTo(out);
    outside_.create(out.size(), CV_8U);
    outside_.setTo(255);
    // Pull the outline a little inwards: the corners are only as exact as the
    // small detection picture.
    const cv::Point2f centre = (c[0] + c[1] + c[2] + c[3]) * 0.25f;
    const float inset = static_cast<float>(std::ceil(1.0 / scale_));
    cv::Point outline[4];
    for (int i = 0; i < 4; ++i) {
        cv::Point2f toward = centre - c[i];
        float length = std::max(1.0f, std::hypot(toward.x, toward.y));
        cv::Point2f p = c[i] + toward * (inset / length);
        outline[i] = cv::Point(cvRound(p.x), cvRound(p.y));
    }
    cv::fillConvexPoly(outside_, outline, 4, cv::Scalar(0), cv::LINE_8);
    out.setTo(cv::Scalar::all(255), outside_);
}

}  // namespace lumarrow
