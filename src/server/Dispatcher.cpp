/*
 * Turns one request payload into a commands::Request and the actions it calls for. DispatchRequest
 * picks the first keyword row that matches the payload. RunCommand then has RequestOf cut that
 * row's fields out of the text with CutField and ToInt32. It posts the request through
 * RequestActions, and some rows also need activation, an acknowledgement, an upload check or the
 * PDF program. Nothing is kept between calls.
 */
#include "server/Dispatcher.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "commands/Commands.h"
#include "torvane/common/Cp936.h"

namespace server {

namespace {

using commands::Fields;

// Compared with the whole payload, apart from keyword matching, so it calls StopListening whether
// or not a keyword row also ran.
constexpr char kStopListening[] = "stop-listening";
constexpr char kResultMember[] = ",\"result\":\"0\"";

int IntField(std::string_view text, std::string_view name, char delimiter) {
    return ToInt32(CutField(text, name, delimiter));
}

// A field followed by another ends at ',' and the last ends at '}'. A missing field cuts to empty
// text, which ToInt32 reads as 0.
commands::Request RequestOf(const commands::Keyword& row, std::string_view text) {
    commands::Request request(row.command);
    switch (row.fields) {
        case Fields::CurrentCamera:
            request.index = -1;
            break;
        case Fields::Activate:
        case Fields::NoFields:
            break;
        case Fields::Index:
            request.index = IntField(text, "index", '}');
            break;
        case Fields::IndexAndFlag:
            request.index = IntField(text, "index", ',');
            request.flag = IntField(text, "flag", '}');
            break;
        case Fields::IndexAndPath:
            request.index = IntField(text, "index", ',');
            request.text = common::WithoutSurroundingQuotes(CutField(text, "filepath", '}'));
            break;
        case Fields::IndexAndUrl:
            request.index = IntField(text, "index", ',');
            // The URL keeps its bytes apart from '"' and '\\', which are removed.
            request.text = common::Cp936RemoveChars(CutField(text, "flag", '}'), "\"\\");
            break;
        case Fields::IndexText:
            request.text = CutField(text, "index", '}');
            break;
        case Fields::CreatePdf:
            request.pdfOutput = CutField(text, "pdfpath", ',');
            request.pdfImages = CutField(text, "imgpath", '}');
            break;
    }
    return request;
}

// For Activate the sender becomes active before the request is posted and before the
// acknowledgement goes back.
void RunCommand(const commands::Keyword& row, std::string_view text, RequestActions& actions) {
    commands::Request request = RequestOf(row, text);
    switch (row.fields) {
        case Fields::Activate:
            actions.MakeSenderActive();
            actions.PostRequest(std::move(request));
            actions.Acknowledge(MakeAcknowledgement(text));
            break;
        case Fields::IndexAndUrl:
            // A destination the sender may not upload to travels as an empty
            // one, which the handler refuses without calling the library.
            if (!actions.UploadAllowed(request.text)) request.text.clear();
            actions.PostRequest(std::move(request));
            break;
        case Fields::CreatePdf: {
            // Built before the move empties the request. Images "a" and output "b" give "a|b",
            // with any quotes CutField left in place.
            std::string parameters = request.pdfImages + "|" + request.pdfOutput;
            actions.PostRequest(std::move(request));
            actions.StartPdfProgram(parameters);
        } break;
        default:
            actions.PostRequest(std::move(request));
            break;
    }
}

}  // namespace

// For {"index":3,"flag":1} with name index and ',', the search finds "\"index\":" and cuts "3".
// The delimiter is searched from the value's start, so a value containing it is cut short.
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
    // The limit is INT_MAX+1, so "-2147483648" still reaches INT_MIN. The min stops long digit
    // runs from overflowing, and the clamp maps a positive limit to INT_MAX, so "99999999999"
    // gives 2147483647. An empty or non-numeric value gives 0.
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
    // With no '}' the member goes at the end.
    ack.insert(brace == std::string_view::npos ? ack.size() : brace, kResultMember);
    return ack;
}

void DispatchRequest(const std::string& payload, RequestActions& actions) {
    // Keywords are only found before a zero byte, while the stop-listening check below compares
    // the full payload.
    std::string_view text(payload.c_str());  // searched up to the first zero byte
    for (const commands::Keyword& row : commands::kKeywords) {
        std::size_t found = common::Cp936Find(text, row.keyword);
        // A keyword at offset 0 does not count. Rows are tried in kKeywords order and only the
        // first match runs.
        if (found != std::string_view::npos && found > 0) {
            RunCommand(row, text, actions);
            break;
        }
    }
    if (payload == kStopListening) actions.StopListening();
}

}  // namespace server
