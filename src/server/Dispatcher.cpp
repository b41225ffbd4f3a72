#include "Dispatcher.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "Cp936.h"
#include "Messages.h"

namespace {

// How a command's fields are read and posted.
enum class Shape {
    CurrentCamera,  // post (0, -1)
    Activate,       // InitCamLib: active client, post (0, 0), acknowledgement
    NoFields,       // post (0, 0)
    IndexInLParam,  // index to '}' -> (0, index)
    IndexInWParam,  // index to '}' -> (index, 0)
    IndexAndFlag,   // index to ',', flag to '}' -> (index, flag)
    IndexAndPath,   // index to ',', filepath to '}' (text, outer quotes stripped)
    IndexAndUrl,    // index to ',', flag to '}' (text, quotes and backslashes removed)
    IndexText,      // index to '}' as text, unchanged -> (text, 0)
    CreatePdf,      // pdfpath to ',', imgpath to '}': stored, posted, program started
};

struct CommandRow {
    const char* keyword;
    Shape shape;
    UINT message;
};

// Tested in this order; the first keyword found at an offset above 0 wins.
// "UnInitCamLib" holds "InitCamLib" and must stay before it.
constexpr CommandRow kCommandTable[] = {
    {"UnInitCamLib", Shape::CurrentCamera, WM_CMD_STOP_PREVIEW},
    {"InitCamLib", Shape::Activate, WM_CMD_INIT_CAM_LIB},
    {"StartPreview", Shape::IndexInLParam, WM_CMD_START_PREVIEW},
    {"StopPreview", Shape::IndexInLParam, WM_CMD_STOP_PREVIEW},
    {"DoCapture", Shape::IndexAndPath, WM_CMD_DO_CAPTURE},
    {"SetAutoCrop", Shape::IndexAndFlag, WM_CMD_SET_AUTO_CROP},
    {"ReadIDCard", Shape::NoFields, WM_CMD_READ_ID_CARD},
    {"SetJPGQuality", Shape::IndexAndFlag, WM_CMD_SET_JPG_QUALITY},
    {"Cap2HttpServer", Shape::IndexAndUrl, WM_CMD_CAP2_HTTP_SERVER},
    {"CompareFace", Shape::IndexInWParam, WM_CMD_COMPARE_FACE},
    {"ReadBarcode", Shape::IndexInWParam, WM_CMD_READ_BARCODE},
    {"Image2Base64", Shape::IndexText, WM_CMD_IMAGE2_BASE64},
    {"GetCamIndexByPID", Shape::IndexText, WM_CMD_GET_CAM_INDEX_BY_PID},
    {"IREADSIEF05", Shape::NoFields, WM_CMD_IREADSIEF05},
    {"IREADSIEF06", Shape::NoFields, WM_CMD_IREADSIEF06},
    {"IVERIFYPIN", Shape::NoFields, WM_CMD_IVERIFYPIN},
    {"ICHANGEPIN", Shape::NoFields, WM_CMD_ICHANGEPIN},
    {"VideoRotate", Shape::IndexAndFlag, WM_CMD_VIDEO_ROTATE},
    {"VideoZoom", Shape::IndexAndFlag, WM_CMD_VIDEO_ZOOM},
    {"SetDPI", Shape::IndexAndFlag, WM_CMD_SET_DPI},
    {"VideoColor", Shape::IndexAndFlag, WM_CMD_VIDEO_COLOR},
    {"Cap2Base64", Shape::IndexInWParam, WM_CMD_CAP2_BASE64},
    {"CleanBorder", Shape::IndexAndFlag, WM_CMD_CLEAN_BORDER},
    {"CreatePDF", Shape::CreatePdf, WM_CMD_CREATE_PDF},
};

constexpr char kStopListening[] = "stop-listening";
constexpr char kResultMember[] = ",\"result\":\"0\"";

WPARAM IntParam(int value) { return static_cast<WPARAM>(static_cast<LPARAM>(value)); }

int IntField(std::string_view text, std::string_view name, char delimiter) {
    return ToInt32(CutField(text, name, delimiter));
}

// Trailing quotes first, then leading ones; nothing else changes.
std::string StripOuterQuotes(std::string path) {
    while (!path.empty() && path.back() == '"') path.pop_back();
    std::size_t first = path.find_first_not_of('"');
    return first == std::string::npos ? std::string() : path.substr(first);
}

// Posts a message that carries a heap text; releases the text if the post
// fails.
void PostWithText(RequestActions& actions, UINT message, const std::string& text, bool textInWParam,
                  int other) {
    std::uintptr_t param = NewTextParam(text);
    bool posted = textInWParam
                      ? actions.PostToDialog(message, param, 0)
                      : actions.PostToDialog(message, IntParam(other), static_cast<LPARAM>(param));
    if (!posted) TakeTextParam(param);
}

void RunCommand(const CommandRow& row, std::string_view text, RequestActions& actions) {
    switch (row.shape) {
        case Shape::CurrentCamera:
            actions.PostToDialog(row.message, 0, -1);
            break;
        case Shape::Activate:
            actions.MakeSenderActive();
            actions.PostToDialog(row.message, 0, 0);
            actions.Acknowledge(MakeAcknowledgement(text));
            break;
        case Shape::NoFields:
            actions.PostToDialog(row.message, 0, 0);
            break;
        case Shape::IndexInLParam:
            actions.PostToDialog(row.message, 0, IntField(text, "index", '}'));
            break;
        case Shape::IndexInWParam:
            actions.PostToDialog(row.message, IntParam(IntField(text, "index", '}')), 0);
            break;
        case Shape::IndexAndFlag:
            actions.PostToDialog(row.message, IntParam(IntField(text, "index", ',')),
                                 IntField(text, "flag", '}'));
            break;
        case Shape::IndexAndPath:
            PostWithText(actions, row.message, StripOuterQuotes(CutField(text, "filepath", '}')),
                         false, IntField(text, "index", ','));
            break;
        case Shape::IndexAndUrl:
            PostWithText(actions, row.message,
                         platform::Cp936RemoveChars(CutField(text, "flag", '}'), "\"\\"), false,
                         IntField(text, "index", ','));
            break;
        case Shape::IndexText:
            PostWithText(actions, row.message, CutField(text, "index", '}'), true, 0);
            break;
        case Shape::CreatePdf: {
            std::string pdfPath = CutField(text, "pdfpath", ',');
            std::string imagePaths = CutField(text, "imgpath", '}');
            actions.StorePdfTexts(pdfPath, imagePaths);
            actions.PostToDialog(row.message, 0, 0);
            actions.StartPdfProgram(imagePaths + "|" + pdfPath);
            break;
        }
    }
}

}  // namespace

std::string CutField(std::string_view text, std::string_view name, char delimiter) {
    std::string search = "\"" + std::string(name) + "\":";
    std::size_t found = platform::Cp936Find(text, search);
    if (found == std::string_view::npos) return {};
    std::size_t start = found + search.size();
    std::size_t end = platform::Cp936Find(text, std::string_view(&delimiter, 1), start);
    if (end == std::string_view::npos) return {};
    return std::string(text.substr(start, end - start));
}

int ToInt32(std::string_view value) {
    std::size_t pos = 0;
    auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (pos < value.size() && isSpace(value[pos])) ++pos;
    bool negative = false;
    if (pos < value.size() && (value[pos] == '+' || value[pos] == '-'))
        negative = value[pos++] == '-';
    constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<int>::max()} + 1;
    std::int64_t magnitude = 0;
    for (; pos < value.size() && value[pos] >= '0' && value[pos] <= '9'; ++pos)
        magnitude = std::min(kLimit, magnitude * 10 + (value[pos] - '0'));
    std::int64_t result = negative ? -magnitude : magnitude;
    return static_cast<int>(std::clamp<std::int64_t>(result, std::numeric_limits<int>::min(),
                                                     std::numeric_limits<int>::max()));
}

std::string MakeAcknowledgement(std::string_view text) {
    std::string ack(text);
    std::size_t brace = platform::Cp936FindLast(text, '}');
    ack.insert(brace == std::string_view::npos ? ack.size() : brace, kResultMember);
    return ack;
}

void DispatchRequest(const std::string& payload, RequestActions& actions) {
    std::string_view text(payload.c_str());  // searched up to the first zero byte
    for (const CommandRow& row : kCommandTable) {
        std::size_t found = platform::Cp936Find(text, row.keyword);
        if (found != std::string_view::npos && found > 0) {
            RunCommand(row, text, actions);
            break;
        }
    }
    if (payload == kStopListening) actions.StopListening();
}
