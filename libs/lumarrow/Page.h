// Finding the page on the desk: the largest bright four-cornered region.
// Used to straighten and crop a document and to whiten what lies around it.
#pragma once

#include <array>
#include <opencv2/core.hpp>
#include <vector>

namespace lumarrow {

// Corners in image coordinates: top-left, top-right, bottom-right, bottom-left.
using PageCorners = std::array<cv::Point2f, 4>;

class PageFinder {
  public:
    // False when no page stands out (nothing bright enough, or the whole
    // picture is already page).
    bool Find(const cv::Mat& image, PageCorners& corners);

    // `out` = the page of `image`, straightened and cropped to its edges.
    void Straighten(const cv::Mat& image, const PageCorners& corners, cv::Mat& out);

    // `out` = `image` with everything outside the page made white.
    void CleanBorder(const cv::Mat& image, const PageCorners& corners, cv::Mat& out);

  private:
    double scale_ = 1.0;  // of the detection image against the picture
    cv::Mat small_, grey_, found_, outside_;
    std::vector<std::vector<cv::Point>> contours_;
    std::vector<cv::Point> polygon_;
};

}  // namespace lumarrow
