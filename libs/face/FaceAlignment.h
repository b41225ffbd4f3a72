// Bringing a face into the geometry of dlib's face chips, on which the face
// network was trained: the chip's points, the affine transforms that move a
// face there, and a chip made at the scale of a smaller face.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

namespace face {

// Where the eye centres sit in a face chip: dlib's mean face shape, eye
// landmarks averaged, in a 150-pixel chip with a quarter of padding on each
// side; the tip of the nose and the centre of the mouth placed the same way.
extern const cv::Point2f kChipLeftEye, kChipRightEye, kChipNose, kChipMouth;

// The centre of a box.
cv::Point2f Centre(const cv::Rect& r);
// `p` moved by the affine transform `m`.
cv::Point2f Apply(const cv::Matx23d& m, cv::Point2f p);
// The transform that undoes `m`.
cv::Matx23d Invert(const cv::Matx23d& m);
// a(b(p)): two affine transforms in one.
cv::Matx23d Compose(const cv::Matx23d& a, const cv::Matx23d& b);
// The turn, scale and shift that bring `from` nearest to `to` (least
// squares; Umeyama's method in the plane, without reflection).
cv::Matx23d Similarity(const std::vector<cv::Point2f>& from, const std::vector<cv::Point2f>& to);

// The aligned face image from a picture and its eye centres: the eyes where
// dlib's mean face puts them in a 150-pixel chip with a quarter of padding.
cv::Mat AlignFace(const cv::Mat& bgr, cv::Point2f left, cv::Point2f right);
// The same from any points of the face and their places in the chip, the
// turn, scale and shift fitted by least squares.
cv::Mat AlignFace(const cv::Mat& bgr, const std::vector<cv::Point2f>& points,
                  const std::vector<cv::Point2f>& places);

// The chip of a face seen with its eyes `eyeDistance` pixels apart (a card
// photo's), made from a chip of a larger face: shrunk to that scale with area
// averaging and enlarged back, so that both sides of a comparison carry the
// same detail. A chip whose face is no larger is returned as it is.
cv::Mat ChipAtScale(const cv::Mat& chip, double eyeDistance);
// The eye distance of every chip (dlib's mean face, 150 pixels).
double ChipEyeDistance();

}  // namespace face
