#include "torvane/common/Cp936.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>

namespace common {
namespace {

// GB18030 holds every CP936 (GBK) character with the same bytes, and every
// other character too (in four bytes): names outside GBK survive.
constexpr char kCodePage[] = "GB18030";

std::size_t CharLength(std::string_view text, std::size_t pos) {
    return IsCp936LeadByte(static_cast<unsigned char>(text[pos])) && pos + 1 < text.size() ? 2 : 1;
}

bool IsAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// One iconv descriptor per thread and direction: iconv_t is not thread-safe.
class Converter {
  public:
    Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Converter() {
        if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // Converts `text`; each byte that cannot be converted is replaced by
    // `replacement` (or by `byte80` when it is a lone 0x80 and that is given)
    // and skipped.
    std::string Convert(std::string_view text, std::string_view replacement,
                        std::string_view byte80 = {}) {
        std::string out;
        if (cd_ == reinterpret_cast<iconv_t>(-1)) return std::string(text);
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        char buffer[4096];
        char* in = const_cast<char*>(text.data());
        std::size_t inLeft = text.size();
        while (inLeft > 0) {
            char* outPtr = buffer;
            std::size_t outLeft = sizeof buffer;
            std::size_t rc = iconv(cd_, &in, &inLeft, &outPtr, &outLeft);
            out.append(buffer, outPtr - buffer);
            if (rc != static_cast<std::size_t>(-1)) continue;
            if (errno == E2BIG) continue;
            // EILSEQ or EINVAL: skip one byte and mark the gap.
            bool euro = !byte80.empty() && static_cast<unsigned char>(*in) == 0x80;
            out.append(euro ? byte80 : replacement);
            ++in;
            --inLeft;
            iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        }
        return out;
    }

  private:
    iconv_t cd_;
};

}  // namespace

std::size_t Cp936Find(std::string_view text, std::string_view needle, std::size_t from) {
    if (needle.empty()) return from <= text.size() ? from : std::string_view::npos;
    for (std::size_t pos = from; pos + needle.size() <= text.size(); pos += CharLength(text, pos)) {
        if (text.compare(pos, needle.size(), needle) == 0) return pos;
    }
    return std::string_view::npos;
}

std::size_t Cp936FindLast(std::string_view text, char ch) {
    std::size_t found = std::string_view::npos;
    for (std::size_t pos = 0; pos < text.size(); pos += CharLength(text, pos)) {
        if (text[pos] == ch) found = pos;
    }
    return found;
}

std::string Cp936RemoveChars(std::string_view text, std::string_view unwanted) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t length = CharLength(text, pos);
        if (length == 2 || unwanted.find(text[pos]) == std::string_view::npos)
            out.append(text.substr(pos, length));
        pos += length;
    }
    return out;
}

std::string Cp936ToUtf8(std::string_view text) {
    if (IsAscii(text)) return std::string(text);
    thread_local Converter converter("UTF-8", kCodePage);
    // A lone 0x80 is no GB18030 character; in CP936 text it is the euro sign.
    return converter.Convert(text, "\xEF\xBF\xBD", "\xE2\x82\xAC");
}

std::string Utf8ToCp936(std::string_view text) {
    if (IsAscii(text)) return std::string(text);
    thread_local Converter converter(kCodePage, "UTF-8");
    return converter.Convert(text, "?");
}

std::string WithoutSurroundingQuotes(std::string_view text) {
    std::size_t first = text.find_first_not_of('"');
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of('"') - first + 1));
}

}  // namespace common
