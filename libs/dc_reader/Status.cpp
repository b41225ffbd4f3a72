/*
 * Maps each Status to the short UTF-8 text a page shows. For CardError the detail is written as 4
 * uppercase hex digits and for ReaderError as 8, and for WrongPin it is a decimal count of tries.
 * Internal, and any value outside the enumerators, share one fallback text, so the result is never
 * empty.
 */
#include "Status.h"

#include <cstdio>

namespace dcr {
namespace {

// Gives zero-padded uppercase hex of at least `digits` digits; Hex(0x1F, 4) gives "001F". The
// 16-byte buffer holds the 8 digits used here plus the terminating zero, and snprintf cuts
// anything longer.
std::string Hex(std::uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, static_cast<unsigned>(value));
    return text;
}

}  // namespace

std::string FailureText(Status status, std::uint32_t detail) {
    switch (status) {
        case Status::Ok:
            return "成功";
        case Status::NoService:
            return "读卡服务(pcscd)未运行";
        case Status::NoReader:
            return "未找到读卡器";
        case Status::NoCard:
            return "读卡器中没有卡";
        case Status::CardRemoved:
            return "卡已被移除";
        case Status::ReaderBusy:
            return "读卡器被其他程序占用";
        case Status::CardUnresponsive:
            return "卡片无响应";
        case Status::NotSocialSecurityCard:
            return "不是社保卡";
        case Status::FileNotFound:
            return "卡上未找到文件";
        case Status::BadData:
            return "卡上数据不完整";
        case Status::AccessDenied:
            return "卡片拒绝读取";
        case Status::CardError:
            return "卡片操作失败(状态字" + Hex(detail, 4) + ")";
        case Status::ReaderError:
            return "读卡器通信失败(错误码" + Hex(detail, 8) + ")";
        case Status::WrongPin:
            return "PIN错误,还可尝试" + std::to_string(detail) + "次";
        case Status::PinBlocked:
            return "PIN已锁定";
        case Status::Cancelled:
            return "已取消输入PIN";
        case Status::PinTimeout:
            return "输入PIN超时";
        case Status::PinMismatch:
            return "两次输入的新PIN不一致";
        case Status::PinFormat:
            return "PIN须为4至8位数字";
        case Status::PinPromptUnavailable:
            return "无法启动PIN输入程序";
        case Status::Internal:
            // Internal leaves the switch so that it uses the same fallback text as a number
            // outside the enumerators.
            break;
    }
    return "社保卡库内部错误";
}

}  // namespace dcr
