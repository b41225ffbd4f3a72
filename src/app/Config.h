// conf.ini: [info] port, and the server's safety settings host, origins,
// hostnames, log_frames and send_queue_mb; [files] folders, max_megapixels and
// pdf_megapixels; [upload] hosts.
//
// The program reads the conf.ini beside itself; a user's own
// $XDG_CONFIG_HOME/torvane/conf.ini, when present, overrides it key by key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "handlers/FileAccess.h"
#include "platform/HotKey.h"
#include "server/ServerOptions.h"
#include "torvane/common/ImageHeader.h"

namespace app {

// The files a setting is read from: a key the user's file has wins over the
// program's, whatever its value; every other key comes from the program's.
struct ConfFiles {
    std::string program;  // the conf.ini in the program directory
    std::string user;     // the user's own conf.ini; empty: none
};

// $XDG_CONFIG_HOME/torvane/conf.ini, else ~/.config/torvane/conf.ini (a
// relative XDG_CONFIG_HOME is ignored, as the XDG rules say). The file need
// not exist. Empty when no home folder is known.
std::string UserConfPath();

// programDir/conf.ini with the user's own conf.ini over it.
ConfFiles ConfFilesFor(const std::string& programDir);

// The file a key's value comes from: the user's when it has the key, else the
// program's.
std::string ConfSourceOf(const ConfFiles& files, const std::string& section,
                         const std::string& key);

// The port as atoi of at most 19 characters of [info] port (default 39830).
int ReadPort(const ConfFiles& files);
int ReadPort(const std::string& confPath);

// [files] folders: the only folders pages may name files in (empty: any).
std::vector<std::string> ReadAllowedFolders(const ConfFiles& files);
std::vector<std::string> ReadAllowedFolders(const std::string& confPath);

// [files] max_megapixels= (one image), pdf_megapixels= (one PDF's images
// other than JPEG, which are held decoded) and pdf_megabytes= (its files).
handlers::ImageLimits ReadImageLimits(const ConfFiles& files);

// The show/hide hot key, "Ctrl+Shift+V": modifiers Ctrl (Control), Shift,
// Alt, Super (Win), at least one, each once, then one key (A-Z, 0-9,
// F1-F12), joined by '+', any case, blanks ignored. False for anything else,
// and `key` stays as it was.
bool ParseHotKey(const std::string& text, platform::HotKey* key);

// [info] hotkey, default Ctrl+Shift+V; a value that does not parse gives the
// default, with a line on standard error.
platform::HotKey ReadHotKey(const ConfFiles& files);

// Everything the server needs, the port included.
server::ServerOptions ReadServerOptions(const ConfFiles& files);
server::ServerOptions ReadServerOptions(const std::string& confPath);

}  // namespace app
