#include "server/Dispatcher.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "commands/Commands.h"
#include "commands/TextParam.h"
#include "torvane/common/Cp936.h"

namespace {

using commands::Command;
using commands::Fields;

constexpr char kStopListening[] = "stop-listening";
constexpr char kResultMember[] = ",\"result\":\"0\"";

WPARAM IntParam(int value) { return static_cast<WPARAM>(static_cast<LPARAM>(value)); }

int IntField(std::string_view text, std::string_view name, char delimiter) {
    return ToInt32(CutField(text, name, delimiter));
}

// Posts a message that carries a heap text where the row says; releases the
// text if the post fails.
void PostWithText(RequestActions& actions, const Command& row, const std::string& text, int other) {
    std::uintptr_t param = NewTextParam(text);
    bool posted =
        row.text == commands::Text::InWParam
            ? actions.PostToDialog(row.message, param, 0)
            : actions.PostToDialog(row.message, IntParam(other), static_cast<LPARAM>(param));
    if (!posted) TakeTextParam(param);
}

void RunCommand(const Command& row, std::string_view text, RequestActions& actions) {
    switch (row.fields) {
        case Fields::CurrentCamera:
            actions.PostToDialog(row.message, 0, -1);
            break;
        case Fields::Activate:
            actions.MakeSenderActive();
            actions.PostToDialog(row.message, 0, 0);
            actions.Acknowledge(MakeAcknowledgement(text));
            break;
        case Fields::NoFields:
            actions.PostToDialog(row.message, 0, 0);
            break;
        case Fields::IndexInLParam:
            actions.PostToDialog(row.message, 0, IntField(text, "index", '}'));
            break;
        case Fields::IndexInWParam:
            actions.PostToDialog(row.message, IntParam(IntField(text, "index", '}')), 0);
            break;
        case Fields::IndexAndFlag:
            actions.PostToDialog(row.message, IntParam(IntField(text, "index", ',')),
                                 IntField(text, "flag", '}'));
            break;
        case Fields::IndexAndPath:
            PostWithText(actions, row,
                         common::WithoutSurroundingQuotes(CutField(text, "filepath", '}')),
                         IntField(text, "index", ','));
            break;
        case Fields::IndexAndUrl: {
            // A destination the sender may not upload to travels as an empty
            // one, which the handler refuses without calling the library.
            std::string url = common::Cp936RemoveChars(CutField(text, "flag", '}'), "\"\\");
            if (!actions.UploadAllowed(url)) url.clear();
            PostWithText(actions, row, url, IntField(text, "index", ','));
        } break;
        case Fields::IndexText:
            PostWithText(actions, row, CutField(text, "index", '}'), 0);
            break;
        case Fields::CreatePdf: {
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
    std::size_t found = common::Cp936Find(text, search);
    if (found == std::string_view::npos) return {};
    std::size_t start = found + search.size();
    std::size_t end = common::Cp936Find(text, std::string_view(&delimiter, 1), start);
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
    std::size_t brace = common::Cp936FindLast(text, '}');
    ack.insert(brace == std::string_view::npos ? ack.size() : brace, kResultMember);
    return ack;
}

void DispatchRequest(const std::string& payload, RequestActions& actions) {
    std::string_view text(payload.c_str());  // searched up to the first zero byte
    for (const Command& row : commands::kCommands) {
        std::size_t found = common::Cp936Find(text, row.keyword);
        if (found != std::string_view::npos && found > 0) {
            RunCommand(row, text, actions);
            break;
        }
    }
    if (payload == kStopListening) actions.StopListening();
}
