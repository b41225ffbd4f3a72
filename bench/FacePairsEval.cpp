// The pairs evaluation of the face engine as a counter uses it: each person of
// data/faces/people.tsv as an identity card's chip photo (102x126, the face 60
// pixels wide) against 31 live captures of each photo: the photo itself, six
// 1920x1080 counter frames (near, farther and dimmer, tilted, strong JPEG, a
// little blurred, far) and 24 more drawn at random from a fixed seed (face 100
// to 260 pixels wide, light, tilt, JPEG quality, blur and place varied, on a
// cluttered counter); and captures the quality checks must refuse (dark
// glasses, eyes covered, dimmed, blurred, shrunk); heads turned in their
// photos show in the captures refused.
//
// Prints, for the tuning part (and the held-out part with --held-out): how
// many captures the quality checks refuse and why; false rejects and false
// accepts at the scores 600 to 800, the distance at which the tuning part
// has at most 0.1 % false accepts, for the live chip as it is and reduced to
// the card's scale; several frames scored by their best or their mean; and
// from how many different photos and people the different-people pairs come.
//
// Same-person pairs are also counted by kind: one photo on both sides, two
// photos, two photos taken 10 or more years apart (people.tsv's optional fifth
// column, the year).
//
// Usage: face_pairs_eval <face-model dir> <data/faces> [--held-out | --held-out-only]
//        [--measures]
// CPU-heavy (about 1000 network runs for each part): run it with nice.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "FaceEngine.h"
#include "FaceFixtures.h"
#include "FaceQuality.h"
#include "Image.h"

namespace {

using face_fixtures::Shot;

struct Person {
    std::string file, name, part;
    int group = 0;
    int year = 0;  // when the photo was taken, where known (the latest year it may be)
};

// Same-person pairs are also counted by where their two sides come from: one
// photo, two photos taken under 10 years apart (or in unknown years), or two
// taken 10 or more years apart.
enum PairKind { kSamePhoto, kOtherPhoto, kYearsApart, kPairKinds };
const char* const kPairKindNames[kPairKinds] = {"same person, one photo on both sides",
                                                "same person, two photos under 10 years apart",
                                                "same person, two photos 10 or more years apart"};

PairKind KindOf(int cardPhoto, int capturePhoto, const std::vector<Person>& people) {
    if (cardPhoto == capturePhoto) return kSamePhoto;
    const Person &a = people[cardPhoto], &b = people[capturePhoto];
    const bool apart = a.year != 0 && b.year != 0 && std::abs(a.year - b.year) >= 10;
    return apart ? kYearsApart : kOtherPhoto;
}

// Whether two people may be paired: faces of two different group photos may
// be the same woman.
// Prints each capture's quality measures (--measures).
bool g_printMeasures = false;

face::Problem Judge(face::Models& models, const face::FoundFace& face, const std::string& what) {
    const face::Quality q = face::MeasureQuality(models, face);
    const face::Problem p = face::JudgeQuality(q);
    if (g_printMeasures)
        std::printf(
            "    %-32s eyes %5.1f px, light %5.1f, sharp %.3f, turn %+.3f, eye light %.2f, "
            "eyes seen %d, landmarks %d: %s\n",
            what.c_str(), q.eyeDistance, q.brightness, q.sharpness, q.turn, q.eyeLight, q.eyesSeen,
            q.landmarks, p == face::Problem::kNone ? "passed" : face::ProblemName(p));
    return p;
}

bool Comparable(const Person& a, const Person& b) {
    return a.group == 0 || b.group == 0 || a.group == b.group;
}

std::vector<Person> ReadPeople(const std::string& path) {
    std::vector<Person> people;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        Person p;
        std::getline(fields, p.file, '\t');
        std::getline(fields, p.name, '\t');
        std::string group;
        std::getline(fields, group, '\t');
        std::getline(fields, p.part, '\t');
        std::string year;
        std::getline(fields, year, '\t');
        p.group = std::atoi(group.c_str());
        p.year = std::atoi(year.c_str());
        people.push_back(p);
    }
    return people;
}

// The six ways a photo is shown to the counter's camera.
const Shot kShots[] = {
    {190, 1.0, 0, 85, 0, {1100, 150}},  {130, 0.7, 0, 85, 0, {300, 300}},
    {190, 1.0, 8, 85, 0, {800, 100}},   {160, 1.0, 0, 50, 0, {1200, 200}},
    {190, 1.0, 0, 85, 1.2, {600, 120}}, {110, 0.9, -5, 80, 0, {1400, 400}},
};
// Counter frames in all: the six above and more drawn from a fixed seed.
constexpr std::size_t kCounterShots = 30;

std::vector<Shot> CounterShots() {
    std::vector<Shot> shots(std::begin(kShots), std::end(kShots));
    cv::RNG rng(30);
    while (shots.size() < kCounterShots) {
        Shot shot;
        shot.faceWidth = rng.uniform(100, 261);
        shot.light = rng.uniform(0.6, 1.1);
        shot.tilt = rng.uniform(-10.0, 10.0);
        shot.jpeg = rng.uniform(45, 93);
        shot.blur = rng.uniform(0, 3) == 0 ? rng.uniform(0.5, 1.5) : 0;
        // Room for the face, which sits up to about twice its width inside the photo.
        shot.place = {rng.uniform(0, 1920 - 3 * shot.faceWidth),
                      rng.uniform(0, 1080 - 3 * shot.faceWidth)};
        shot.clutter = static_cast<int>(shots.size());
        shots.push_back(shot);
    }
    return shots;
}

// Live capture `index` of a photo: 0 the photo itself as a camera's JPEG, the
// others counter frames.
cv::Mat LiveCapture(const cv::Mat& photo, const cv::Rect& face, const std::vector<Shot>& shots,
                    std::size_t index) {
    if (index == 0) return face_fixtures::Jpeg(photo, 85);
    return face_fixtures::CounterFrame(photo, face, shots[index - 1]);
}

// How the live chip is given to the network.
enum Strategy { kAsIs, kCardScale, kStrategies };
const char* const kStrategyNames[kStrategies] = {"live chip as it is",
                                                 "live chip reduced to the card's scale"};

struct Card {
    int person;
    std::vector<float> descriptor;
    double eyeDistance;
};

struct Capture {
    int person, shot;
    face::Problem problem;
    std::vector<float> descriptors[kStrategies];
};

struct Part {
    std::vector<Card> cards;
    std::vector<Capture> captures;
    std::map<std::string, std::map<std::string, int>> fixtures;  // made -> judged -> count
    std::vector<std::string> refusedGenuine;
    int missed = 0;
};

const double kCardEyeDistance = 25;  // measured median of the cards, printed below

void Describe(face::Models& models, const cv::Mat& picture, std::vector<float>& out,
              face::FoundFace* found = nullptr) {
    face::FoundFace face;
    if (!face::FindFace(models, picture, face)) return;
    out = models.Network().Describe(face.chip);
    if (found != nullptr) *found = face;
}

void AddFixtures(face::Models& models, const cv::Mat& original, const face::FoundFace& found,
                 Part& part) {
    const std::pair<const char*, cv::Mat> made[] = {
        {"dark-glasses", face_fixtures::WithDarkGlasses(original, found.eyes)},
        {"eyes-covered", face_fixtures::WithEyesCovered(original, found.eyes)},
    };
    std::vector<std::pair<std::string, cv::Mat>> frames;
    for (const auto& [what, picture] : made)
        frames.emplace_back(what, face_fixtures::CounterFrame(picture, found.box, Shot()));
    Shot dim, blurred;
    dim.light = 0.22;
    blurred.blur = 4.0;
    frames.emplace_back("too-dark", face_fixtures::CounterFrame(original, found.box, dim));
    frames.emplace_back("blurred", face_fixtures::CounterFrame(original, found.box, blurred));
    frames.emplace_back("too-small", face_fixtures::LowResolution(
                                         face_fixtures::CounterFrame(original, found.box, Shot())));
    for (const auto& [what, frame] : frames) {
        face::FoundFace face;
        std::string judged = "no face";
        if (face::FindFace(models, frame, face)) {
            const face::Problem p = Judge(models, face, what);
            judged = p == face::Problem::kNone ? "passed" : face::ProblemName(p);
        }
        ++part.fixtures[what][judged];
    }
}

void AddPerson(face::Models& models, const std::string& faces, int index, const Person& person,
               Part& part) {
    const cv::Mat original = images::ReadImage(faces + person.file, images::Colour::kBgr);
    face::FoundFace found;
    if (original.empty() || !face::FindFace(models, original, found)) {
        std::printf("  no face in %s\n", person.file.c_str());
        ++part.missed;
        return;
    }
    Card card{index, {}, 0};
    face::FoundFace cardFace;
    Describe(models, face_fixtures::CardPhoto(original, found.box), card.descriptor, &cardFace);
    if (card.descriptor.empty()) {
        std::printf("  no face in the card photo of %s\n", person.file.c_str());
        ++part.missed;
    } else {
        card.eyeDistance = cv::norm(cardFace.eyes[1] - cardFace.eyes[0]);
        part.cards.push_back(card);
    }
    static const std::vector<Shot> shots = CounterShots();
    for (std::size_t s = 0; s <= shots.size(); ++s) {
        face::FoundFace face;
        if (!face::FindFace(models, LiveCapture(original, found.box, shots, s), face)) {
            std::printf("  no face in %s shot %zu\n", person.file.c_str(), s);
            ++part.missed;
            continue;
        }
        Capture capture{index,
                        static_cast<int>(s),
                        Judge(models, face, person.file + " shot " + std::to_string(s)),
                        {}};
        if (capture.problem != face::Problem::kNone)
            part.refusedGenuine.push_back(person.file + " shot " + std::to_string(s) + ": " +
                                          face::ProblemName(capture.problem));
        capture.descriptors[kAsIs] = models.Network().Describe(face.chip);
        capture.descriptors[kCardScale] =
            models.Network().Describe(face::ChipAtScale(face.chip, kCardEyeDistance));
        part.captures.push_back(std::move(capture));
    }
    AddFixtures(models, original, found, part);
}

struct Errors {
    std::vector<double> genuine, impostor;  // distances

    int Rejected(double below) const {
        return static_cast<int>(
            std::count_if(genuine.begin(), genuine.end(), [&](double d) { return d >= below; }));
    }
    int Accepted(double below) const {
        return static_cast<int>(
            std::count_if(impostor.begin(), impostor.end(), [&](double d) { return d < below; }));
    }
};

// The distance that scores `score`.
double DistanceOfScore(int score) {
    double lo = 0, hi = 3;
    for (int i = 0; i < 60; ++i) {
        const double mid = (lo + hi) / 2;
        (face::Score(mid) >= score ? lo : hi) = mid;
    }
    return hi;
}

void PrintErrors(const char* what, const Errors& e) {
    std::printf("  %s: %zu same-person pairs, %zu different-people pairs\n", what, e.genuine.size(),
                e.impostor.size());
    std::printf("    score  distance  false rejects        false accepts\n");
    for (int score : {600, 650, 700, 750, 800}) {
        const double d = DistanceOfScore(score);
        const int fr = e.Rejected(d), fa = e.Accepted(d);
        std::printf("    %5d  %.3f     %4d (%5.1f %%)   %5d (%6.3f %%)\n", score, d, fr,
                    100.0 * fr / std::max<std::size_t>(1, e.genuine.size()), fa,
                    100.0 * fa / std::max<std::size_t>(1, e.impostor.size()));
    }
    std::vector<double> sorted = e.impostor;
    std::sort(sorted.begin(), sorted.end());
    if (sorted.empty()) return;
    const std::size_t allowed = sorted.size() / 1000;  // 0.1 %
    const double point = sorted[std::min(allowed, sorted.size() - 1)];
    const int fr = e.Rejected(point);
    std::printf(
        "    at most 0.1 %% false accepts below distance %.3f (score %d): %d false rejects "
        "(%.1f %%); smallest different-people distance %.3f, largest same-person %.3f\n",
        point, face::Score(point), fr, 100.0 * fr / std::max<std::size_t>(1, e.genuine.size()),
        sorted.front(),
        e.genuine.empty() ? 0.0 : *std::max_element(e.genuine.begin(), e.genuine.end()));
}

// The different-people pairs come from few photos: each card meets many
// captures of one photo, so they are far from independent.
void PrintImpostorSources(const std::vector<Person>& people, const Part& part) {
    std::set<std::pair<int, int>> photos;
    std::set<std::pair<std::string, std::string>> persons;
    for (const Card& card : part.cards)
        for (const Capture& k : part.captures) {
            const Person &a = people[card.person], &b = people[k.person];
            if (k.problem != face::Problem::kNone || !Comparable(a, b) || a.name == b.name)
                continue;
            photos.emplace(card.person, k.person);
            persons.emplace(std::min(a.name, b.name), std::max(a.name, b.name));
        }
    std::printf(
        "  different-people pairs come from %zu pairs of card and photo, %zu pairs of "
        "people\n",
        photos.size(), persons.size());
}

void Evaluate(const char* title, const std::vector<Person>& people, const Part& part) {
    std::printf("\n== %s: %zu cards, %zu captures (%d pictures without a face)\n", title,
                part.cards.size(), part.captures.size(), part.missed);
    std::printf("  captures the quality checks refuse (same-person side): %zu\n",
                part.refusedGenuine.size());
    for (const std::string& r : part.refusedGenuine) std::printf("    %s\n", r.c_str());
    std::printf("  quality fixtures (made -> judged):\n");
    for (const auto& [made, judged] : part.fixtures) {
        std::printf("    %-13s", made.c_str());
        for (const auto& [what, count] : judged) std::printf(" %s %d", what.c_str(), count);
        std::printf("\n");
    }
    std::vector<double> cardEyes;
    for (const Card& c : part.cards) cardEyes.push_back(c.eyeDistance);
    std::sort(cardEyes.begin(), cardEyes.end());
    if (!cardEyes.empty())
        std::printf("  card photos' eye distance: median %.1f, %.1f to %.1f pixels\n",
                    cardEyes[cardEyes.size() / 2], cardEyes.front(), cardEyes.back());
    PrintImpostorSources(people, part);
    for (int s = 0; s < kStrategies; ++s) {
        Errors one, best, mean, kindOne[kPairKinds], kindMean[kPairKinds];
        for (const Card& card : part.cards) {
            std::map<int, std::vector<double>> frames;  // person -> distances
            for (const Capture& k : part.captures) {
                if (k.problem != face::Problem::kNone) continue;
                if (!Comparable(people[card.person], people[k.person])) continue;
                const double d = face::DescriptorDistance(card.descriptor, k.descriptors[s]);
                const bool same = people[card.person].name == people[k.person].name;
                (same ? one.genuine : one.impostor).push_back(d);
                if (same) kindOne[KindOf(card.person, k.person, people)].genuine.push_back(d);
                frames[k.person].push_back(d);
            }
            for (const auto& [who, ds] : frames) {
                const bool same = people[card.person].name == people[who].name;
                // Frames three at a time, as CompareFace takes them.
                for (std::size_t i = 0; i + 3 <= ds.size(); i += 3) {
                    const double b = std::min({ds[i], ds[i + 1], ds[i + 2]});
                    // The mean of the three scores, as CompareFace takes it.
                    const int score =
                        (face::Score(ds[i]) + face::Score(ds[i + 1]) + face::Score(ds[i + 2])) / 3;
                    const double m = DistanceOfScore(score) - 1e-9;
                    (same ? best.genuine : best.impostor).push_back(b);
                    (same ? mean.genuine : mean.impostor).push_back(m);
                    if (same) kindMean[KindOf(card.person, who, people)].genuine.push_back(m);
                }
            }
        }
        std::printf(" %s\n", kStrategyNames[s]);
        PrintErrors("one frame", one);
        PrintErrors("best of three frames", best);
        PrintErrors("mean of three frames", mean);
        for (int kind = 0; kind < kPairKinds; ++kind) {
            if (kindOne[kind].genuine.empty()) continue;
            PrintErrors((kPairKindNames[kind] + std::string(", one frame")).c_str(), kindOne[kind]);
            PrintErrors((kPairKindNames[kind] + std::string(", mean of three frames")).c_str(),
                        kindMean[kind]);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: %s <face-model dir> <data/faces> [--held-out | --held-out-only]\n",
                     argv[0]);
        return 2;
    }
    const std::string modelDir = std::string(argv[1]) + "/";
    const std::string faces = std::string(argv[2]) + "/";
    bool heldOut = false, tuning = true;
    for (int i = 3; i < argc; ++i) {
        heldOut = heldOut || std::string(argv[i]) == "--held-out";
        if (std::string(argv[i]) == "--held-out-only") heldOut = true, tuning = false;
        g_printMeasures = g_printMeasures || std::string(argv[i]) == "--measures";
    }
    face::Models models;
    std::string error;
    if (!models.Load({"/usr/share/opencv4/haarcascades/"}, modelDir + face::kNetworkManifest,
                     modelDir + face::kLandmarkModel, modelDir + face::kSmallFaceModel, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const std::vector<Person> people = ReadPeople(faces + "people.tsv");
    Part tune, held;
    for (std::size_t i = 0; i < people.size(); ++i) {
        if (tuning && people[i].part == "tune")
            AddPerson(models, faces, static_cast<int>(i), people[i], tune);
        else if (heldOut && people[i].part == "held-out")
            AddPerson(models, faces, static_cast<int>(i), people[i], held);
    }
    if (tuning) Evaluate("tuning part", people, tune);
    if (heldOut) Evaluate("held-out part", people, held);
    return 0;
}
