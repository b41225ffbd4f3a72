// Texts the command handlers build: camera lists, JSON replies, paths.
// Pure functions on CP936 text, so every reply can be checked byte for byte.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace handlers {

// The library's text, copied at once; null counts as empty.
std::string CopyLibraryText(const char* text);

// Quote, backslash and control characters escaped for a JSON string;
// double-byte characters are left whole.
std::string JsonEscape(std::string_view text);

// Without leading and trailing blanks, tabs, line feeds, vertical tabs,
// form feeds and carriage returns.
std::string TrimSpaces(std::string_view text);

// Every camera's name followed by "@|@"; an empty name, or every name when
// `numberedOnly`, becomes "USB Camera<index + 1>".
std::string BuildCameraList(int count, bool numberedOnly,
                            const std::function<std::string(int)>& nameOf);

// The card fields in reply order.
struct IdCardText {
    std::string name, sex, nation, birthday, address, number, department, validDate;
    std::string photoBase64;
};

std::string BuildIdCardReply(bool read, const IdCardText& card, const std::string& cardImage);

struct FaceComparison {
    int ret = 1;
    int match = 0;
    std::string photoFile, imageFile1, imageFile2;
};

std::string BuildCompareFaceReply(const FaceComparison& result, const IdCardText& card,
                                  const std::string& front, const std::string& back);

// `imageFile1` with "_face" before its last four characters.
std::string FaceImageName(const std::string& imageFile1);

// Appends the non-empty pieces of `source` between `separator`s; a source
// without any separator adds nothing.
void SplitString(std::string source, std::string separator, std::vector<std::string>& list);

// Every pair of backslashes, left to right, becomes one.
std::string CollapseBackslashPairs(std::string_view text);

}  // namespace handlers
