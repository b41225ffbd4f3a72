// torvane-photo-decoder: runs a reader maker's photo decoder outside the
// service, with the little it needs.
//
//   torvane-photo-decoder --probe LIBRARY
//       prints which of the known decoder names (DecoderShapes.h) LIBRARY
//       exports, one a line.
//   torvane-photo-decoder LIBRARY CONVENTION FUNCTION FLAG [INIT]
//       reads the 1024 compressed bytes of a card's photo on standard input
//       and writes what the decoder gave on standard output: a BMP
//       (buffer-bmp, file) or the raw pixels it wrote (buffer-raw,
//       buffer-raw-flag). INIT, when given, is called first with the
//       decoder's folder.
//
// Exit status 0 on success; else standard output carries one line saying
// why: 2 wrong use, 3 library or function missing, 4 the decoder gave
// nothing usable. The service starts it in its own process group with only
// its socket open, in the decoder's folder; it limits itself here.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "idcard/decoder/DecoderShapes.h"
#include "torvane/common/ElfArchitecture.h"

namespace {

using lumarrow::DecoderConvention;

// Room behind the picture for a decoder that writes past it.
constexpr std::size_t kOutputRoom = 64 * 1024;
constexpr rlim_t kAddressSpace = 512u * 1024 * 1024;

bool ReadAll(int fd, unsigned char* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = read(fd, buffer + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

int Fail(int status, const std::string& text) {
    const std::string line = "torvane-photo-decoder: " + text + "\n";
    WriteAll(STDOUT_FILENO, reinterpret_cast<const unsigned char*>(line.data()), line.size());
    return status;
}

// No new privileges (a set-uid program the decoder starts stays as we are),
// no core file with a card holder's photo, a CPU limit and an address-space
// limit (a decoder once took 3 GiB). AddressSanitizer reserves terabytes of
// address space for itself, so its builds go without that one limit.
void LimitSelf() {
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    const rlimit cpu{10, 10}, core{0, 0};
    setrlimit(RLIMIT_CPU, &cpu);
    setrlimit(RLIMIT_CORE, &core);
#if !defined(__SANITIZE_ADDRESS__)
    const rlimit space{kAddressSpace, kAddressSpace};
    setrlimit(RLIMIT_AS, &space);
#endif
    closefrom(STDERR_FILENO + 1);
}

bool ParseConvention(const std::string& text, DecoderConvention& convention) {
    const std::pair<const char*, DecoderConvention> names[] = {
        {"buffer-bmp", DecoderConvention::kBufferBmp},
        {"buffer-raw", DecoderConvention::kBufferRaw},
        {"buffer-raw-flag", DecoderConvention::kBufferRawFlag},
        {"file", DecoderConvention::kFile},
    };
    for (const auto& [name, value] : names)
        if (text == name) {
            convention = value;
            return true;
        }
    return false;
}

// Why `path` did not load: a library built for another architecture is named
// as such, not left to the loader's bare error.
std::string LoadError(const char* path) {
    const std::string error = dlerror();
    const std::string wrong = common::WrongArchitecture(path);
    return wrong.empty() ? error : wrong;
}

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

int Probe(const char* library) {
    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return Fail(3, LoadError(library));
    std::string names;
    for (const lumarrow::KnownDecoder& known : lumarrow::kKnownDecoders)
        if (dlsym(handle, known.symbol) != nullptr) names += std::string(known.symbol) + "\n";
    WriteAll(STDOUT_FILENO, reinterpret_cast<const unsigned char*>(names.data()), names.size());
    return 0;
}

// How many bytes a buffer decoder writes: it runs twice, into a buffer of
// zeros and one of 0xFF bytes; every byte it writes differs from one of them.
template <typename Decode>
std::vector<unsigned char> RunBuffer(Decode decode, int& result) {
    std::vector<unsigned char> zeros(kOutputRoom, 0x00), ones(kOutputRoom, 0xFF);
    result = decode(zeros.data());
    decode(ones.data());
    std::size_t written = kOutputRoom;
    while (written > 0 && zeros[written - 1] == 0x00 && ones[written - 1] == 0xFF) --written;
    zeros.resize(written);
    return zeros;
}

void RemoveFolder(const std::string& folder) {
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                unlink((folder + "/" + entry->d_name).c_str());
        closedir(dir);
    }
    rmdir(folder.c_str());
}

// The file convention: the compressed bytes as photo.wlt in a private
// temporary folder, the decoder writes photo.bmp beside it.
int RunFile(void* symbol, const std::vector<unsigned char>& input, int flag) {
    const char* base = std::getenv("TMPDIR");
    std::string folder = std::string(base && *base ? base : "/tmp") + "/torvane-photo-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) return Fail(4, "cannot make a temporary folder");
    const std::string wlt = folder + "/photo.wlt", bmpPath = folder + "/photo.bmp";
    int fd = open(wlt.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const bool wrote = fd >= 0 && WriteAll(fd, input.data(), input.size());
    if (fd >= 0) close(fd);
    if (!wrote) {
        RemoveFolder(folder);
        return Fail(4, "cannot write the photo's file");
    }
    using Decode = int (*)(const char*, int);
    const int result = reinterpret_cast<Decode>(symbol)(wlt.c_str(), flag);
    std::vector<unsigned char> bmp(kOutputRoom);
    fd = open(bmpPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ssize_t size = fd >= 0 ? read(fd, bmp.data(), bmp.size()) : -1;
    if (fd >= 0) close(fd);
    RemoveFolder(folder);
    if (size <= 0)
        return Fail(4, "the decoder wrote no photo.bmp (result " + std::to_string(result) + ")");
    return WriteAll(STDOUT_FILENO, bmp.data(), static_cast<std::size_t>(size)) ? 0 : 4;
}

int Decode(void* symbol, DecoderConvention convention, const std::vector<unsigned char>& input,
           int flag) {
    int result = 0;
    std::vector<unsigned char> output;
    switch (convention) {
        case DecoderConvention::kBufferBmp:
        case DecoderConvention::kBufferRaw: {
            using Function = int (*)(const unsigned char*, unsigned char*);
            auto function = reinterpret_cast<Function>(symbol);
            output =
                RunBuffer([&](unsigned char* out) { return function(input.data(), out); }, result);
            break;
        }
        case DecoderConvention::kBufferRawFlag: {
            using Function = int (*)(const char*, char*, int);
            auto function = reinterpret_cast<Function>(symbol);
            std::vector<char> in(input.begin(), input.end());
            output = RunBuffer(
                [&](unsigned char* out) {
                    return function(in.data(), reinterpret_cast<char*>(out), flag);
                },
                result);
            break;
        }
        case DecoderConvention::kFile:
            return RunFile(symbol, input, flag);
        case DecoderConvention::kAuto:
            return Fail(2, "no convention");
    }
    if (output.empty())
        return Fail(4, "the decoder wrote nothing (result " + std::to_string(result) + ")");
    return WriteAll(STDOUT_FILENO, output.data(), output.size()) ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
    LimitSelf();
    if (argc == 3 && std::strcmp(argv[1], "--probe") == 0) return Probe(argv[2]);
    DecoderConvention convention = DecoderConvention::kAuto;
    if ((argc != 5 && argc != 6) || !ParseConvention(argv[2], convention))
        return Fail(2,
                    "usage: torvane-photo-decoder LIBRARY CONVENTION FUNCTION FLAG [INIT] "
                    "< photo.wlt > photo");
    const int flag = std::atoi(argv[4]);
    std::vector<unsigned char> input(lumarrow::kCompressedPhotoSize);
    if (!ReadAll(STDIN_FILENO, input.data(), input.size()))
        return Fail(2, "fewer than 1024 bytes on standard input");
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return Fail(3, LoadError(argv[1]));
    if (argc == 6) {
        using Init = int (*)(const char*);
        auto init = reinterpret_cast<Init>(dlsym(library, argv[5]));
        if (init == nullptr) return Fail(3, std::string("the decoder has no function ") + argv[5]);
        init(FolderOf(argv[1]).c_str());
    }
    void* symbol = dlsym(library, argv[3]);
    if (symbol == nullptr) return Fail(3, std::string("the decoder has no function ") + argv[3]);
    return Decode(symbol, convention, input, flag);
}
