#include "FaceDetection.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "FaceAlignment.h"

namespace face {
namespace {

// Pictures are searched at most this large; the face itself is then cut
// from the full picture.
constexpr int kSearchSide = 800;

// Pictures smaller than this on their short side are searched enlarged, so
// that the small face of a card photo is well above the detector's window.
constexpr int kSmallestSearchSide = 240;

// Faces smaller than this many pixels of the picture, or than this share of
// the picture's long side (a twentieth: 96 pixels of a 1920x1080 frame, where
// a face at the counter is about 190), are not looked for.
constexpr int kSmallestFace = 24;

constexpr int kSmallestFaceShare = 20;

// Pictures whose short side is longer than this, and whose long side is more
// than 1.25 times it, are given to the full-range detector in squares.
constexpr int kTileAbove = 384;

// A picture whose 95th percentile of grey is below kDarkBelow is brightened
// for the full-range detector to bring it to kBrightTarget, by at most kMostGain.
constexpr int kDarkBelow = 128;

constexpr int kBrightTarget = 200;

constexpr double kMostGain = 4.0;

// Faces are brought to this width to look for the eyes.
constexpr int kEyeSearchWidth = 150;

// Turns tried, in this order, when an upright search finds no face (a head
// tilted sideways or a picture taken askew): degrees, counter-clockwise.
constexpr double kTurns[] = {18, -18, 36, -36};

constexpr int kTurnedNeighbours = 6;

// Where the eyes sit in the box the face detector reports, as fractions of
// the box; used when the eye detectors find no pair.
const cv::Point2f kBoxLeftEye(0.30f, 0.38f);

const cv::Point2f kBoxRightEye(0.70f, 0.38f);

// A picture as the face detector sees it: shrunk or enlarged, possibly turned,
// with the transform from picture to view.
struct View {
    cv::Mat grey;
    cv::Matx23d toView;
    double turn = 0;
};

View MakeView(const cv::Mat& grey, double turn) {
    const int shortSide = std::min(grey.cols, grey.rows);
    const int longSide = std::max(grey.cols, grey.rows);
    double scale = 1.0;
    if (longSide > kSearchSide)
        scale = static_cast<double>(kSearchSide) / longSide;
    else if (shortSide < kSmallestSearchSide)
        scale = static_cast<double>(kSmallestSearchSide) / shortSide;
    View view;
    view.turn = turn;
    if (turn == 0) {
        view.toView = cv::Matx23d(scale, 0, 0, 0, scale, 0);
        cv::resize(grey, view.grey, cv::Size(), scale, scale,
                   scale < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
        return view;
    }
    // Turned about the centre on a canvas large enough for the corners,
    // shrunk first so that the turn does not alias.
    cv::Mat small;
    cv::resize(grey, small, cv::Size(), scale, scale,
               scale < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
    const double radians = turn * CV_PI / 180;
    const double c = std::abs(std::cos(radians)), s = std::abs(std::sin(radians));
    const cv::Size canvas(cvRound(small.cols * c + small.rows * s),
                          cvRound(small.cols * s + small.rows * c));
    cv::Mat rotation =
        cv::getRotationMatrix2D(cv::Point2f(small.cols / 2.f, small.rows / 2.f), turn, 1.0);
    rotation.at<double>(0, 2) += (canvas.width - small.cols) / 2.0;
    rotation.at<double>(1, 2) += (canvas.height - small.rows) / 2.0;
    cv::warpAffine(small, view.grey, rotation, canvas, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                   cv::mean(small));
    const cv::Matx23d r(rotation);
    view.toView = cv::Matx23d(r(0, 0) * scale, r(0, 1) * scale, r(0, 2), r(1, 0) * scale,
                              r(1, 1) * scale, r(1, 2));
    return view;
}

// The largest face of a view, or an empty box. `neighbours` is how many
// overlapping detections a face needs; faces smaller than `smallest` pixels
// are not looked for.
cv::Rect LargestFace(Models& models, const cv::Mat& grey, int neighbours, int smallest) {
    const int minSide =
        std::max({20, std::max(grey.cols, grey.rows) / kSmallestFaceShare, smallest});
    std::vector<cv::Rect> faces;
    models.Face().detectMultiScale(grey, faces, 1.1, neighbours, cv::CASCADE_SCALE_IMAGE,
                                   cv::Size(minSide, minSide));
    if (faces.empty()) return {};
    return *std::max_element(faces.begin(), faces.end(), [](const cv::Rect& a, const cv::Rect& b) {
        return a.area() < b.area();
    });
}

// The detector normalizes each window's contrast itself; a view that gives
// nothing is tried once more with its histogram spread, which helps very dark
// or flat pictures (but hurts ones with a large plain background, so it is
// not done first). Turned views, tried only when the upright one found
// nothing, ask for more evidence: their many extra windows would otherwise
// find faces in patterns.
cv::Rect FindInView(Models& models, const View& view) {
    const int neighbours = view.turn == 0 ? 4 : kTurnedNeighbours;
    // A face needs kSmallestFace pixels of the picture to be worth describing;
    // in an enlarged view that is more than the detector's own window.
    const int smallest =
        cvRound(kSmallestFace *
                std::sqrt(std::abs(cv::determinant(cv::Matx22d(
                    view.toView(0, 0), view.toView(0, 1), view.toView(1, 0), view.toView(1, 1))))));
    cv::Rect box = LargestFace(models, view.grey, neighbours, smallest);
    if (box.empty()) {
        cv::Mat spread;
        cv::equalizeHist(view.grey, spread);
        box = LargestFace(models, spread, neighbours, smallest);
    }
    return box;
}

// Eye candidates of one cascade in the band of an upright face.
std::vector<cv::Rect> DetectEyes(cv::CascadeClassifier& cascade, const cv::Mat& region,
                                 int faceWidth) {
    std::vector<cv::Rect> eyes;
    const cv::Size smallest(std::max(8, faceWidth / 10), std::max(8, faceWidth / 10));
    const cv::Size largest(faceWidth / 3, faceWidth / 3);
    cascade.detectMultiScale(region, eyes, 1.1, 3, 0, smallest, largest);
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

// Places the eyes of the face in `box` of `view` (found.eyes, in picture
// pixels): at their usual place in the box, turned by the tilt of the eyes
// when the eye detectors find a pair.
void LocateEyes(Models& models, const cv::Mat& grey, const View& view, const cv::Rect& box,
                FoundFace& found) {
    // The face cut upright from the full picture at a fixed width, so that
    // small faces still have eyes the detectors can see.
    const double zoom = static_cast<double>(kEyeSearchWidth) / box.width;
    const cv::Matx23d& v = view.toView;
    const cv::Matx23d toFace(v(0, 0) * zoom, v(0, 1) * zoom, (v(0, 2) - box.x) * zoom,
                             v(1, 0) * zoom, v(1, 1) * zoom, (v(1, 2) - box.y) * zoom);
    const int faceHeight = cvRound(box.height * zoom);
    cv::Mat upright;
    cv::warpAffine(grey, upright, toFace, cv::Size(kEyeSearchWidth, faceHeight), cv::INTER_LINEAR,
                   cv::BORDER_REPLICATE);
    const cv::Rect band(0, faceHeight / 8, kEyeSearchWidth, faceHeight / 2);
    cv::Mat region = upright(band).clone();
    cv::equalizeHist(region, region);
    const cv::Rect uprightBox(0, 0, kEyeSearchWidth, faceHeight);
    // The cascade for eyes behind glasses (slower) only where the plain one
    // finds no pair.
    cv::Point2f eyeLeft, eyeRight;
    for (cv::CascadeClassifier* cascade : {&models.Eyes(), &models.EyesWithGlasses()}) {
        std::vector<cv::Rect> eyes = DetectEyes(*cascade, region, kEyeSearchWidth);
        for (cv::Rect& eye : eyes) eye.y += band.y;
        found.eyesFound = PickEyes(eyes, uprightBox, eyeLeft, eyeRight);
        if (found.eyesFound) break;
    }
    // The eyes' places come from the box, which the network's input tolerates
    // better than the eye detectors' scatter; the line through the eyes, when
    // both are found, gives the face's tilt.
    cv::Point2f left(kBoxLeftEye.x * kEyeSearchWidth, kBoxLeftEye.y * faceHeight);
    cv::Point2f right(kBoxRightEye.x * kEyeSearchWidth, kBoxRightEye.y * faceHeight);
    if (found.eyesFound) {
        const double tilt = std::atan2(eyeRight.y - eyeLeft.y, eyeRight.x - eyeLeft.x);
        const cv::Point2f mid = (left + right) * 0.5f, half = (right - left) * 0.5f;
        const cv::Point2f turned(
            static_cast<float>(half.x * std::cos(tilt) - half.y * std::sin(tilt)),
            static_cast<float>(half.x * std::sin(tilt) + half.y * std::cos(tilt)));
        left = mid - turned;
        right = mid + turned;
    }
    const cv::Matx23d back = Invert(toFace);
    found.eyes[0] = Apply(back, left);
    found.eyes[1] = Apply(back, right);
}

// The upright box around a box of a view, in picture pixels.
cv::Rect PictureBox(const View& view, const cv::Rect& box, const cv::Size& picture) {
    const cv::Matx23d back = Invert(view.toView);
    std::vector<cv::Point2f> corners = {
        Apply(back, cv::Point2f(box.x, box.y)), Apply(back, cv::Point2f(box.x + box.width, box.y)),
        Apply(back, cv::Point2f(box.x, box.y + box.height)),
        Apply(back, cv::Point2f(box.x + box.width, box.y + box.height))};
    return cv::boundingRect(corners) & cv::Rect(0, 0, picture.width, picture.height);
}

// The landmarks of the face in `box` of `view`: the detector on a square cut
// upright around the face, twice its size, so that the face fills the part of
// the detector's input it was trained for. False when the detector finds no
// face there, or one away from the box's centre.
bool FindLandmarks(Models& models, const cv::Mat& bgr, const View& view, const cv::Rect& box,
                   Landmarks& landmarks) {
    const double reach = box.width;  // half the cut's side, in view pixels
    // From the picture to the cut: the view, then its square around the face,
    // at (at most) 256 pixels, the detector bringing it to 128 itself.
    const double viewScale = std::hypot(view.toView(0, 0), view.toView(1, 0));
    const int cutSide = std::clamp(cvRound(2 * reach / viewScale), 128, 256);
    const double zoom = cutSide / (2 * reach);
    const cv::Point2d centre(box.x + box.width / 2.0, box.y + box.height / 2.0);
    const cv::Matx23d& v = view.toView;
    const cv::Matx23d toCut(v(0, 0) * zoom, v(0, 1) * zoom, (v(0, 2) - centre.x + reach) * zoom,
                            v(1, 0) * zoom, v(1, 1) * zoom, (v(1, 2) - centre.y + reach) * zoom);
    cv::Mat cut;
    cv::warpAffine(bgr, cut, toCut, cv::Size(cutSide, cutSide), cv::INTER_AREA,
                   cv::BORDER_REPLICATE);
    Landmarks inCut;
    if (!models.Landmarks().Find(cut, inCut)) return false;
    const cv::Point2f boxCentre(inCut.box.x + inCut.box.width / 2,
                                inCut.box.y + inCut.box.height / 2);
    if (cv::norm(boxCentre - cv::Point2f(cutSide / 2.f, cutSide / 2.f)) > cutSide / 4.f)
        return false;
    const cv::Matx23d back = Invert(toCut);
    landmarks = inCut;
    landmarks.eyes[0] = Apply(back, inCut.eyes[0]);
    landmarks.eyes[1] = Apply(back, inCut.eyes[1]);
    landmarks.nose = Apply(back, inCut.nose);
    landmarks.mouth = Apply(back, inCut.mouth);
    return true;
}

// A dark picture (the 95th percentile of grey under kDarkBelow) brought up so
// that its brighter pixels reach kBrightTarget, at most kMostGain times;
// others as they are. The full-range detector sees little in a dim frame
// (the cascade, which normalizes each window's contrast, does not need this).
cv::Mat Brightened(const cv::Mat& bgr) {
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    int histogram[256] = {};
    for (int y = 0; y < grey.rows; ++y) {
        const unsigned char* row = grey.ptr(y);
        for (int x = 0; x < grey.cols; ++x) ++histogram[row[x]];
    }
    const long total = static_cast<long>(grey.rows) * grey.cols;
    long seen = 0;
    int bright = 255;
    for (int v = 0; v < 256; ++v) {
        seen += histogram[v];
        if (seen * 100 >= total * 95) {
            bright = v;
            break;
        }
    }
    if (bright >= kDarkBelow) return bgr;
    cv::Mat out;
    bgr.convertTo(out, -1,
                  std::min(kMostGain, static_cast<double>(kBrightTarget) / std::max(bright, 1)));
    return out;
}

// The largest face that the full-range detector finds. A small or near square
// picture is given to it whole; a larger, wider or taller one in overlapping
// squares of its short side along the long one (a 1920x1080 frame in two,
// overlapping by 240 pixels, searched at once on two threads), so that a face
// of a twentieth of a frame's width still spans about 17 of the detector's 192
// input pixels rather than 10. Faces under kSmallestFace pixels of the picture
// are not taken.
bool FindSmallFace(Models& models, const cv::Mat& bgr, Landmarks& found) {
    const int side = std::min(bgr.cols, bgr.rows);
    const int length = std::max(bgr.cols, bgr.rows);
    const bool wide = bgr.cols >= bgr.rows;
    const int count = side <= kTileAbove || length * 4 <= side * 5 ? 1 : (length + side - 1) / side;
    std::vector<cv::Rect> tiles;
    for (int i = 0; i < count; ++i) {
        const int at = count == 1 ? 0 : i * (length - side) / (count - 1);
        tiles.push_back(count == 1 ? cv::Rect(0, 0, bgr.cols, bgr.rows)
                        : wide     ? cv::Rect(at, 0, side, side)
                                   : cv::Rect(0, at, side, side));
    }
    std::vector<std::vector<Landmarks>> faces(tiles.size());
    const LandmarkDetector& detector = models.SmallFaces();
    cv::parallel_for_(cv::Range(0, static_cast<int>(tiles.size())), [&](const cv::Range& range) {
        for (int i = range.start; i < range.end; ++i)
            faces[i] = detector.FindAll(Brightened(bgr(tiles[i])));
    });
    bool any = false;
    for (std::size_t i = 0; i < tiles.size(); ++i)
        for (Landmarks face : faces[i]) {
            if (std::min(face.box.width, face.box.height) < kSmallestFace) continue;
            const cv::Point2f shift(static_cast<float>(tiles[i].x), static_cast<float>(tiles[i].y));
            face.box.x += shift.x;
            face.box.y += shift.y;
            for (cv::Point2f* p : {&face.eyes[0], &face.eyes[1], &face.nose, &face.mouth})
                *p += shift;
            if (!any || face.box.area() > found.box.area()) found = face;
            any = true;
        }
    return any;
}

// The full-range detector's points are coarse on a small face (its eyes a
// few of its input pixels apart): the landmark detector on an upright cut
// around the face places them better. Then a view of the picture turned about
// the face so that the line through its eyes is level, and the face's box in
// it, where the landmark detector sees the face upright.
cv::Rect LevelledBox(Models& models, const cv::Mat& bgr, const cv::Mat& grey, const Landmarks& face,
                     View& view) {
    const cv::Point2f centre(face.box.x + face.box.width / 2, face.box.y + face.box.height / 2);
    const int side = cvRound(std::max(face.box.width, face.box.height));
    const cv::Rect box(cvRound(centre.x) - side / 2, cvRound(centre.y) - side / 2, side, side);
    view.grey = grey;
    view.turn = 0;
    view.toView = cv::Matx23d(1, 0, 0, 0, 1, 0);
    Landmarks upright;
    const bool placed = FindLandmarks(models, bgr, view, box, upright);
    const cv::Point2f eyeLine =
        placed ? upright.eyes[1] - upright.eyes[0] : face.eyes[1] - face.eyes[0];
    const double tilt = std::atan2(eyeLine.y, eyeLine.x) * 180 / CV_PI;
    view.turn = tilt;
    view.toView = cv::Matx23d(cv::getRotationMatrix2D(centre, tilt, 1.0));
    return box;
}

}  // namespace

bool FindFace(Models& models, const cv::Mat& bgr, FoundFace& found) {
    if (!models.Loaded() || bgr.empty()) return false;
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    View view = MakeView(grey, 0);
    cv::Rect box = FindInView(models, view);
    Landmarks landmarks, small;
    bool smallFound = false, whole = false;
    // Whether the landmark detector has already been asked about `box`, and
    // its answer (it is not asked twice: it is the costly part).
    bool asked = false, confirmed = false;
    if (!box.empty()) {
        confirmed = FindLandmarks(models, bgr, view, box, landmarks);
        asked = true;
        // A box the landmark detector does not confirm may be a pattern of the
        // background that the cascade takes for a face, hiding a real face
        // elsewhere that is too small for the cascade: a face the full-range
        // detector finds in the whole frame is preferred to it. The box stays
        // (aligned on the eye cascades) when there is none.
        if (!confirmed) {
            smallFound = FindSmallFace(models, bgr, small);
            if (smallFound) {
                box = LevelledBox(models, bgr, grey, small, view);
                asked = false;
            }
        }
    }
    // Where the upright cascade finds nothing: the full-range detector, which
    // finds small faces in a whole frame also turned or poorly lit; then the
    // short-range detector on the whole picture, which finds a face that fills
    // much of it even half covered (a mask, dark glasses); then the cascade on
    // turned copies.
    if (box.empty()) {
        smallFound = FindSmallFace(models, bgr, small);
        if (smallFound) box = LevelledBox(models, bgr, grey, small, view);
    }
    if (box.empty()) whole = models.Landmarks().Find(bgr, landmarks);
    for (std::size_t i = 0; box.empty() && !whole && i < std::size(kTurns); ++i) {
        view = MakeView(grey, kTurns[i]);
        box = FindInView(models, view);
    }
    if (!box.empty()) {
        found.turn = view.turn;
        found.box = PictureBox(view, box, grey.size());
        if (found.box.empty()) return false;
        // The eye cascades only where neither landmark detector places the
        // face's points.
        found.landmarksFound = asked ? confirmed : FindLandmarks(models, bgr, view, box, landmarks);
        if (!found.landmarksFound && smallFound) {
            landmarks = small;
            found.landmarksFound = true;
        }
        if (!found.landmarksFound) LocateEyes(models, grey, view, box, found);
    } else {
        if (!whole) return false;
        found.landmarksFound = true;
        found.box = cv::Rect(landmarks.box) & cv::Rect(0, 0, bgr.cols, bgr.rows);
        if (found.box.empty()) return false;
    }
    found.smallFaceDetector = smallFound;
    if (found.landmarksFound) {
        found.eyes[0] = landmarks.eyes[0];
        found.eyes[1] = landmarks.eyes[1];
        found.nose = landmarks.nose;
        found.mouth = landmarks.mouth;
        found.chip =
            AlignFace(bgr, {landmarks.eyes[0], landmarks.eyes[1], landmarks.nose, landmarks.mouth},
                      {kChipLeftEye, kChipRightEye, kChipNose, kChipMouth});
    } else {
        found.chip = AlignFace(bgr, found.eyes[0], found.eyes[1]);
    }
    return !found.chip.empty();
}

bool FindFaceByCascade(Models& models, const cv::Mat& bgr, cv::Rect& box) {
    if (!models.Loaded() || bgr.empty()) return false;
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    for (double turn : {0.0, kTurns[0], kTurns[1], kTurns[2], kTurns[3]}) {
        const View view = MakeView(grey, turn);
        const cv::Rect found = FindInView(models, view);
        if (!found.empty()) {
            box = PictureBox(view, found, grey.size());
            return true;
        }
    }
    return false;
}

}  // namespace face
