// The pairs table: photos of the people in data/faces and changed copies of
// them (a card-like small pale photo, a live-like 1080p frame, scale and
// strong JPEG, darker, turned, partly covered), every pair compared by the
// face engine. Pairs of the two modern portraits' people must fall on their
// side of the network's operating distance, each with a margin; the archive
// photographs of five more people are counted (false accepts and rejects at
// 700, which must not grow). The spread is printed for libs/face/README.md. A
// sanitizer build runs a short table (FACE_SHORT_TABLE: the modern portraits'
// card-like and 1080p copies), the plain build the whole one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "EngineTests.h"
#include "FaceEngine.h"
#include "FaceFixtures.h"
#include "Image.h"

namespace {

using face_tests::ThroughJpeg;

const std::string kFaces = FACES_DIR "/";

// Margins around the operating distance that the table must keep.
constexpr double kSameMargin = 0.05;
constexpr double kDifferentMargin = 0.0;

struct Source {
    const char* file;
    const char* person;
    // An old or artistic photograph (19th-century portraits, a grey photo of
    // a man at a camera). Only pairs of the first four portraits are held to
    // the margins; the others are counted.
    bool archive;
    // A face cut from group photo number `group` (0: a portrait). The faces
    // of one group photo are different people; whether faces of two group
    // photos are is not known, so those pairs are left out.
    int group = 0;
};

const Source kSources[] = {
    {"holder.jpg", "Collins", false},
    {"collins_full.jpg", "Collins", false},
    {"hopper.jpg", "Hopper", false},
    {"hopper_full.jpg", "Hopper", false},
#if !FACE_SHORT_TABLE
    {"andersson.jpg", "Andersson", true},
    {"alimehemet.jpg", "Alimehemet", true},
    {"dahlgren.jpg", "Dahlgren", true},
    {"claudet.png", "Claudet", true},
    {"cameraman.png", "Cameraman", true},
    {"group1_1.jpg", "group 1, face 1", false, 1},
    {"group1_2.jpg", "group 1, face 2", false, 1},
    {"group1_3.jpg", "group 1, face 3", false, 1},
    {"group2_1.jpg", "group 2, face 1", false, 2},
    {"group2_2.jpg", "group 2, face 2", false, 2},
    {"group3_1.jpg", "group 3, face 1", false, 3},
    {"group3_2.jpg", "group 3, face 2", false, 3},
    {"group3_3.jpg", "group 3, face 3", false, 3},
    {"group4_1.jpg", "group 4, face 1", false, 4},
    {"group4_2.jpg", "group 4, face 2", false, 4},
    {"group4_3.jpg", "group 4, face 3", false, 4},
    {"group4_4.jpg", "group 4, face 4", false, 4},
    {"group5_1.jpg", "group 5, face 1", false, 5},
    {"group5_2.jpg", "group 5, face 2", false, 5},
    {"group5_3.jpg", "group 5, face 3", false, 5},
    {"group5_4.jpg", "group 5, face 4", false, 5},
    {"group5_5.jpg", "group 5, face 5", false, 5},
    {"group6_1.jpg", "group 6, face 1", false, 6},
    {"group6_2.jpg", "group 6, face 2", false, 6},
    {"group6_3.jpg", "group 6, face 3", false, 6},
    {"group6_4.jpg", "group 6, face 4", false, 6},
#endif
};

// The errors at 700 (distance 0.5) that the archive photographs and the
// faces of group photos bring, as measured (1 different-people pair accepted,
// 2 same-person pairs rejected, both Claudet's; see libs/face/README.md) with
// a little room for another processor's rounding on the pairs that sit at the
// line. The table fails when they grow.
#if FACE_SHORT_TABLE
constexpr int kMostFalseAccepts = 0;
constexpr int kMostFalseRejects = 0;
#else
constexpr int kMostFalseAccepts = 3;
constexpr int kMostFalseRejects = 4;
#endif

// Every pair's distance is written to the file FACE_PAIRS_WRITE names (the
// build machine's run) and compared with the file FACE_PAIRS_REFERENCE names
// (a cross build's run under emulation, against the build machine's): the same
// engine on another processor rounds differently, by at most this much.
constexpr double kOtherProcessorTolerance = 0.02;

using PairDistances = std::vector<std::pair<std::string, double>>;

const char* Setting(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

void WriteDistances(const PairDistances& distances) {
    const char* path = Setting("FACE_PAIRS_WRITE");
    if (path == nullptr) return;
    std::ofstream out(path);
    char line[32];
    for (const auto& [pair, d] : distances) {
        std::snprintf(line, sizeof line, "%.6f\t", d);
        out << line << pair << "\n";
    }
    out.close();
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

void CompareWithReference(const PairDistances& distances) {
    const char* path = Setting("FACE_PAIRS_REFERENCE");
    if (path == nullptr) return;
    std::ifstream in(path);
    ASSERT_TRUE(in.good()) << "cannot read the reference distances " << path;
    std::map<std::string, double> reference;
    for (std::string line; std::getline(in, line);) {
        const std::size_t tab = line.find('\t');
        if (tab != std::string::npos) reference[line.substr(tab + 1)] = std::atof(line.c_str());
    }
    ASSERT_EQ(reference.size(), distances.size()) << path;
    double largest = 0;
    std::string largestPair;
    int decisions = 0;
    for (const auto& [pair, d] : distances) {
        const auto found = reference.find(pair);
        ASSERT_NE(found, reference.end()) << pair << " is not in " << path;
        const double difference = std::fabs(d - found->second);
        if (difference > largest) largest = difference, largestPair = pair;
        decisions += (face::Score(d) >= face::kMatchScore) !=
                     (face::Score(found->second) >= face::kMatchScore);
    }
    std::printf("against %s: %zu pairs, largest difference %.4f (%s), %d decisions at 700 differ\n",
                path, distances.size(), largest, largestPair.c_str(), decisions);
    EXPECT_LE(largest, kOtherProcessorTolerance) << largestPair;
}

// Distances of a set of pairs: counts, sums, extremes and errors at 700.
struct Tally {
    int count = 0, errors = 0;
    double sum = 0, extreme = -1;
    std::string extremePair;

    // `same`: pairs of one person, whose largest distance is their extreme.
    void Add(double d, bool same, const std::string& pair) {
        ++count;
        sum += d;
        if (same ? face::Score(d) < face::kMatchScore : face::Score(d) >= face::kMatchScore)
            ++errors;
        if (extreme < 0 || (same ? d > extreme : d < extreme)) extreme = d, extremePair = pair;
    }
    void Print(const char* what, bool same) const {
        if (count == 0) return;
        std::printf("  %-17s %4d pairs, mean distance %.3f, %s %.3f (score %d), %d %s at 700: %s\n",
                    what, count, sum / count, same ? "largest" : "smallest", extreme,
                    face::Score(extreme), errors, same ? "rejected" : "accepted",
                    extremePair.c_str());
    }
};

// The short table (FACE_SHORT_TABLE) leaves out the copies made by Turned,
// SmallStrongJpeg, Darker and Covered.
[[maybe_unused]] cv::Mat Turned(const cv::Mat& picture, double degrees) {
    cv::Mat out;
    const cv::Mat m =
        cv::getRotationMatrix2D(cv::Point2f(picture.cols / 2.f, picture.rows / 2.f), degrees, 1.0);
    cv::warpAffine(picture, out, m, picture.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return out;
}

// An identity-card photo: a chip photo, 102x126, the face 60 pixels wide,
// pale, JPEG (FaceFixtures.h).
cv::Mat CardLike(const cv::Mat& picture, const cv::Rect& face) {
    return face_fixtures::CardPhoto(picture, face);
}

// A 1920x1080 camera frame where the face is a tenth of the width, off
// centre, on a patterned counter.
cv::Mat LiveLike(const cv::Mat& picture, const cv::Rect& face) {
    return face_fixtures::CounterFrame(picture, face, face_fixtures::Shot());
}

[[maybe_unused]] cv::Mat SmallStrongJpeg(const cv::Mat& picture) {
    cv::Mat small;
    cv::resize(picture, small, cv::Size(), 0.6, 0.6, cv::INTER_AREA);
    return ThroughJpeg(small, 40);
}

[[maybe_unused]] cv::Mat Darker(const cv::Mat& picture) {
    cv::Mat out;
    picture.convertTo(out, -1, 0.45, 0);
    return ThroughJpeg(out, 85);
}

// A grey band over the lower part of the face (a hand, a scarf).
[[maybe_unused]] cv::Mat Covered(const cv::Mat& picture, const cv::Rect& face) {
    cv::Mat out = picture.clone();
    const cv::Rect band(face.x - face.width / 10, face.y + face.height * 4 / 5, face.width * 6 / 5,
                        face.height / 4);
    cv::rectangle(out, band & cv::Rect(0, 0, out.cols, out.rows), cv::Scalar(120, 120, 120),
                  cv::FILLED);
    return ThroughJpeg(out, 85);
}

struct Described {
    std::string person;
    bool archive;
    int group;
    std::string name;
    bool original;  // the photo as it is, not a changed copy
    std::vector<float> descriptor;
};

class FacePairs : public face_tests::EngineTest {
  protected:
    // Finds, aligns and describes the face of a picture; fails the test when
    // none is found.
    bool Describe(const Source& source, const std::string& name, const cv::Mat& picture,
                  std::vector<Described>& out, face::FoundFace* found = nullptr) {
        face::FoundFace face;
        if (!face::FindFace(models_, picture, face)) {
            ADD_FAILURE() << "no face found in " << name;
            return false;
        }
        if (found != nullptr) *found = face;
        landmarked_ += face.landmarksFound;
        out.push_back({source.person, source.archive, source.group, name, name == source.file,
                       models_.Network().Describe(face.chip)});
        return true;
    }

    int landmarked_ = 0;  // pictures aligned on the landmark detector's points
};

TEST_F(FacePairs, SamePersonBelowAndDifferentPeopleAboveTheOperatingDistance) {
    ASSERT_TRUE(loaded_);
    std::vector<Described> pictures;
    for (const Source& source : kSources) {
        const cv::Mat original = images::ReadImage(kFaces + source.file, images::Colour::kBgr);
        ASSERT_FALSE(original.empty()) << source.file;
        const std::string name = source.file;
        face::FoundFace found;
        if (!Describe(source, name, original, pictures, &found)) continue;
        Describe(source, name + " card-like", CardLike(original, found.box), pictures);
        Describe(source, name + " in a 1080p frame", LiveLike(original, found.box), pictures);
#if !FACE_SHORT_TABLE
        Describe(source, name + " darker", Darker(original), pictures);
        if (source.group != 0) continue;  // four pictures of each face of a group photo
        Describe(source, name + " 60% JPEG 40", SmallStrongJpeg(original), pictures);
        Describe(source, name + " turned 6", ThroughJpeg(Turned(original, 6), 85), pictures);
        Describe(source, name + " turned -6", ThroughJpeg(Turned(original, -6), 85), pictures);
        Describe(source, name + " mouth covered", Covered(original, found.box), pictures);
#endif
    }

    // Pairs of the two modern portraits' people are held to the margins;
    // every pair is counted, those of group photos' faces also apart.
    Tally modernSame, modernDifferent, groupSame, groupDifferent, allSame, allDifferent,
        originalsDifferent;
    std::vector<std::string> people;
    std::map<std::string, int> acceptedPeople;  // "A / B": false accepts of two people
    PairDistances distances;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        const Described& a = pictures[i];
        if (std::find(people.begin(), people.end(), a.person) == people.end())
            people.push_back(a.person);
        for (std::size_t j = i + 1; j < pictures.size(); ++j) {
            const Described& b = pictures[j];
            if (a.group != 0 && b.group != 0 && a.group != b.group) continue;
            const double d = face::DescriptorDistance(a.descriptor, b.descriptor);
            const std::string pair = a.name + " / " + b.name;
            const bool same = a.person == b.person;
            distances.emplace_back(pair, d);
            const bool modern = !a.archive && !b.archive && a.group == 0 && b.group == 0;
            (same ? allSame : allDifferent).Add(d, same, pair);
            if (a.group != 0 && b.group != 0)
                (same ? groupSame : groupDifferent).Add(d, same, pair);
            if (!same && a.original && b.original) originalsDifferent.Add(d, same, pair);
            if (!same && face::Score(d) >= face::kMatchScore && a.original && b.original)
                std::printf("  unchanged photos accepted as one person: %s (%.3f)\n", pair.c_str(),
                            d);
            if (!same && face::Score(d) >= face::kMatchScore)
                ++acceptedPeople[std::min(a.person, b.person) + " / " +
                                 std::max(a.person, b.person)];
            if (!same) {
                EXPECT_GE(face::Score(d), 1) << pair;
            }
            if (!modern) continue;
            (same ? modernSame : modernDifferent).Add(d, same, pair);
            if (same) {
                EXPECT_LT(d, face::kMatchDistance - kSameMargin) << pair;
                EXPECT_GE(face::Score(d), face::kMatchScore) << pair;
            } else {
                EXPECT_GT(d, face::kMatchDistance + kDifferentMargin) << pair;
                EXPECT_LT(face::Score(d), face::kMatchScore) << pair;
            }
        }
    }
    ASSERT_GT(modernSame.count, 0);
    ASSERT_GT(modernDifferent.count, 0);
    std::printf("%zu pictures of %zu people, %d aligned on landmarks\n", pictures.size(),
                people.size(), landmarked_);
    std::printf("modern portraits (Collins, Hopper):\n");
    modernSame.Print("same person:", true);
    modernDifferent.Print("different people:", false);
    std::printf("faces of group photos (within one photo):\n");
    groupSame.Print("same person:", true);
    groupDifferent.Print("different people:", false);
    std::printf("all pictures:\n");
    allSame.Print("same person:", true);
    allDifferent.Print("different people:", false);
    std::printf("the unchanged photos only:\n");
    originalsDifferent.Print("different people:", false);
    for (const auto& [who, count] : acceptedPeople)
        std::printf("  accepted as one person: %s, %d pairs\n", who.c_str(), count);
    EXPECT_LE(allDifferent.errors, kMostFalseAccepts);
    EXPECT_LE(allSame.errors, kMostFalseRejects);
    WriteDistances(distances);
    CompareWithReference(distances);
}

TEST_F(FacePairs, ScoreMapsTheOperatingDistanceToTheMatchScore) {
    EXPECT_EQ(face::Score(0), 1000);
    EXPECT_EQ(face::Score(face::kMatchDistance), face::kMatchScore);
    EXPECT_GT(face::Score(face::kMatchDistance - 0.01), face::kMatchScore);
    EXPECT_LT(face::Score(face::kMatchDistance + 0.01), face::kMatchScore);
    // A real comparison never scores 0, however far apart; nothing to compare does.
    EXPECT_EQ(face::Score(100), 1);
    EXPECT_EQ(face::Score(-1), 0);
}

}  // namespace
