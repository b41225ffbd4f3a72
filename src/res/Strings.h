// The program's own texts for the console, the message boxes and the window,
// in UTF-8 (the console encoding here). Texts that go into replies are in
// ReplyTexts.h.
#pragma once

namespace res {

inline constexpr char kMutexCreateFailed[] = "创建互斥量错误,程序退出!";
inline constexpr char kAlreadyRunning[] = "程序已经在运行中了,程序退出!";
inline constexpr char kReaderFunctionsMissing[] = "获取社保卡函数地址失败!";

// The window's caption.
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

// Start refused: the private temporary folder is not this user's alone.
inline constexpr char kUnsafeTempFolder[] = "torvane: cannot start safely: ";
inline constexpr char kRunningAsRoot[] =
    "warning: torvane runs as root; it is meant to run as the logged-in user, whose "
    "files pages may then reach (as root, every file of the machine is in reach)";

}  // namespace res
