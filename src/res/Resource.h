// Identifiers of the dialogs, strings, icon, controls and commands.
#pragma once

constexpr int IDD_ABOUTBOX = 100;
constexpr int IDS_ABOUTBOX = 101;
constexpr int IDD_MAIN_DIALOG = 102;
constexpr int IDI_MAIN = 129;
constexpr int IDC_VIDEO = 1000;
constexpr unsigned IDM_ABOUTBOX = 0x0010;
constexpr int ID_HOTKEY_TOGGLE = 0xC006;
constexpr unsigned VK_V = 0x56;
