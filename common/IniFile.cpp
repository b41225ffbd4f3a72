#include "torvane/common/IniFile.h"

#include <strings.h>

#include <fstream>
#include <sstream>

namespace common {
namespace {

std::string Trim(const std::string& text) {
    const char* blanks = " \t\r\n\v\f";
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    std::size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

std::string StripInlineComment(const std::string& value) {
    for (std::size_t i = 1; i < value.size(); ++i) {
        if ((value[i] == ';' || value[i] == '#') && (value[i - 1] == ' ' || value[i - 1] == '\t'))
            return value.substr(0, i);
    }
    return value;
}

std::string Unquote(const std::string& value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

bool SameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace

IniFile IniFile::Load(const std::string& path, Options options) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return IniFile{};
    std::ostringstream text;
    text << in.rdbuf();
    return Parse(text.str(), options);
}

IniFile IniFile::Parse(const std::string& text, Options options) {
    IniFile ini;
    std::istringstream lines(text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? text.substr(3) : text);
    std::string line;
    Section* current = nullptr;
    while (std::getline(lines, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            std::size_t close = line.find(']');
            ini.sections_.push_back(Section{Trim(line.substr(1, close - 1)), {}});
            current = &ini.sections_.back();
            continue;
        }
        std::size_t equals = line.find('=');
        if (current == nullptr || equals == std::string::npos) continue;
        std::string value = line.substr(equals + 1);
        if (options.inlineComments) value = StripInlineComment(value);
        current->entries.emplace_back(Trim(line.substr(0, equals)), Unquote(Trim(value)));
    }
    return ini;
}

const std::string* IniFile::Find(const std::string& section, const std::string& key) const {
    for (const Section& s : sections_) {
        if (!SameName(s.name, section)) continue;
        for (const auto& [name, value] : s.entries) {
            if (SameName(name, key)) return &value;
        }
        // Windows reads the first section of a name only.
        return nullptr;
    }
    return nullptr;
}

bool IniFile::HasKey(const std::string& section, const std::string& key) const {
    return Find(section, key) != nullptr;
}

std::string IniFile::Get(const std::string& section, const std::string& key,
                         const std::string& fallback) const {
    const std::string* value = Find(section, key);
    return value ? *value : fallback;
}

std::string GetPrivateProfileString(const std::string& section, const std::string& key,
                                    const std::string& fallback, std::size_t bufferSize,
                                    const std::string& path) {
    std::string value = IniFile::Load(path).Get(section, key, fallback);
    if (bufferSize == 0) return {};
    if (value.size() > bufferSize - 1) value.resize(bufferSize - 1);
    return value;
}

}  // namespace common
