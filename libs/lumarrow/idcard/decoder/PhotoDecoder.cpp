#include "idcard/decoder/PhotoDecoder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

extern char** environ;

namespace lumarrow {
namespace {

// How long one wait for the helper lasts at most before the clock is asked
// again.
constexpr int kWaitSliceMs = 100;
// More than any picture or message the helper gives.
constexpr std::size_t kMaxHelperOutput = 64 * 1024;

std::uint32_t Little32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
           std::uint32_t{b[at + 3]} << 24;
}

std::uint16_t Little16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

void Tell(std::string* why, std::string text) {
    if (why) *why = std::move(text);
}

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The helper's own message: printable ASCII of its first line, bounded.
std::string MessageOf(const std::vector<std::uint8_t>& output) {
    std::string text;
    for (std::uint8_t byte : output) {
        if (byte == '\n' || text.size() >= 200) break;
        text += byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '?';
    }
    return text;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

struct HelperRun {
    std::vector<std::uint8_t> output;
    int status = 0;
    bool started = false, killed = false;
    std::string error;
};

class SpawnSetup {
  public:
    SpawnSetup(int childEnd, const std::string& folder) {
        posix_spawn_file_actions_init(&actions_);
        // Standard input and output are the one socket; standard error goes
        // nowhere; nothing else of the service stays open.
        posix_spawn_file_actions_adddup2(&actions_, childEnd, STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions_, childEnd, STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
        // The decoder's folder, where its licence file is looked for.
        posix_spawn_file_actions_addchdir_np(&actions_, folder.c_str());
        posix_spawnattr_init(&attr_);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr_, &none);
        posix_spawnattr_setsigdefault(&attr_, &all);
        posix_spawnattr_setpgroup(&attr_, 0);
        posix_spawnattr_setflags(
            &attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attr() const { return &attr_; }

  private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
};

// Reads what the helper writes until it closes its end, the deadline passes
// or the output is too long; true when the deadline passed.
bool Collect(int fd, Clock& clock, std::int64_t deadline, std::vector<std::uint8_t>& output) {
    std::uint8_t chunk[8192];
    for (;;) {
        const std::int64_t left = deadline - clock.NowMs();
        if (left <= 0) return true;
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, kWaitSliceMs)));
        if (ready <= 0) continue;
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        output.insert(output.end(), chunk, chunk + n);
        if (output.size() > kMaxHelperOutput) return false;
    }
}

// Waits for the helper to end; kills its whole group once `deadline` has
// passed. Its group is killed after it ended too: nothing the decoder
// started outlives it.
int Reap(pid_t pid, Clock& clock, std::int64_t deadline, bool& killed) {
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) {
            status = -1;
            break;
        }
        if (clock.NowMs() >= deadline && !killed) {
            kill(-pid, SIGKILL);
            killed = true;
        }
        poll(nullptr, 0, 5);
    }
    kill(-pid, SIGKILL);
    return status;
}

HelperRun RunHelper(const DecoderSettings& settings, const std::vector<std::string>& args,
                    const std::vector<std::uint8_t>& input, Clock& clock) {
    HelperRun run;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        run.error = std::string("cannot make a socket pair: ") + std::strerror(errno);
        return run;
    }
    Fd ours{ends[0]}, theirs{ends[1]};
    std::vector<char*> argv{const_cast<char*>(settings.helper.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    {
        SpawnSetup setup(theirs.fd, FolderOf(settings.library));
        const int spawned = posix_spawn(&pid, settings.helper.c_str(), setup.actions(),
                                        setup.attr(), argv.data(), environ);
        if (spawned != 0) {
            run.error = "cannot start " + settings.helper + ": " + std::strerror(spawned);
            return run;
        }
    }
    run.started = true;
    close(theirs.fd);
    theirs.fd = -1;
    const std::int64_t deadline = clock.NowMs() + settings.timeoutMs;
    // 1024 bytes fit in the socket's buffer: the send does not wait for the
    // helper; a helper that died first raises no SIGPIPE here.
    if (!input.empty()) send(ours.fd, input.data(), input.size(), MSG_NOSIGNAL);
    shutdown(ours.fd, SHUT_WR);
    if (Collect(ours.fd, clock, deadline, run.output)) {
        kill(-pid, SIGKILL);
        run.killed = true;
    }
    run.status = Reap(pid, clock, deadline, run.killed);
    return run;
}

// Why a finished helper gave no result; empty when it succeeded.
std::string HelperFailure(const DecoderSettings& settings, const HelperRun& run) {
    if (!run.started) return run.error;
    if (run.killed)
        return "the photo decoder did not finish within " + std::to_string(settings.timeoutMs) +
               " ms and was stopped";
    if (run.status < 0 || WIFSIGNALED(run.status))
        return "the photo decoder crashed (signal " +
               std::to_string(run.status < 0 ? 0 : WTERMSIG(run.status)) + ")";
    if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0)
        return "the photo decoder failed (exit status " +
               std::to_string(WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1) +
               "): " + MessageOf(run.output);
    return "";
}

bool ParseConventionName(const std::string& text, DecoderConvention& convention) {
    for (DecoderConvention value :
         {DecoderConvention::kAuto, DecoderConvention::kBufferBmp, DecoderConvention::kBufferRaw,
          DecoderConvention::kBufferRawFlag, DecoderConvention::kFile})
        if (text == ConventionName(value)) {
            convention = value;
            return true;
        }
    return false;
}

const KnownDecoder* KnownBySymbol(const std::string& symbol) {
    for (const KnownDecoder& known : kKnownDecoders)
        if (symbol == known.symbol) return &known;
    return nullptr;
}

// auto: the function named in devices.ini when it is a known name, else the
// old single convention (buffer-bmp) for it; without a name, the first known
// name the library exports.
DecoderChoice ChooseByExports(const DecoderSettings& settings, Clock& clock) {
    DecoderChoice choice;
    if (!settings.function.empty()) {
        const KnownDecoder* known = KnownBySymbol(settings.function);
        choice.usable = true;
        choice.function = settings.function;
        choice.convention = known ? known->convention : DecoderConvention::kBufferBmp;
        choice.why = known ? std::string("auto: decoder_function is ") + known->source
                           : "auto: decoder_function " + settings.function +
                                 " is no known name; taken as buffer-bmp";
        return choice;
    }
    HelperRun run = RunHelper(settings, {"--probe", settings.library}, {}, clock);
    std::string failure = HelperFailure(settings, run);
    if (!failure.empty()) {
        choice.why = "auto: cannot ask the decoder for its functions: " + failure;
        return choice;
    }
    std::istringstream lines(std::string(run.output.begin(), run.output.end()));
    std::string symbol;
    while (std::getline(lines, symbol)) {
        const KnownDecoder* known = KnownBySymbol(symbol);
        if (!known) continue;
        choice.usable = true;
        choice.function = known->symbol;
        choice.convention = known->convention;
        choice.why = std::string("auto: the decoder exports ") + known->source;
        return choice;
    }
    std::string names;
    for (const KnownDecoder& known : kKnownDecoders)
        names += (names.empty() ? "" : ", ") + std::string(known.symbol);
    choice.why = "auto: the decoder exports none of " + names +
                 "; set decoder_function= and decoder_convention=";
    return choice;
}

}  // namespace

const char* ConventionName(DecoderConvention convention) {
    switch (convention) {
        case DecoderConvention::kAuto:
            return "auto";
        case DecoderConvention::kBufferBmp:
            return "buffer-bmp";
        case DecoderConvention::kBufferRaw:
            return "buffer-raw";
        case DecoderConvention::kBufferRawFlag:
            return "buffer-raw-flag";
        case DecoderConvention::kFile:
            return "file";
    }
    return "auto";
}

DecoderChoice ChooseDecoder(const DecoderSettings& settings, Clock& clock) {
    DecoderChoice choice;
    if (settings.library.empty()) {
        choice.why = "no photo decoder is set (devices.ini [idcard] decoder=)";
        return choice;
    }
    DecoderConvention convention;
    if (!ParseConventionName(settings.convention, convention)) {
        choice.why = "decoder_convention=" + settings.convention +
                     " is none of auto, buffer-bmp, buffer-raw, buffer-raw-flag, file";
        return choice;
    }
    if (convention == DecoderConvention::kAuto) return ChooseByExports(settings, clock);
    if (settings.function.empty()) {
        choice.why = "decoder_convention=" + settings.convention + " needs decoder_function=";
        return choice;
    }
    choice.usable = true;
    choice.convention = convention;
    choice.function = settings.function;
    choice.why = std::string("decoder_convention=") + ConventionName(convention);
    return choice;
}

bool ParsePhotoBmp(const std::vector<std::uint8_t>& bmp, cv::Mat& photo) {
    if (bmp.size() < kPhotoBmpSize || bmp[0] != 'B' || bmp[1] != 'M') return false;
    const std::uint32_t offset = Little32(bmp, 10);
    const auto width = static_cast<std::int32_t>(Little32(bmp, 18));
    const auto height = static_cast<std::int32_t>(Little32(bmp, 22));
    const std::uint16_t bits = Little16(bmp, 28);
    const std::uint32_t compression = Little32(bmp, 30);
    const std::size_t stride = (kPhotoWidth * 3 + 3) / 4 * 4;
    if (width != kPhotoWidth || (height != kPhotoHeight && height != -kPhotoHeight) || bits != 24 ||
        compression != 0 || offset < 54 || offset + stride * kPhotoHeight > bmp.size())
        return false;
    photo.create(kPhotoHeight, kPhotoWidth, CV_8UC3);
    for (int y = 0; y < kPhotoHeight; ++y) {
        // Rows run bottom-up unless the height is negative.
        const int row = height > 0 ? kPhotoHeight - 1 - y : y;
        std::memcpy(photo.ptr(y), bmp.data() + offset + stride * static_cast<std::size_t>(row),
                    kPhotoWidth * 3);
    }
    return true;
}

bool ParseRawPhoto(const std::vector<std::uint8_t>& raw, cv::Mat& photo) {
    std::size_t stride;
    if (raw.size() == kPackedRawSize)
        stride = kPhotoWidth * 3;
    else if (raw.size() == kPaddedRawSize)
        stride = kPaddedRawSize / kPhotoHeight;
    else
        return false;
    photo.create(kPhotoHeight, kPhotoWidth, CV_8UC3);
    for (int y = 0; y < kPhotoHeight; ++y) {
        // Bottom-up rows; red, green, blue in each pixel (ZKTeco's
        // IDPhotoHelper.Bgr2Bitmap reads the buffer from its end as the top
        // row's right pixel and takes each pixel's first byte as red;
        // WltRs.h says of unpack's bytes that blue and red must be swapped
        // to make a BMP's blue, green, red).
        const std::uint8_t* source =
            raw.data() + stride * static_cast<std::size_t>(kPhotoHeight - 1 - y);
        std::uint8_t* target = photo.ptr(y);
        for (int x = 0; x < kPhotoWidth; ++x) {
            target[3 * x] = source[3 * x + 2];
            target[3 * x + 1] = source[3 * x + 1];
            target[3 * x + 2] = source[3 * x];
        }
    }
    return true;
}

bool DecodeCardPhoto(const DecoderSettings& settings, const DecoderChoice& choice,
                     const std::vector<std::uint8_t>& compressed, Clock& clock, cv::Mat& photo,
                     std::string* why) {
    if (!choice.usable) {
        Tell(why, choice.why);
        return false;
    }
    if (compressed.size() != kCompressedPhotoSize) {
        Tell(why, "the card gave no photo");
        return false;
    }
    std::vector<std::string> args{settings.library, ConventionName(choice.convention),
                                  choice.function, std::to_string(settings.flag)};
    if (!settings.init.empty()) args.push_back(settings.init);
    const HelperRun run = RunHelper(settings, args, compressed, clock);
    const std::string failure = HelperFailure(settings, run);
    if (!failure.empty()) {
        Tell(why, failure);
        return false;
    }
    const bool raw = choice.convention == DecoderConvention::kBufferRaw ||
                     choice.convention == DecoderConvention::kBufferRawFlag;
    if (raw ? ParseRawPhoto(run.output, photo) : ParsePhotoBmp(run.output, photo)) return true;
    Tell(why,
         std::string("the photo decoder (") + ConventionName(choice.convention) + ") gave " +
             std::to_string(run.output.size()) + " bytes, " +
             (raw ? "not 38556 or 38808 bytes of 102x126 pixels" : "not a 102x126 24-bit BMP"));
    return false;
}

}  // namespace lumarrow
