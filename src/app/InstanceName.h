#pragma once

namespace app {

// The name of the single-instance lock (<runtime dir>/<name>.lock) and of the
// `--toggle` FIFO beside it. Every version must use the same name, or an old
// and a new one would run side by side: it stays the identifier the service
// has always used.
inline constexpr char kInstanceName[] = "{6F3A2C1E-9B7D-4E58-A1C4-3D2B8E7F0A95}";

}  // namespace app
