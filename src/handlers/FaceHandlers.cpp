// Comparing the card holder's photo with a live capture.
#include <unistd.h>

#include "handlers/CommandHandlers.h"
#include "handlers/IdCardHandlers.h"
#include "platform/Paths.h"
#include "server/Outbound.h"
#include "torvane/devices/FaceRecognition.h"
#include "torvane/devices/Lumarrow.h"

namespace {

constexpr char kScratchFileName[] = "kq123.jpg";

FaceComparison Compare(DYPFaceCompareFunc compare, const std::string& photo,
                       const std::string& capture) {
    FaceComparison result;
    result.photoFile = photo;
    result.imageFile1 = capture;
    if (platform::FileExists(photo) && platform::FileExists(capture)) {
        if (compare != nullptr) {
            result.match = compare(photo.c_str(), capture.c_str());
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

}  // namespace

LRESULT CommandHandlers::OnCompareFace(const commands::Request& request) {
    FaceComparison result;
    {
        // The holder photo, the capture and the face found in it are
        // scratch files of this user alone.
        platform::PrivateFilesScope privateFiles;
        std::string photo;
        if (KqReadIDCard()) photo = CopyLibraryText(KqGetIDHeadImagePath());

        // A file left by an earlier request must not pass for this capture.
        std::string capture = platform::TempPath() + kScratchFileName;
        unlink(capture.c_str());
        KqCapture(request.index, capture.c_str());
        result = Compare(m_libraries.FaceCompare(), photo, capture);
    }
    IdCardText card = ReadIdCardText(false);
    std::string front = CopyLibraryText(KqMakeIDCardFrontBase64());
    std::string back = CopyLibraryText(KqMakeIDCardBackBase64());
    SendToClient(request, AnsiToUtf8(BuildCompareFaceReply(result, card, front, back).c_str()));
    return 0;
}
