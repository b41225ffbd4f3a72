// The private messages from the server thread to the main dialog, and the
// heap texts that some of them carry.
#pragma once

#include <memory>
#include <string_view>

#include "MessageQueue.h"
#include "Types.h"

constexpr UINT WM_CMD_INIT_CAM_LIB = WM_USER + 1001;  // 2025
constexpr UINT WM_CMD_START_PREVIEW = WM_USER + 1002;
constexpr UINT WM_CMD_STOP_PREVIEW = WM_USER + 1003;
constexpr UINT WM_CMD_SET_AUTO_CROP = WM_USER + 1004;
constexpr UINT WM_CMD_DO_CAPTURE = WM_USER + 1005;
constexpr UINT WM_CMD_READ_ID_CARD = WM_USER + 1006;
constexpr UINT WM_CMD_SET_JPG_QUALITY = WM_USER + 1007;
constexpr UINT WM_CMD_CAP2_HTTP_SERVER = WM_USER + 1008;
constexpr UINT WM_CMD_COMPARE_FACE = WM_USER + 1009;
constexpr UINT WM_CMD_READ_BARCODE = WM_USER + 1010;
constexpr UINT WM_CMD_IMAGE2_BASE64 = WM_USER + 1011;
constexpr UINT WM_CMD_GET_CAM_INDEX_BY_PID = WM_USER + 1012;
constexpr UINT WM_CMD_IREADSIEF05 = WM_USER + 1013;
constexpr UINT WM_CMD_IREADSIEF06 = WM_USER + 1014;
constexpr UINT WM_CMD_IVERIFYPIN = WM_USER + 1015;
constexpr UINT WM_CMD_ICHANGEPIN = WM_USER + 1016;
constexpr UINT WM_CMD_VIDEO_ROTATE = WM_USER + 1017;
constexpr UINT WM_CMD_VIDEO_ZOOM = WM_USER + 1018;
constexpr UINT WM_CMD_SET_DPI = WM_USER + 1019;
constexpr UINT WM_CMD_VIDEO_COLOR = WM_USER + 1020;
constexpr UINT WM_CMD_CAP2_BASE64 = WM_USER + 1023;  // 2047
constexpr UINT WM_CMD_CLEAN_BORDER = WM_USER + 1024;
constexpr UINT WM_CMD_CREATE_PDF = WM_USER + 1025;  // 2049

// A zero-terminated heap copy of `text`, as a message parameter. Whoever
// holds the parameter owns the copy.
std::uintptr_t NewTextParam(std::string_view text);

// Takes ownership of a text parameter back; the text is released with the
// returned pointer.
std::unique_ptr<char[]> TakeTextParam(std::uintptr_t param);

// Releases the heap text of a message that will never be handled.
void ReleaseMessageText(const platform::Message& message);
