#include "ReplyText.h"

#include <cstdio>

#include "Cp936.h"

std::string CopyLibraryText(const char* text) { return text ? std::string(text) : std::string(); }

std::string JsonEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        unsigned char c = static_cast<unsigned char>(text[pos]);
        if (platform::IsCp936LeadByte(c) && pos + 1 < text.size()) {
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

// Appends `"key":"value"` with the value escaped.
void AppendMember(std::string& out, const char* key, const std::string& value) {
    out += '"';
    out += key;
    out += "\":\"";
    out += JsonEscape(value);
    out += '"';
}

}  // namespace

std::string BuildIdCardReply(bool read, const IdCardText& card, const std::string& cardImage) {
    std::string out = read ? "@I@{\"ret\":0, \"data\":{" : "@I@{\"ret\":1, \"data\":{";
    AppendMember(out, "Name", card.name);
    out += ", ";
    AppendMember(out, "Sex", card.sex);
    out += ", ";
    AppendMember(out, "Nation", card.nation);
    out += ", ";
    AppendMember(out, "Birthday", card.birthday);
    out += ", ";
    AppendMember(out, "Address", card.address);
    out += ", ";
    AppendMember(out, "IDCardNo", card.number);
    out += ", ";
    AppendMember(out, "GrantDept", card.department);
    out += ", ";
    AppendMember(out, "ValidDate", card.validDate);
    out += ", ";
    AppendMember(out, "Base64Photo", card.photoBase64);
    out += ", ";
    AppendMember(out, "Base64Image", cardImage);
    out += "}, \"mes\":\"\"}";
    return out;
}

// The reply's tabs and blanks stand exactly where pages have always found
// them.
std::string BuildCompareFaceReply(const FaceComparison& result, const IdCardText& card,
                                  const std::string& front, const std::string& back) {
    std::string out = "@CompareFace@{\"ret\":" + std::to_string(result.ret) +
                      ", \"data\":{\"Match\":" + std::to_string(result.match) + ", ";
    AppendMember(out, "PhotoFile", result.photoFile);
    out += ", ";
    AppendMember(out, "ImageFile1", result.imageFile1);
    out += ", \t";
    AppendMember(out, "ImageFile2", result.imageFile2);
    out += ", ";
    AppendMember(out, "name", card.name);
    out += ", ";
    AppendMember(out, "sex", card.sex);
    out += ", ";
    AppendMember(out, "Nation", card.nation);
    out += ", ";
    AppendMember(out, "Birthday", card.birthday);
    out += ", ";
    AppendMember(out, "Address", card.address);
    out += ", \t ";
    AppendMember(out, "IDCardNo", card.number);
    out += ", ";
    AppendMember(out, "GrantDept", card.department);
    out += ", ";
    AppendMember(out, "ValidDate", card.validDate);
    out += ", ";
    AppendMember(out, "Base64Photo", card.photoBase64);
    out += "\t , ";
    AppendMember(out, "Base64Front", front);
    out += ", ";
    AppendMember(out, "Base64Back", back);
    out += "}}";
    return out;
}

std::string FaceImageName(const std::string& imageFile1) {
    std::size_t cut = imageFile1.size() >= 4 ? imageFile1.size() - 4 : 0;
    return imageFile1.substr(0, cut) + "_face" + imageFile1.substr(cut);
}

void SplitString(std::string source, std::string separator, std::vector<std::string>& list) {
    if (separator.empty() || platform::Cp936Find(source, separator) == std::string::npos) return;
    std::string rest = std::move(source);
    for (;;) {
        std::size_t found = platform::Cp936Find(rest, separator);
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
        bool lead = platform::IsCp936LeadByte(static_cast<unsigned char>(text[pos])) &&
                    pos + 1 < text.size();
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
