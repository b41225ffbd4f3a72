// Comparing the card holder's photo with live captures.
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "handlers/CommandHandlers.h"
#include "handlers/FaceFrames.h"
#include "handlers/IdCardHandlers.h"
#include "platform/Paths.h"
#include "server/Outbound.h"
#include "server/PageNotices.h"
#include "torvane/common/Cp936.h"
#include "torvane/common/Log.h"
#include "torvane/devices/FaceRecognition.h"
#include "torvane/devices/Lumarrow.h"

namespace handlers {

namespace {

const common::LogTopic kLog("handlers");

constexpr char kScratchFileName[] = "kq123.jpg";

// `compare` gives the score of the photo and the capture, both existing.
FaceComparison Compare(const std::function<int()>& compare, const std::string& photo,
                       const std::string& capture) {
    FaceComparison result;
    result.photoFile = photo;
    result.imageFile1 = capture;
    if (platform::FileExists(photo) && platform::FileExists(capture)) {
        if (compare) {
            result.match = compare();
            if (result.match >= DYP_FACE_MATCH_SCORE) {
                result.imageFile2 = FaceImageName(capture);
                result.ret = 0;
            }
        }
    } else if (!platform::FileExists(photo)) {
        result.ret = 2;
    } else if (!platform::FileExists(capture)) {
        result.ret = 3;
    }
    return result;
}

// Several frames from the camera, each compared with the photo; the best
// frame is left as the capture. Returns the mean score of the frames that
// could be compared and, when none could, the library's reason.
FramesOutcome CompareFrames(int camera, DYPFaceCompareFunc compare,
                            DYPFaceLastProblemFunc lastProblem, const std::string& photo,
                            const std::string& capture) {
    const std::vector<FrameScore> frames = TakeFrames(
        capture, [camera](const std::string& file) { KqCapture(camera, file.c_str()); },
        [&](const std::string& file, std::string& problem) {
            if (!platform::FileExists(file)) return 0;
            const int score = compare(photo.c_str(), file.c_str());
            const char* why = lastProblem != nullptr ? lastProblem() : nullptr;
            if (score <= 0 && why != nullptr) problem = why;
            return score;
        });
    const FramesOutcome outcome = CombineFrames(frames);
    KeepBestFrame(frames, outcome.best, capture, outcome.match >= DYP_FACE_MATCH_SCORE);
    return outcome;
}

}  // namespace

// What CompareFace takes from the card reader, all of it at the read: a later
// read changes the library's card.
struct HolderCard {
    std::string photo;  // the holder photo's file; empty without a card
    IdCardText card;
    std::string front, back;
};

namespace {

// \context the card thread
HolderCard ReadHolderCard() {
    HolderCard holder;
    if (KqReadIDCard()) holder.photo = CopyLibraryText(KqGetIDHeadImagePath());
    holder.card = ReadIdCardText(false);
    holder.front = CopyLibraryText(KqMakeIDCardFrontBase64());
    holder.back = CopyLibraryText(KqMakeIDCardBackBase64());
    return holder;
}

}  // namespace

// The card is read on the card thread; the captures and their comparison run
// on the GUI thread, which alone drives the camera, and the next card
// read waits until they are done with the holder photo's file.
void CommandHandlers::OnCompareFace(const commands::Request& request) {
    cardThread_.Post([this, request](CardThread::Job& job) {
        HolderCard holder = ReadHolderCard();
        CardReplyScope reply(job);
        if (!reply.Begun() || !settings_.runOnDialogThread) return;
        std::shared_ptr<void> hold = job.HoldNext();
        settings_.runOnDialogThread([this, request, holder = std::move(holder), hold] {
            CompareWithCamera(request, holder);
        });
    });
}

void CommandHandlers::CompareWithCamera(const commands::Request& request,
                                        const HolderCard& holder) {
    FaceComparison result;
    FramesOutcome frames;
    {
        // The captures and the face found in them are scratch files of this
        // user alone.
        platform::PrivateFilesScope privateFiles;
        const std::string& photo = holder.photo;

        // Files left by an earlier request must not pass for this capture.
        const std::string capture = platform::TempPath() + kScratchFileName;
        RemoveFrameFiles(capture);
        const DYPFaceCompareFunc compare = libraries_.FaceCompare();
        std::function<int()> score;
        if (compare != nullptr && platform::FileExists(photo)) {
            frames =
                CompareFrames(request.index, compare, libraries_.FaceLastProblem(), photo, capture);
            score = [&frames] { return frames.match; };
        } else {
            KqCapture(request.index, capture.c_str());
            if (compare != nullptr) score = [&] { return compare(photo.c_str(), capture.c_str()); };
        }
        result = Compare(score, photo, capture);
    }
    if (result.match == 0 && !frames.problem.empty()) {
        common::Log(kLog) << "CompareFace: could not compare the face: " << frames.problem;
        server::SendNoticeToClient(request, server::kNoticeFacePrefix + frames.problem);
    }
    server::SendToClient(
        request,
        common::Cp936ToUtf8(
            BuildCompareFaceReply(result, holder.card, holder.front, holder.back).c_str()));
}

}  // namespace handlers
