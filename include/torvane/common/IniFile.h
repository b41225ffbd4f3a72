// INI files with the semantics of Windows private profiles: section and key
// names compare without regard to case, values are trimmed and lose one pair
// of surrounding quotes, the first section and key of a name win.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace common {

class IniFile {
  public:
    struct Options {
        // Strip a comment that starts with ';' or '#' after white space in a
        // value line ("count=2   ; none"). Windows profiles keep such text.
        bool inlineComments = false;
    };

    // A missing or unreadable file reads as an empty one.
    static IniFile Load(const std::string& path, Options options);
    static IniFile Load(const std::string& path) { return Load(path, Options{}); }
    static IniFile Parse(const std::string& text, Options options);
    static IniFile Parse(const std::string& text) { return Parse(text, Options{}); }

    bool HasKey(const std::string& section, const std::string& key) const;
    std::string Get(const std::string& section, const std::string& key,
                    const std::string& fallback) const;

  private:
    struct Section {
        std::string name;
        std::vector<std::pair<std::string, std::string>> entries;
    };
    const std::string* Find(const std::string& section, const std::string& key) const;

    std::vector<Section> sections_;
};

// GetPrivateProfileStringA: the value, or `fallback` when the file, section
// or key is missing, cut to bufferSize - 1 bytes.
std::string GetPrivateProfileString(const std::string& section, const std::string& key,
                                    const std::string& fallback, std::size_t bufferSize,
                                    const std::string& path);

}  // namespace common
