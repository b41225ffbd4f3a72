// libFuzzer target for the INI reader (conf.ini, devices.ini, DC_Reader.ini):
// IniFile::Parse with and without inline comments, HasKey and Get for the
// section and key names the text itself offers, and GetPrivateProfileString's
// cutting to a buffer size on the same text written to a file.
//
// The input is the INI text; FuzzedDataProvider takes its last two bytes for
// the buffer size and the option, so seed files are plain INI files.
// Besides crashes, it stops on a broken rule of the reader: a missing key
// gives the fallback, a present one its value whatever the fallback, names
// compare without regard to ASCII case, a value never spans lines, and
// GetPrivateProfileString gives Get's answer cut to bufferSize - 1 bytes.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "torvane/common/IniFile.h"

namespace {

// The file GetPrivateProfileString reads: a memory file reached through
// /proc/self/fd, so nothing is left on disk however the fuzzer ends.
class ScratchFile {
  public:
    ScratchFile() : fd_(::memfd_create("conf.ini", MFD_CLOEXEC)) {
        if (fd_ < 0) __builtin_trap();
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~ScratchFile() { ::close(fd_); }
    const std::string& Write(const std::string& text) {
        if (::ftruncate(fd_, 0) != 0) __builtin_trap();
        if (::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
            __builtin_trap();
        return path_;
    }

  private:
    int fd_;
    std::string path_;
};

void Check(bool holds) {
    if (!holds) __builtin_trap();
}

std::string Trim(const std::string& text) {
    const char* blanks = " \t\r\n\v\f";
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// ASCII letters in the other case, every other byte as it is.
std::string FlipCase(std::string text) {
    for (char& c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) c = static_cast<char>(c ^ 0x20);
    }
    return text;
}

void AddOnce(std::vector<std::string>& names, const std::string& name) {
    if (names.size() >= 6) return;
    for (const std::string& known : names)
        if (known == name) return;
    names.push_back(name);
}

// The section and key names written in the text (roughly as the reader takes
// them), plus a few that are usually absent.
void NamesIn(const std::string& text, std::vector<std::string>& sections,
             std::vector<std::string>& keys) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = Trim(text.substr(start, end - start));
        if (!line.empty() && line[0] == '[') {
            AddOnce(sections, Trim(line.substr(1, line.find(']') - 1)));
        } else if (line.find('=') != std::string::npos) {
            AddOnce(keys, Trim(line.substr(0, line.find('='))));
        }
        start = end + 1;
    }
    AddOnce(sections, "info");
    AddOnce(sections, "");
    AddOnce(keys, "port");
    AddOnce(keys, "");
}

const std::string kFallbackA = "\x01 fallback A";
const std::string kFallbackB = "\x02 fallback B";

void CheckLookups(const common::IniFile& ini, const std::string& section, const std::string& key) {
    const bool present = ini.HasKey(section, key);
    const std::string a = ini.Get(section, key, kFallbackA);
    const std::string b = ini.Get(section, key, kFallbackB);
    if (present) {
        Check(a == b);
        Check(a.find('\n') == std::string::npos);
    } else {
        Check(a == kFallbackA && b == kFallbackB);
    }
    Check(ini.HasKey(FlipCase(section), FlipCase(key)) == present);
    Check(ini.Get(FlipCase(section), FlipCase(key), kFallbackA) == a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static ScratchFile scratch;
    FuzzedDataProvider input(data, size);
    const std::size_t bufferSize = input.ConsumeIntegral<std::uint8_t>();
    const bool inlineComments = input.ConsumeBool();
    const std::string text = input.ConsumeRemainingBytesAsString();

    common::IniFile::Options options;
    options.inlineComments = inlineComments;
    const common::IniFile ini = common::IniFile::Parse(text, options);
    const common::IniFile plain = common::IniFile::Parse(text);

    std::vector<std::string> sections, keys;
    NamesIn(text, sections, keys);
    for (const std::string& section : sections) {
        for (const std::string& key : keys) {
            CheckLookups(ini, section, key);
            CheckLookups(plain, section, key);
        }
    }

    // GetPrivateProfileString reads the file without inline comments; one
    // name pair per input, picked by the buffer size, keeps the runs quick.
    const std::string& path = scratch.Write(text);
    const std::string& section = sections[bufferSize % sections.size()];
    const std::string& key = keys[bufferSize / 7 % keys.size()];
    std::string expected = plain.Get(section, key, kFallbackA);
    expected = bufferSize == 0 ? std::string() : expected.substr(0, bufferSize - 1);
    const std::string cut =
        common::GetPrivateProfileString(section, key, kFallbackA, bufferSize, path);
    Check(cut == expected);
    Check(bufferSize == 0 ? cut.empty() : cut.size() < bufferSize);
    return 0;
}
