// Identifiers of the dialogs, strings, icon, controls and commands.
#pragma once

constexpr unsigned IDM_ABOUTBOX = 0x0010;
constexpr int ID_HOTKEY_TOGGLE = 0xC006;

// Dialog 102's layout in dialog units, and the pixels of one dialog unit in
// its 9-point shell font (a character cell of 7 x 15 pixels: 4 units across,
// 8 down).
constexpr int kMainDialogWidthDu = 323;
constexpr int kMainDialogHeightDu = 268;
constexpr int kVideoLeftDu = 0;
constexpr int kVideoTopDu = 0;
constexpr int kVideoWidthDu = 324;
constexpr int kVideoHeightDu = 240;
constexpr int DuToPixelsX(int du) { return du * 7 / 4; }
constexpr int DuToPixelsY(int du) { return du * 15 / 8; }
