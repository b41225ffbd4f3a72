#include "PinPrompt.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "Status.h"

extern char** environ;

namespace dcr {
namespace {

// gpg error codes that pinentry reports (the low 16 bits of an ERR code).
constexpr unsigned kErrTimeout = 62;
constexpr unsigned kErrCanceled = 99;
constexpr unsigned kErrFullyCanceled = 198;
constexpr unsigned kErrNotConfirmed = 114;

std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '%')
            out += "%25";
        else if (c == '\n')
            out += "%0A";
        else if (c == '\r')
            out += "%0D";
        else
            out += c;
    }
    return out;
}

int HexValue(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool StartsWith(const SecretBytes<1024>& line, const char* prefix) {
    std::size_t n = std::strlen(prefix);
    return line.size() >= n && std::memcmp(line.data(), prefix, n) == 0;
}

// The terminal the service was started from, if any, for a text-mode
// pinentry.
std::string TerminalName() {
    for (int fd : {0, 1, 2}) {
        char name[256];
        if (ttyname_r(fd, name, sizeof name) == 0) return name;
    }
    return std::string();
}

}  // namespace

PinentryPrompt::PinentryPrompt(std::string program, int timeoutSeconds)
    : program_(std::move(program)), timeoutSeconds_(timeoutSeconds) {}

PinentryPrompt::~PinentryPrompt() { Stop(); }

void PinentryPrompt::Start() {
    if (fd_ >= 0) return;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        throw Failure(Status::PinPromptUnavailable);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 1);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    char* argv[] = {const_cast<char*>(program_.c_str()), nullptr};
    pid_t pid = -1;
    int rc = program_.find('/') == std::string::npos
                 ? posix_spawnp(&pid, program_.c_str(), &actions, nullptr, argv, environ)
                 : posix_spawn(&pid, program_.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pair[1]);
    if (rc != 0) {
        close(pair[0]);
        throw Failure(Status::PinPromptUnavailable);
    }
    fd_ = pair[0];
    pid_ = pid;

    SecretBytes<1024> line;
    ReadLine(line);
    if (!StartsWith(line, "OK")) throw Failure(Status::PinPromptUnavailable);
    if (std::string tty = TerminalName(); !tty.empty()) {
        Command("OPTION ttyname=" + Escape(tty));
        if (const char* term = std::getenv("TERM")) Command("OPTION ttytype=" + Escape(term));
    }
    Command("SETTIMEOUT " + std::to_string(timeoutSeconds_));
    Command("SETTITLE " + Escape("社保卡"));
}

void PinentryPrompt::Stop() {
    pending_.Clear();
    if (fd_ >= 0) {
        // A polite goodbye; the answer does not matter.
        static const char bye[] = "BYE\n";
        (void)send(fd_, bye, sizeof bye - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        close(fd_);
        fd_ = -1;
    }
    if (pid_ > 0) {
        // Give the program a moment to leave, then end it.
        for (int i = 0; i < 100; ++i) {
            pid_t done = waitpid(pid_, nullptr, WNOHANG);
            if (done == pid_ || (done < 0 && errno == ECHILD)) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

void PinentryPrompt::Send(const std::string& line) {
    std::string text = line + "\n";
    std::size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw Failure(Status::PinPromptUnavailable);
        sent += static_cast<std::size_t>(n);
    }
}

void PinentryPrompt::ReadLine(SecretBytes<1024>& line) {
    line.Clear();
    // The person's time plus a margin for the program itself.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds_ + 10);
    for (;;) {
        for (std::size_t i = 0; i < pending_.size(); ++i) {
            if (pending_[i] == '\n') {
                if (!line.Append(pending_.data(), i)) throw Failure(Status::PinPromptUnavailable);
                pending_.Consume(i + 1);
                return;
            }
        }
        if (pending_.size() == pending_.capacity()) throw Failure(Status::PinPromptUnavailable);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw Failure(Status::PinTimeout);
        pollfd pfd{fd_, POLLIN, 0};
        int ready = poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) throw Failure(Status::PinTimeout);
        SecretBytes<1024> chunk;
        ssize_t n =
            recv(fd_, chunk.data(),
                 std::min<std::size_t>(chunk.capacity(), pending_.capacity() - pending_.size()), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw Failure(Status::PinPromptUnavailable);
        pending_.Append(chunk.data(), static_cast<std::size_t>(n));
    }
}

PinentryPrompt::Reply PinentryPrompt::Command(const std::string& line, Pin* data) {
    Send(line);
    Reply reply;
    SecretBytes<1024> answer;
    for (;;) {
        ReadLine(answer);
        if (StartsWith(answer, "OK")) {
            reply.ok = true;
            return reply;
        }
        if (StartsWith(answer, "ERR")) {
            // "ERR <code> <text>"
            unsigned code = 0;
            for (std::size_t i = 4; i < answer.size() && answer[i] >= '0' && answer[i] <= '9'; ++i)
                code = code * 10 + (answer[i] - '0');
            reply.error = code & 0xFFFF;
            return reply;
        }
        if (StartsWith(answer, "D ")) {
            if (!data) throw Failure(Status::PinPromptUnavailable);
            for (std::size_t i = 2; i < answer.size(); ++i) {
                std::uint8_t c = answer[i];
                if (c == '%' && i + 2 < answer.size() + 0 && HexValue(answer[i + 1]) >= 0 &&
                    HexValue(answer[i + 2]) >= 0) {
                    c = static_cast<std::uint8_t>(HexValue(answer[i + 1]) << 4 |
                                                  HexValue(answer[i + 2]));
                    i += 2;
                }
                if (!data->Push(c)) throw Failure(Status::PinFormat);
            }
            continue;
        }
        if (StartsWith(answer, "S PIN_REPEATED")) {
            reply.repeated = true;
            continue;
        }
        if (StartsWith(answer, "INQUIRE")) {
            Send("END");
            continue;
        }
        // Other status lines and comments carry nothing for us.
    }
}

void PinentryPrompt::GetPin(Pin& pin, bool* repeated) {
    pin.Clear();
    Reply reply = Command("GETPIN", &pin);
    if (reply.ok) {
        if (repeated) *repeated = reply.repeated;
        return;
    }
    pin.Clear();
    switch (reply.error) {
        case kErrCanceled:
        case kErrFullyCanceled:
            throw Failure(Status::Cancelled);
        case kErrTimeout:
            throw Failure(Status::PinTimeout);
        case kErrNotConfirmed:
            throw Failure(Status::PinMismatch);
        default:
            throw Failure(Status::PinPromptUnavailable);
    }
}

void PinentryPrompt::AskCurrent(int triesLeft, Pin& pin) {
    Start();
    std::string description = "请输入社保卡PIN。";
    if (triesLeft > 0) description += "还可尝试" + std::to_string(triesLeft) + "次。";
    Command("SETDESC " + Escape(description));
    Command("SETPROMPT PIN:");
    GetPin(pin, nullptr);
}

void PinentryPrompt::AskNew(Pin& pin) {
    Start();
    Command("SETDESC " + Escape("请输入新的社保卡PIN(4至8位数字)。"));
    Command("SETPROMPT " + Escape("新PIN:"));
    bool canRepeat = Command("SETREPEAT " + Escape("再次输入:")).ok;
    if (canRepeat) {
        Command("SETREPEATERROR " + Escape("两次输入的PIN不一致"));
        bool repeated = false;
        GetPin(pin, &repeated);
        if (repeated) return;
        // The program accepted SETREPEAT but did not confirm: ask again below.
    } else {
        GetPin(pin, nullptr);
    }
    Pin again;
    Command("SETDESC " + Escape("请再次输入新的社保卡PIN。"));
    GetPin(again, nullptr);
    if (again.size() != pin.size() || std::memcmp(again.data(), pin.data(), pin.size()) != 0) {
        pin.Clear();
        throw Failure(Status::PinMismatch);
    }
}

}  // namespace dcr
