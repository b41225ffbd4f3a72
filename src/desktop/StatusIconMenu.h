// What the status item (StatusIcon.cpp) shares with its com.canonical.dbusmenu
// menu (StatusIconMenu.cpp): the menu's object, interface and item ids.
#pragma once

namespace desktop {

inline constexpr char kMenuPath[] = "/MenuBar";
inline constexpr char kMenuInterface[] = "com.canonical.dbusmenu";

inline constexpr int kShowId = 1;
inline constexpr int kAboutId = 2;
inline constexpr int kQuitId = 3;

// The menu's introspection data, which the item exports with it.
extern const char kMenuXml[];

}  // namespace desktop
