/*
 * Runs the service's start checks without starting it and prints a report: the settings and where
 * each key came from, whether the port can be bound, the private folders, the camera, face and
 * card libraries, pcscd, and the cameras the camera library sees. Each check writes its own lines
 * to the stream and adds to one Findings: fatal entries for what stops the service, missing
 * entries for what it runs without. RunServiceCheck calls the checks in a fixed order. The camera
 * sections need the handle returned by CheckCameraLibrary, so they come last and are skipped when
 * that library did not load. DescribeFindings then prints both lists and turns them into the exit
 * status.
 */
#include "app/ServiceCheck.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <winscard.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "handlers/DeviceLibraries.h"
#include "platform/DynamicLibrary.h"
#include "platform/Paths.h"
#include "res/Version.h"
#include "server/Listeners.h"
#include "torvane/common/Cp936.h"
#include "torvane/common/IniFile.h"

namespace app {

namespace {

constexpr char kPcscLibrary[] = "libpcsclite.so.1";

// Returns `none` for an empty list, else the items joined by ", "; {"a", "b"} gives "a, b".
std::string Joined(const std::vector<std::string>& items, const char* none) {
    if (items.empty()) return none;
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

// "path", or "path -> target" when it is a symbolic link.
std::string Described(const std::string& path) {
    // readlink does not add a terminating null, so one byte is held back and the returned length
    // builds the string.
    char target[PATH_MAX];
    ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    // Zero or -1 means not a link or not readable, and the path is shown alone.
    if (length <= 0) return path;
    return path + " -> " + std::string(target, static_cast<std::size_t>(length));
}

// Read right after the failed load so the message belongs to it; "unknown error" when dlerror has
// nothing recorded.
std::string LoadError() {
    const char* error = dlerror();
    return error != nullptr ? error : "unknown error";
}

// Collects what stops the service and what it will do without.
struct Findings {
    // Any entry here makes the check end with status 1.
    std::vector<std::string> fatal;
    // Only reported; these never change the exit status.
    std::vector<std::string> missing;
};

// The other loopback address of the port: while another program holds it, the
// service's own pages on names that stand for it are not trusted.
void CheckOwnPages(const server::ServerOptions& options, std::ostream& out) {
    std::vector<boost::asio::ip::address> addresses = server::ListenAddresses(options.host);
    // The first address is counted as held without a test; each later one is bound in turn and
    // printed with its reason when it cannot be.
    std::vector<boost::asio::ip::address> holdable{addresses.front()};
    for (std::size_t i = 1; i < addresses.size(); ++i) {
        std::string why;
        if (PortIsFree(addresses[i].to_string(), options.port, &why))
            holdable.push_back(addresses[i]);
        else
            out << "  " << why << "\n";
    }
    // Only a note in the report: names whose addresses are not all held add no finding.
    std::string unheld = server::UnheldOwnPages(server::HeldBy(holdable, options.port));
    if (!unheld.empty())
        out << "  not trusted as this service's own pages: " << unheld
            << "\n  (the service would not hold every address of those names on its port)\n";
}

void CheckSettings(const ConfFiles& conf, Findings& findings, std::ostream& out) {
    // Appends a tag when the key's value comes from the user's file, found by comparing the source
    // path with conf.user.
    auto from = [&conf](const char* section, const char* key) {
        std::string source = ConfSourceOf(conf, section, key);
        return source == conf.user ? "  (user's conf.ini)" : "";
    };
    server::ServerOptions options = ReadServerOptions(conf);
    // The raw text of the key, from the file it comes from, so the report shows what was written
    // and not ReadPort's atoi result: "80abc" is shown as written while options.port is 80.
    std::string portText = common::GetPrivateProfileString("info", "port", "39830", 20,
                                                           ConfSourceOf(conf, "info", "port"));
    out << "Settings\n"
        << "  conf.ini:       " << Described(conf.program) << "\n"
        << "  user conf.ini:  " << (conf.user.empty() ? "(no home folder)" : conf.user)
        << (!conf.user.empty() && platform::FileExists(conf.user) ? "" : "  (absent)") << "\n"
        << "  port:           " << portText << from("info", "port") << "\n"
        << "  host:           " << options.host << from("info", "host") << "\n";
    std::string origins = options.origins.AllowsEvery()
                              ? "* (every page)"
                              : Joined(options.origins.Listed(), "(none listed)");
    out << "  origins:        " << origins << from("info", "origins") << "\n"
        << "                  (besides this service's own pages on port " << options.port
        << "; a page served\n"
        << "                  elsewhere, a local development server on another port too,\n"
        << "                  is listed with its port: origins=http://localhost:5173)\n"
        << "  hostnames:      " << Joined(options.hostnames, "(none)") << from("info", "hostnames")
        << "\n"
        << "  folders:        " << Joined(ReadAllowedFolders(conf), "(any)")
        << from("files", "folders") << "\n"
        << "  upload hosts:   " << Joined(options.uploadHosts, "(the page's own only)")
        << from("upload", "hosts") << "\n"
        << "  log_frames:     " << (options.logFrames ? 1 : 0) << from("info", "log_frames")
        << "\n";

    // Must come before PortIsFree, which casts to uint16_t: 70000 would wrap to 4464 and test the
    // wrong port. "abc" gives atoi 0 and this finding. The early return skips every port test.
    if (options.port < 1 || options.port > 65535) {
        findings.fatal.push_back("port \"" + portText + "\" is not a port number (1 to 65535)");
        return;
    }
    std::string why;
    // The own-pages check only makes sense once the configured address itself can be bound.
    if (PortIsFree(options.host, options.port, &why)) {
        out << "  port " << options.port << " is free\n";
        CheckOwnPages(options, out);
    } else {
        findings.fatal.push_back(why);
    }
}

void CheckFolders(Findings& findings, std::ostream& out) {
    std::string why;
    // An empty result is the same test Program::StartRefused refuses to start on, so it is fatal
    // here too.
    std::string temp = platform::TempPath(&why);
    out << "Folders\n"
        << "  runtime (lock): " << platform::RuntimeDirectory() << "\n"
        << "  private temp:   " << (temp.empty() ? "(unsafe)" : temp) << "\n";
    if (temp.empty()) findings.fatal.push_back("private temporary folder: " + why);
}

void CheckCameras(platform::ModuleHandle lumarrow, Findings& findings, std::ostream& out) {
    // Looked up by name; the two contract functions are both required, the still probe is
    // optional.
    auto count =
        reinterpret_cast<int (*)()>(platform::GetProcAddress(lumarrow, "KqGetCameraCount"));
    auto name = reinterpret_cast<const char* (*)(int)>(
        platform::GetProcAddress(lumarrow, "KqGetCameraName"));
    // Beyond the contract (our library has it): whether a still would have
    // the camera's full size now, or would fall back (the USB bus too busy,
    // a mode the camera refuses).
    auto probeStill = reinterpret_cast<const char* (*)(int)>(
        platform::GetProcAddress(lumarrow, "LumarrowProbeStill"));
    out << "Cameras\n";
    if (count == nullptr || name == nullptr) {
        out << "  (libLumarrow.so lacks KqGetCameraCount or KqGetCameraName)\n";
        return;
    }
    // A negative count is printed as none, as zero is.
    int cameras = count();
    if (cameras <= 0) out << "  (none)\n";
    for (int i = 0; i < cameras; ++i) {
        const char* cameraName = name(i);
        // Camera names are converted from Cp936 to UTF-8; a null name prints as empty.
        out << "  " << i << ": " << common::Cp936ToUtf8(cameraName ? cameraName : "") << "\n";
        const char* still = probeStill ? probeStill(i) : nullptr;
        // A null or empty probe result means the camera's full size is available; any text is the
        // reason for a fallback and becomes a missing entry.
        if (still == nullptr || *still == '\0') continue;
        out << "     " << common::Cp936ToUtf8(still) << "\n";
        findings.missing.push_back("camera " + std::to_string(i) + ": " +
                                   common::Cp936ToUtf8(still));
    }
}

// The real identity-card reader, as the camera library finds it (a library
// without the function says nothing about it).
void CheckIdCardReader(platform::ModuleHandle lumarrow, Findings& findings, std::ostream& out) {
    auto describe = reinterpret_cast<const char* (*)()>(
        platform::GetProcAddress(lumarrow, "LumarrowDescribeIdCardReader"));
    if (describe == nullptr) return;
    const char* text = describe();
    std::string reader = text != nullptr ? text : "";
    out << "Identity-card reader\n  " << reader << "\n";
    // A prefix test: only text starting "none answers" counts as missing; any other description is
    // printed only.
    if (reader.rfind("none answers", 0) == 0)
        findings.missing.push_back("identity-card reader: " + reader);
}

// The camera library; null, with the reason in findings, when it does not load.
platform::ModuleHandle CheckCameraLibrary(const std::string& programDir, Findings& findings,
                                          std::ostream& out) {
    std::string path = programDir + "/libLumarrow.so";
    platform::ModuleHandle lumarrow = platform::LoadLibrary(path);
    // Unlike the face and card libraries, the camera library not loading is fatal.
    if (lumarrow == nullptr) {
        std::string why = LoadError();
        out << "  libLumarrow.so:         does not load\n";
        findings.fatal.push_back("libLumarrow.so does not load: " + why);
        return nullptr;
    }
    Dl_info info{};
    void* symbol = platform::GetProcAddress(lumarrow, "KqInit");
    // dladdr names the file KqInit actually resolved from, which is shown instead of the requested
    // path; it falls back to that path when the symbol is absent or dladdr fails.
    std::string loaded =
        symbol != nullptr && dladdr(symbol, &info) != 0 && info.dli_fname ? info.dli_fname : path;
    out << "  libLumarrow.so:         loaded (" << loaded << ")\n";
    const char* devices = std::getenv("LUMARROW_DEVICES");
    // A non-empty LUMARROW_DEVICES names the devices file in place of the one in the program
    // directory; an empty value counts as unset.
    std::string devicesPath =
        devices != nullptr && *devices != '\0' ? devices : programDir + "/devices.ini";
    out << "  devices.ini:            " << Described(devicesPath)
        << (platform::FileExists(devicesPath) ? "" : "  (absent: built-in defaults)") << "\n";
    return lumarrow;
}

// The face recognition network's and the two face detectors' files, which
// the library loads from the face-model folder beside it.
void CheckFaceModel(const std::string& programDir, Findings& findings, std::ostream& out) {
    // Ends in '/' so each file name is appended directly; every absent file is its own missing
    // entry.
    const std::string folder = programDir + "/face-model/";
    std::vector<std::string> absent;
    for (const char* name :
         {"face_recognition_model-weights_manifest.json", "face_recognition_model.bin",
          "face_detection_short_range.tflite", "face_detection_full_range.tflite"}) {
        if (!platform::FileExists(folder + name)) absent.push_back(folder + name);
    }
    out << "  face model:             " << folder << (absent.empty() ? "" : "  (incomplete)")
        << "\n";
    for (const std::string& path : absent)
        findings.missing.push_back("face comparison: " + path + " is missing");
}

// Loads an optional library as the service does and says how that went;
// true when it loads. `feature` names what goes without it.
bool CheckOptionalLibrary(const handlers::LibraryDescription& description,
                          const std::string& programDir, const char* feature, Findings& findings,
                          std::ostream& out) {
    handlers::LoadedLibrary library;
    // Loaded through the same LoadedLibrary::Load as the service, so architecture and
    // missing-function results match.
    handlers::LibraryLoad load = library.Load(description, programDir);
    std::string label = std::string(description.fileName) + ":";
    // Pads the label to at least 24 columns with at least one space after it: "libfoo.so:" (10)
    // becomes 24, a 30-character label becomes 31.
    label.resize(std::max<std::size_t>(label.size() + 1, 24), ' ');
    if (!load.loaded) {
        out << "  " << label
            << (load.wrongArchitecture ? "does not load: wrong architecture\n" : "does not load\n");
        findings.missing.push_back(std::string(feature) + ": " + description.fileName +
                                   " does not load: " + load.error);
        return false;
    }
    out << "  " << label << (load.complete ? "loaded" : "loaded, functions missing") << "\n";
    if (load.complete) return true;
    std::vector<std::string> absent;
    // For an incomplete library, every description entry whose resolved function is null is named
    // in the finding.
    for (std::size_t i = 0; i < description.functions.size(); ++i)
        if (library.Function(i) == nullptr) absent.emplace_back(description.functions[i]);
    findings.missing.push_back(std::string(feature) + ": " + description.fileName + " lacks " +
                               Joined(absent, ""));
    return true;
}

void CheckFaceLibrary(const std::string& programDir, Findings& findings, std::ostream& out) {
    // The model files are checked only when the library loads; without the library they would not
    // matter.
    if (CheckOptionalLibrary(handlers::kFaceLibrary, programDir, "face comparison", findings, out))
        CheckFaceModel(programDir, findings, out);
}

// Whether pcscd answers, through the PC/SC client library the card library uses.
void CheckPcscd(Findings& findings, std::ostream& out) {
    // RTLD_NOW makes unresolved symbols fail here; RTLD_LOCAL keeps the library's symbols out of
    // the global scope.
    void* pcsc = dlopen(kPcscLibrary, RTLD_NOW | RTLD_LOCAL);
    if (pcsc == nullptr) {
        out << "  pcscd:                  not asked (" << kPcscLibrary << " does not load)\n";
        findings.missing.push_back(std::string("card readers: ") + LoadError());
        return;
    }
    using Establish = LONG (*)(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT);
    using List = LONG (*)(SCARDCONTEXT, LPCSTR, LPSTR, LPDWORD);
    using Release = LONG (*)(SCARDCONTEXT);
    using Stringify = const char* (*)(LONG);
    auto establish = reinterpret_cast<Establish>(dlsym(pcsc, "SCardEstablishContext"));
    auto list = reinterpret_cast<List>(dlsym(pcsc, "SCardListReaders"));
    auto release = reinterpret_cast<Release>(dlsym(pcsc, "SCardReleaseContext"));
    auto stringify = reinterpret_cast<Stringify>(dlsym(pcsc, "pcsc_stringify_error"));
    // All four are needed; the handle is closed on this path and on every later return.
    if (!establish || !list || !release || !stringify) {
        out << "  pcscd:                  not asked (" << kPcscLibrary << " is incomplete)\n";
        findings.missing.push_back("card readers: the PC/SC client library is incomplete");
        dlclose(pcsc);
        return;
    }
    SCARDCONTEXT context = 0;
    // Failing to establish a context means pcscd cannot be reached; pcsc_stringify_error turns the
    // code into text.
    LONG result = establish(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
    if (result != SCARD_S_SUCCESS) {
        out << "  pcscd:                  does not answer (" << stringify(result) << ")\n";
        findings.missing.push_back(std::string("card readers: pcscd does not answer: ") +
                                   stringify(result) + " (is pcscd installed and running?)");
        dlclose(pcsc);
        return;
    }
    DWORD size = 0;
    std::vector<char> names;
    // Two calls: the first, with no buffer, asks for the size; the second fills the buffer. An
    // error from either leaves the reader list empty.
    result = list(context, nullptr, nullptr, &size);
    if (result == SCARD_S_SUCCESS && size > 0) {
        names.resize(size);
        result = list(context, nullptr, names.data(), &size);
    }
    std::vector<std::string> readers;
    // The buffer holds null-terminated names one after another, ended by an empty name; the walk
    // steps past each name and its null. The null check covers a buffer never allocated.
    if (result == SCARD_S_SUCCESS)
        for (const char* name = names.data(); name != nullptr && *name != '\0';
             name += std::strlen(name) + 1)
            readers.emplace_back(name);
    out << "  pcscd:                  answers; readers: " << Joined(readers, "(none)") << "\n";
    // Also reached when listing failed, so a listing error is reported as no reader seen.
    if (readers.empty())
        findings.missing.push_back("card readers: pcscd answers but sees no reader");
    release(context);
    dlclose(pcsc);
}

void CheckCardLibrary(const std::string& programDir, Findings& findings, std::ostream& out) {
    // pcscd is asked even when the card library does not load; the two are reported separately.
    CheckOptionalLibrary(handlers::kCardReaderLibrary, programDir, "social-security card", findings,
                         out);
    CheckPcscd(findings, out);
}

int DescribeFindings(const Findings& findings, std::ostream& out) {
    // Missing entries print first, so the verdict is the last thing in the report.
    if (!findings.missing.empty()) {
        out << "Missing (the service runs without it)\n";
        for (const std::string& line : findings.missing) out << "  - " << line << "\n";
    }
    if (!findings.fatal.empty()) {
        out << "The service cannot run\n";
        for (const std::string& line : findings.fatal) out << "  - " << line << "\n";
        return 1;
    }
    out << "The service can run.\n";
    return 0;
}

}  // namespace

bool PortIsFree(const std::string& host, int port, std::string* why) {
    sockaddr_storage address{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v6;
    } else {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1)
            v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *v4;
    }
    int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (why) *why = std::string("cannot make a socket: ") + std::strerror(errno);
        return false;
    }
    int on = 1;
    // Lets bind succeed over connections still in TIME_WAIT, so a recently ended instance does not
    // make the port look busy.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Both bind and listen must succeed; when bind fails, listen is not called and errno stays the
    // bind error.
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(fd, 1) == 0;
    // Saved before close, which may change errno.
    int error = errno;
    // The socket is closed at once: the answer holds only for the moment of the check.
    close(fd);
    // EADDRINUSE gets a hint that the port's holder may be another program or a running instance.
    if (!free && why)
        *why = "cannot listen on " + host + " port " + std::to_string(port) + ": " +
               std::strerror(error) +
               (error == EADDRINUSE ? " (another program, or Torvane already running)" : "");
    return free;
}

int RunServiceCheck(const std::string& programDir, const ConfFiles& conf, std::ostream& out) {
    Findings findings;
    out << "Torvane " << res::kProductVersion << "\n"
        << "  program directory: " << programDir << "\n";
    if (geteuid() == 0)
        out << "  running as root: the service is meant to run as the logged-in user\n";
    CheckSettings(conf, findings, out);
    CheckFolders(findings, out);
    out << "Libraries\n";
    // The camera sections need this handle, so they run only when it is non-null, after the other
    // libraries.
    platform::ModuleHandle lumarrow = CheckCameraLibrary(programDir, findings, out);
    CheckFaceLibrary(programDir, findings, out);
    CheckCardLibrary(programDir, findings, out);
    if (lumarrow != nullptr) {
        CheckCameras(lumarrow, findings, out);
        CheckIdCardReader(lumarrow, findings, out);
    }
    out.flush();
    // Returns 1 when any fatal finding exists, else 0, after printing both lists.
    return DescribeFindings(findings, out);
}

}  // namespace app
