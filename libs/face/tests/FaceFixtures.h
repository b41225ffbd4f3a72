// Pictures made from the photos of data/faces for the face tests and the
// pairs evaluation (bench/FacePairsEval.cpp): the card side as a chip photo,
// the live side as a counter camera's frame, and captures that the quality
// checks must refuse (dark glasses drawn, eyes covered, dimmed, blurred,
// shrunk).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "CounterFrames.h"
#include "Image.h"

namespace face_fixtures {

inline cv::Mat Jpeg(const cv::Mat& picture, int quality) {
    std::vector<unsigned char> bytes;
    if (!images::EncodeImage("jpg", picture, bytes, quality)) return {};
    return images::DecodeImage(bytes, images::Colour::kBgr);
}

// An identity card's chip photo: 102x126, the face (the detector's box, about
// the width between the ears) 60 pixels wide, head and shoulders on white,
// pale, JPEG 75.
inline cv::Mat CardPhoto(const cv::Mat& picture, const cv::Rect& face) {
    const int width = face.width * 102 / 60;
    const int height = width * 126 / 102;
    cv::Rect area(face.x + face.width / 2 - width / 2, face.y + face.height / 2 - height * 9 / 20,
                  width, height);
    const int pad = std::max(width, height);
    cv::Mat canvas;
    cv::copyMakeBorder(picture, canvas, pad, pad, pad, pad, cv::BORDER_CONSTANT,
                       cv::Scalar::all(255));
    area.x += pad;
    area.y += pad;
    cv::Mat small;
    cv::resize(canvas(area), small, cv::Size(102, 126), 0, 0, cv::INTER_AREA);
    small.convertTo(small, -1, 0.75, 60);
    return Jpeg(small, 75);
}

// How a photo is shown to the counter's camera.
struct Shot {
    int faceWidth = 190;  // pixels of the 1920x1080 frame
    double light = 1.0;   // share of the light
    double tilt = 0;      // degrees the head is tilted sideways
    int jpeg = 85;
    double blur = 0;  // Gaussian blur of the frame (sigma, pixels), 0 for none
    cv::Point place = cv::Point(1100, 150);
    int clutter = 0;  // seed of the things drawn on the counter behind the photo, 0 for none
};

// Things on a counter behind the customer: boxes, round shapes, lines and
// printed words in random colours, drawn from `seed`.
inline void DrawClutter(cv::Mat& frame, int seed) {
    cv::RNG rng(static_cast<std::uint64_t>(seed));
    auto colour = [&] {
        return cv::Scalar(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256));
    };
    auto point = [&] { return cv::Point(rng.uniform(0, frame.cols), rng.uniform(0, frame.rows)); };
    for (int i = 0; i < 30; ++i) {
        const cv::Point at = point();
        const int size = rng.uniform(20, 260);
        switch (i % 4) {
            case 0:
                cv::rectangle(frame, cv::Rect(at, cv::Size(size, rng.uniform(20, 260))), colour(),
                              cv::FILLED);
                break;
            case 1:
                cv::circle(frame, at, size / 2, colour(), cv::FILLED, cv::LINE_AA);
                break;
            case 2:
                cv::line(frame, at, point(), colour(), rng.uniform(2, 12), cv::LINE_AA);
                break;
            default:
                cv::putText(frame, "COUNTER 12", at, cv::FONT_HERSHEY_SIMPLEX, size / 60.0 + 0.5,
                            colour(), 3);
        }
    }
}

// A 1920x1080 frame of the counter with the photo in it as `shot` says.
inline cv::Mat CounterFrame(const cv::Mat& picture, const cv::Rect& face, const Shot& shot) {
    cv::Mat frame = face_tests::Counter();
    if (shot.clutter != 0) DrawClutter(frame, shot.clutter);
    const double scale = static_cast<double>(shot.faceWidth) / face.width;
    cv::Mat scaled;
    cv::resize(picture, scaled, cv::Size(), scale, scale,
               scale < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
    if (shot.tilt != 0) {
        const cv::Point2f centre((face.x + face.width / 2.f) * static_cast<float>(scale),
                                 (face.y + face.height / 2.f) * static_cast<float>(scale));
        cv::warpAffine(scaled, scaled, cv::getRotationMatrix2D(centre, shot.tilt, 1.0),
                       scaled.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    }
    const cv::Rect place(shot.place.x, shot.place.y, std::min(scaled.cols, 1920 - shot.place.x),
                         std::min(scaled.rows, 1080 - shot.place.y));
    scaled(cv::Rect(0, 0, place.width, place.height)).copyTo(frame(place));
    if (shot.light != 1.0) frame.convertTo(frame, -1, shot.light, 0);
    if (shot.blur > 0) cv::GaussianBlur(frame, frame, cv::Size(), shot.blur);
    return Jpeg(frame, shot.jpeg);
}

// A frame as a low-resolution camera farther away gives it: 640x360, so that
// a face 190 pixels wide in the 1920x1080 frame is about 63 wide.
inline cv::Mat LowResolution(const cv::Mat& frame) {
    cv::Mat small;
    cv::resize(frame, small, cv::Size(640, 360), 0, 0, cv::INTER_AREA);
    return Jpeg(small, 85);
}

// The photo with dark glasses drawn over the eyes (`eyes`: the eye centres in
// picture pixels): two dark lenses with a little shine, and a bridge.
inline cv::Mat WithDarkGlasses(const cv::Mat& picture, const cv::Point2f eyes[2]) {
    cv::Mat out = picture.clone();
    const float span = static_cast<float>(cv::norm(eyes[1] - eyes[0]));
    const double angle = std::atan2(eyes[1].y - eyes[0].y, eyes[1].x - eyes[0].x) * 180 / CV_PI;
    const cv::Size lens(cvRound(span * 0.36), cvRound(span * 0.26));
    for (int i = 0; i < 2; ++i)
        cv::ellipse(out, eyes[i], lens, angle, 0, 360, cv::Scalar(28, 24, 22), cv::FILLED,
                    cv::LINE_AA);
    cv::line(out, eyes[0], eyes[1], cv::Scalar(20, 20, 20), std::max(2, cvRound(span * 0.05)),
             cv::LINE_AA);
    for (int i = 0; i < 2; ++i)
        cv::circle(out, eyes[i] + cv::Point2f(-span * 0.12f, -span * 0.08f),
                   std::max(1, cvRound(span * 0.04)), cv::Scalar(90, 90, 90), cv::FILLED,
                   cv::LINE_AA);
    return out;
}

// The photo with a hand's worth of skin-coloured band across both eyes (a
// hand, a fringe of hair held down): the colour of the cheeks below.
inline cv::Mat WithEyesCovered(const cv::Mat& picture, const cv::Point2f eyes[2]) {
    cv::Mat out = picture.clone();
    const float span = static_cast<float>(cv::norm(eyes[1] - eyes[0]));
    const cv::Point2f middle = (eyes[0] + eyes[1]) * 0.5f;
    const cv::Rect cheek(cvRound(eyes[0].x - span * 0.1f), cvRound(eyes[0].y + span * 0.55f),
                         std::max(2, cvRound(span * 0.2f)), std::max(2, cvRound(span * 0.2f)));
    const cv::Scalar skin = cv::mean(picture(cheek & cv::Rect(0, 0, picture.cols, picture.rows)));
    const double angle = std::atan2(eyes[1].y - eyes[0].y, eyes[1].x - eyes[0].x) * 180 / CV_PI;
    cv::ellipse(out, middle, cv::Size(cvRound(span * 1.05f), cvRound(span * 0.3f)), angle, 0, 360,
                skin, cv::FILLED, cv::LINE_AA);
    return out;
}

}  // namespace face_fixtures
