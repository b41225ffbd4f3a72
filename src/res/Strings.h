// The program's own texts. Console and message-box texts are UTF-8 (the
// console encoding here); texts that are part of a reply are CP936 bytes,
// converted with the reply like everything the device libraries give.
#pragma once

namespace res {

// Fixed name of the single-instance lock.
inline constexpr char kInstanceGuid[] = "{6F3A2C1E-9B7D-4E58-A1C4-3D2B8E7F0A95}";

inline constexpr char kMutexCreateFailed[] = "创建互斥量错误,程序退出!";
inline constexpr char kAlreadyRunning[] = "程序已经在运行中了,程序退出!";
inline constexpr char kReaderFunctionsMissing[] = "获取社保卡函数地址失败!";

// Dialog 102's caption.
inline constexpr char kMainDialogCaption[] = "Torvane";

inline constexpr char kAboutMenuItem[] = "关于 Torvane(&A)...";
// The status icon's menu: Show, the About item above, Quit.
inline constexpr char kShowMenuItem[] = "显示(&S)";
inline constexpr char kQuitMenuItem[] = "退出(&X)";
inline constexpr char kAboutCaption[] = "关于 Torvane";
inline constexpr char kAboutVersionLine[] = "Torvane，1.0 版";
inline constexpr char kAboutNoticeLine[] = "Copyright (C) Torvane developers";
inline constexpr char kAboutOkButton[] = "确定";

// The hot key as a desktop's shortcut settings list it.
inline constexpr char kHotKeyDescription[] = "显示或隐藏 Torvane 窗口";

// "条码结果:" in CP936: the label after ReadBarcode's reply tag.
inline constexpr char kBarcodeLabel[] = "\xCC\xF5\xC2\xEB\xBD\xE1\xB9\xFB:";

// The answer to an upload whose destination the page may not use, in the
// camera library's style of upload failures.
inline constexpr char kUploadRefused[] = "Upload failed: destination not allowed";

// Start refused: the private temporary folder is not this user's alone.
inline constexpr char kUnsafeTempFolder[] = "torvane: cannot start safely: ";
inline constexpr char kRunningAsRoot[] =
    "warning: torvane runs as root; it is meant to run as the logged-in user, whose "
    "files pages may then reach (as root, every file of the machine is in reach)";

}  // namespace res
