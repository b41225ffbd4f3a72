#include "FaceEngine.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "Image.h"

namespace face {

cv::Mat ReadPicture(const std::string& path) {
    struct stat info;
    if (path.empty() || stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    try {
        return images::ReadImage(path, images::Colour::kBgr);
    } catch (const cv::Exception&) {
        return {};
    }
}

int Score(double distance) {
    if (!(distance >= 0)) return 0;
    // 1000 / (1 + k (d / d700)^2), with k so that d700 scores kMatchScore;
    // a real comparison scores at least 1, as 0 means "not compared".
    const double k = 1000.0 / kMatchScore - 1.0;
    const double r = distance / kMatchDistance;
    const double score = 1000.0 / (1.0 + k * r * r);
    return std::clamp(static_cast<int>(std::lround(score)), 1, 1000);
}

}  // namespace face
