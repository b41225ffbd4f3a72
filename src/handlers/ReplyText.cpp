#include "handlers/ReplyText.h"

#include <cstdio>
#include <initializer_list>

#include "commands/Commands.h"
#include "torvane/common/Cp936.h"

namespace handlers {

std::string CopyLibraryText(const char* text) { return text ? std::string(text) : std::string(); }

namespace {

// A lead byte pairs only with a byte that can follow it in CP936; anything
// else stands alone, so a quote after a stray lead byte is still escaped.
bool IsCp936TrailByte(unsigned char byte) { return byte >= 0x40 && byte <= 0xFE && byte != 0x7F; }

}  // namespace

std::string JsonEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        unsigned char c = static_cast<unsigned char>(text[pos]);
        if (common::IsCp936LeadByte(c) && pos + 1 < text.size() &&
            IsCp936TrailByte(static_cast<unsigned char>(text[pos + 1]))) {
            out.append(text.substr(pos++, 2));
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string TrimSpaces(std::string_view text) {
    constexpr std::string_view kSpaces = " \t\n\v\f\r";
    std::size_t first = text.find_first_not_of(kSpaces);
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(kSpaces) - first + 1));
}

std::string BuildCameraList(int count, bool numberedOnly,
                            const std::function<std::string(int)>& nameOf) {
    std::string list;
    for (int index = 0; index < count; ++index) {
        std::string name = numberedOnly ? std::string() : nameOf(index);
        if (name.empty()) name = "USB Camera" + std::to_string(index + 1);
        list += name;
        list += "@|@";
    }
    return list;
}

namespace {

// One `"key":"value"` of a JSON reply and the text that follows it, which
// keeps the blanks and tabs pages have always seen.
struct Member {
    const char* key;
    const std::string& value;
    const char* after;
};

void AppendMembers(std::string& out, std::initializer_list<Member> members) {
    for (const Member& member : members) {
        out += '"';
        out += member.key;
        out += "\":\"";
        out += JsonEscape(member.value);
        out += '"';
        out += member.after;
    }
}

}  // namespace

std::string BuildIdCardReply(bool read, const IdCardText& card, const std::string& cardImage) {
    std::string out = commands::ReplyTag(commands::Command::ReadIDCard);
    out += read ? "{\"ret\":0, \"data\":{" : "{\"ret\":1, \"data\":{";
    AppendMembers(out, {{"Name", card.name, ", "},
                        {"Sex", card.sex, ", "},
                        {"Nation", card.nation, ", "},
                        {"Birthday", card.birthday, ", "},
                        {"Address", card.address, ", "},
                        {"IDCardNo", card.number, ", "},
                        {"GrantDept", card.department, ", "},
                        {"ValidDate", card.validDate, ", "},
                        {"Base64Photo", card.photoBase64, ", "},
                        {"Base64Image", cardImage, ""}});
    out += "}, \"mes\":\"\"}";
    return out;
}

std::string BuildCompareFaceReply(const FaceComparison& result, const IdCardText& card,
                                  const std::string& front, const std::string& back) {
    std::string out = commands::ReplyTag(commands::Command::CompareFace) +
                      ("{\"ret\":" + std::to_string(result.ret)) +
                      ", \"data\":{\"Match\":" + std::to_string(result.match) + ", ";
    AppendMembers(out, {{"PhotoFile", result.photoFile, ", "},
                        {"ImageFile1", result.imageFile1, ", \t"},
                        {"ImageFile2", result.imageFile2, ", "},
                        {"name", card.name, ", "},
                        {"sex", card.sex, ", "},
                        {"Nation", card.nation, ", "},
                        {"Birthday", card.birthday, ", "},
                        {"Address", card.address, ", \t "},
                        {"IDCardNo", card.number, ", "},
                        {"GrantDept", card.department, ", "},
                        {"ValidDate", card.validDate, ", "},
                        {"Base64Photo", card.photoBase64, "\t , "},
                        {"Base64Front", front, ", "},
                        {"Base64Back", back, ""}});
    out += "}}";
    return out;
}

std::string FaceImageName(const std::string& imageFile1) {
    std::size_t cut = imageFile1.size() >= 4 ? imageFile1.size() - 4 : 0;
    return imageFile1.substr(0, cut) + "_face" + imageFile1.substr(cut);
}

void SplitString(std::string source, std::string separator, std::vector<std::string>& list) {
    if (separator.empty() || common::Cp936Find(source, separator) == std::string::npos) return;
    std::string rest = std::move(source);
    for (;;) {
        std::size_t found = common::Cp936Find(rest, separator);
        if (found == std::string::npos) {
            if (!rest.empty()) list.push_back(rest);
            return;
        }
        if (found > 0) list.push_back(rest.substr(0, found));
        rest = rest.substr(found + separator.size());
    }
}

std::string CollapseBackslashPairs(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        bool lead =
            common::IsCp936LeadByte(static_cast<unsigned char>(text[pos])) && pos + 1 < text.size();
        if (lead) {
            out.append(text.substr(pos, 2));
            pos += 2;
        } else if (text[pos] == '\\' && pos + 1 < text.size() && text[pos + 1] == '\\') {
            out += '\\';
            pos += 2;
        } else {
            out += text[pos++];
        }
    }
    return out;
}

}  // namespace handlers
