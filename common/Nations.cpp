#include "torvane/common/Nations.h"

namespace common {
namespace {

constexpr int kNationCount = 56;

const char* const kNations[kNationCount] = {
    "汉",     "蒙古",   "回",       "藏",     "维吾尔",   "苗",   "彝",     "壮",
    "布依",   "朝鲜",   "满",       "侗",     "瑶",       "白",   "土家",   "哈尼",
    "哈萨克", "傣",     "黎",       "傈僳",   "佤",       "畲",   "高山",   "拉祜",
    "水",     "东乡",   "纳西",     "景颇",   "柯尔克孜", "土",   "达斡尔", "仫佬",
    "羌",     "布朗",   "撒拉",     "毛南",   "仡佬",     "锡伯", "阿昌",   "普米",
    "塔吉克", "怒",     "乌孜别克", "俄罗斯", "鄂温克",   "德昂", "保安",   "裕固",
    "京",     "塔塔尔", "独龙",     "鄂伦春", "赫哲",     "门巴", "珞巴",   "基诺",
};

constexpr int kOther = 97;
constexpr int kForeignOrigin = 98;

bool IsNation(int code) { return code >= 1 && code <= kNationCount; }

}  // namespace

const char* NationName(int code) {
    if (IsNation(code)) return kNations[code - 1];
    if (code == kOther) return "其他";
    if (code == kForeignOrigin) return "外国血统中国籍人士";
    return nullptr;
}

std::string NationNameWithSuffix(int code) {
    const char* name = NationName(code);
    if (name == nullptr) return {};
    return IsNation(code) ? std::string(name) + "族" : std::string(name);
}

}  // namespace common
