// Settings of a test double: an INI file named by an environment variable.
// Texts are UTF-8 in the file and handed out in CP936; the value <null>
// stands for a null pointer.
#pragma once

#include <cstdlib>
#include <string>

#include "torvane/common/Cp936.h"
#include "torvane/common/IniFile.h"

class DoubleConfig {
  public:
    explicit DoubleConfig(const char* variable) {
        const char* path = std::getenv(variable);
        if (path != nullptr) ini_ = common::IniFile::Load(path);
    }

    std::string Get(const std::string& section, const std::string& key,
                    const std::string& fallback = "") const {
        return ini_.Get(section, key, fallback);
    }
    int GetInt(const std::string& section, const std::string& key, int fallback) const {
        std::string value = ini_.Get(section, key, "");
        return value.empty() ? fallback : std::atoi(value.c_str());
    }
    bool IsNull(const std::string& section, const std::string& key) const {
        return ini_.Get(section, key, "") == "<null>";
    }
    std::string Text(const std::string& section, const std::string& key) const {
        return common::Utf8ToCp936(ini_.Get(section, key, ""));
    }

  private:
    common::IniFile ini_;
};
