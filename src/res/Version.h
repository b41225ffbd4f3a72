#pragma once

namespace res {

inline constexpr char kFileVersion[] = "1.0.0.1";
inline constexpr char kProductVersion[] = "1.0.0.1";
inline constexpr char kFileDescription[] = "Torvane";
inline constexpr char kInternalName[] = "Torvane.exe";

}  // namespace res
