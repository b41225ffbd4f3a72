// Still images (to a file, to Base64, to an HTTP server), an image file as
// Base64, and the capture options.
#include "commands/Commands.h"
#include "handlers/CommandHandlers.h"
#include "handlers/FileAccess.h"
#include "handlers/ReplyText.h"
#include "handlers/StillNotice.h"
#include "res/ReplyTexts.h"
#include "server/Outbound.h"
#include "torvane/common/Cp936.h"
#include "torvane/devices/Lumarrow.h"

namespace handlers {

namespace {

void SendReply(const commands::Request& request, const std::string& tag, const char* libraryText) {
    std::string reply = tag + CopyLibraryText(libraryText);
    server::SendToClient(request, common::Cp936ToUtf8(reply.c_str()));
}

}  // namespace

void CommandHandlers::OnSetAutoCrop(const commands::Request& request) {
    bool on = request.flag != 0;
    if (KqEnableAutoRotate(request.index, on ? 1 : 0) == 0)
        cameraSettings_.SetAutoCrop(request.index, on);
    TellSettings(request.index);
}

void CommandHandlers::OnDoCapture(const commands::Request& request) {
    std::string path = PagePath(request.text);
    CheckedFile file = CheckFile(path, FileUse::WriteCapture, settings_.allowedFolders);
    if (!file.Allowed()) {
        ReportRefusedFile("DoCapture", path, file.Rule());
        return;
    }
    KqCapture(request.index, file.LibraryName().c_str());
    if (std::string lost = file.Finish(); !lost.empty()) ReportRefusedFile("DoCapture", path, lost);
    NoticeIfStillFellBack(request);
}

void CommandHandlers::OnSetJPGQuality(const commands::Request& request) {
    if (KqSetJpgQuality(request.index, request.flag) == 0)
        cameraSettings_.SetQuality(request.index, request.flag);
    TellSettings(request.index);
}

void CommandHandlers::OnCap2HttpServer(const commands::Request& request) {
    std::string answer =
        request.text.empty()
            ? std::string(res::kUploadRefused)
            : CopyLibraryText(KqCapture2HttpServer(request.index, request.text.c_str()));
    SendReply(request, commands::ReplyTag(commands::Command::Cap2HttpServer), answer.c_str());
    if (!request.text.empty()) NoticeIfStillFellBack(request);
}

void CommandHandlers::OnImage2Base64(const commands::Request& request) {
    std::string path = Image2Base64Path(request.text);
    CheckedFile file = CheckFile(path, FileUse::ReadImage, settings_.allowedFolders);
    if (!file.Allowed()) {
        // The reply of a file that cannot be read: the bare tag.
        ReportRefusedFile("Image2Base64", path, file.Rule());
        SendReply(request, commands::ReplyTag(commands::Command::Image2Base64), "");
        return;
    }
    SendReply(request, commands::ReplyTag(commands::Command::Image2Base64),
              KqConvertBase64(file.LibraryName().c_str()));
}

void CommandHandlers::OnCap2Base64(const commands::Request& request) {
    SendReply(request, commands::ReplyTag(commands::Command::Cap2Base64),
              KqGetImageBase64(request.index));
    NoticeIfStillFellBack(request);
}

void CommandHandlers::OnCleanBorder(const commands::Request& request) {
    bool on = request.flag > 0;
    if (KqEnableCleanBorder(request.index, on ? 1 : 0, 0) == 0)
        cameraSettings_.SetCleanBorder(request.index, on);
    TellSettings(request.index);
}

}  // namespace handlers
