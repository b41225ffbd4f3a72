// Prints the descriptor distances between the face photos in data/faces and
// changed copies of them (scale, shift, brightness, contrast, small turns,
// JPEG), grouped into pairs of the same person and pairs of different people.
// Used to choose kMatchDistance; see ../README.md.
#include <algorithm>
#include <cstdio>
#include <map>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "FaceEngine.h"
#include "Image.h"

namespace {

struct Picture {
    std::string person;
    std::string name;
    cv::Mat grey;
};

cv::Mat Changed(const cv::Mat& src, double scale, int dx, int dy, double gain, int bias,
                double angle) {
    cv::Mat out;
    const cv::Point2f centre(src.cols / 2.f, src.rows / 2.f);
    cv::Mat m = cv::getRotationMatrix2D(centre, angle, scale);
    m.at<double>(0, 2) += dx;
    m.at<double>(1, 2) += dy;
    cv::Size size(cvRound(src.cols * std::max(1.0, scale)) + std::abs(dx),
                  cvRound(src.rows * std::max(1.0, scale)) + std::abs(dy));
    m.at<double>(0, 2) += (size.width - src.cols) / 2.0;
    m.at<double>(1, 2) += (size.height - src.rows) / 2.0;
    cv::warpAffine(src, out, m, size, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(200));
    out.convertTo(out, -1, gain, bias);
    std::vector<unsigned char> jpeg;
    images::EncodeImage("jpg", out, jpeg, 85);
    return images::DecodeImage(jpeg, images::Colour::kGrey);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s CASCADE_DIR FACES_DIR\n", argv[0]);
        return 2;
    }
    face::Detectors detectors;
    if (!detectors.Load({argv[1]})) return 1;
    const std::string dir = std::string(argv[2]) + "/";
    const std::vector<std::pair<std::string, std::string>> files = {{"collins", "holder.jpg"},
                                                                    {"collins", "collins_full.jpg"},
                                                                    {"hopper", "hopper.jpg"},
                                                                    {"hopper", "hopper_full.jpg"}};
    struct Change {
        const char* name;
        double scale;
        int dx, dy;
        double gain;
        int bias;
        double angle;
    };
    const std::vector<Change> changes = {
        {"as is", 1, 0, 0, 1, 0, 0},           {"scale 0.6", 0.6, 0, 0, 1, 0, 0},
        {"scale 0.8", 0.8, 0, 0, 1, 0, 0},     {"scale 1.5", 1.5, 0, 0, 1, 0, 0},
        {"shift 40,-30", 1, 40, -30, 1, 0, 0}, {"shift -60,50", 1, -60, 50, 1, 0, 0},
        {"darker", 1, 0, 0, 0.6, 0, 0},        {"brighter", 1, 0, 0, 1, 60, 0},
        {"low contrast", 1, 0, 0, 0.6, 60, 0}, {"turn 5", 1, 0, 0, 1, 0, 5},
        {"turn -8", 1, 0, 0, 1, 0, -8},        {"mixed", 0.7, 25, 10, 0.8, 30, 4},
    };
    std::vector<Picture> pictures;
    for (const auto& [person, file] : files) {
        cv::Mat grey = face::ReadGrey(dir + file);
        for (const Change& c : changes)
            pictures.push_back({person, file + " " + c.name,
                                Changed(grey, c.scale, c.dx, c.dy, c.gain, c.bias, c.angle)});
    }
    std::vector<std::vector<float>> descriptions(pictures.size());
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        face::FoundFace found;
        if (!face::FindFace(detectors, pictures[i].grey, found)) {
            std::printf("no face: %s\n", pictures[i].name.c_str());
            continue;
        }
        descriptions[i] = face::Describe(found.normalized);
        const cv::Point2f rl = (found.eyes[0] - cv::Point2f(found.box.tl())) / found.box.width;
        const cv::Point2f rr = (found.eyes[1] - cv::Point2f(found.box.tl())) / found.box.width;
        std::printf("%-30s box %d eyes (%.2f %.2f) (%.2f %.2f) %s\n", pictures[i].name.c_str(),
                    found.box.width, rl.x, rl.y, rr.x, rr.y,
                    found.eyesFound ? "found" : "estimated");
    }
    double sameMax = 0, sameSum = 0, diffMin = 9, diffSum = 0;
    int sameCount = 0, diffCount = 0;
    std::string sameWorst, diffWorst;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        for (std::size_t j = i + 1; j < pictures.size(); ++j) {
            if (descriptions[i].empty() || descriptions[j].empty()) continue;
            const double d = face::Distance(descriptions[i], descriptions[j]);
            const std::string pair = pictures[i].name + " / " + pictures[j].name;
            if (pictures[i].person == pictures[j].person) {
                sameSum += d, ++sameCount;
                if (d > sameMax) sameMax = d, sameWorst = pair;
            } else {
                diffSum += d, ++diffCount;
                if (d < diffMin) diffMin = d, diffWorst = pair;
            }
        }
    }
    std::printf("same person:      %d pairs, mean %.4f, largest %.4f (%s)\n", sameCount,
                sameSum / std::max(1, sameCount), sameMax, sameWorst.c_str());
    std::printf("different people: %d pairs, mean %.4f, smallest %.4f (%s)\n", diffCount,
                diffSum / std::max(1, diffCount), diffMin, diffWorst.c_str());
    return 0;
}
