// torvane-photo-decoder LIBRARY FUNCTION: reads the 1024 compressed bytes of
// an identity card's photo on standard input, decodes them with FUNCTION of
// the reader maker's LIBRARY and writes the 38 862-byte BMP to standard
// output. Exit status 0 when the decoder gave a BMP, 2 on wrong use, 3 when
// the library or function is missing, 4 when the decoder gave no BMP.
//
// The library runs here, not in the service: a decoder that crashes or
// hangs costs this process only, and the service stops it after its time.
#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "torvane/common/ElfArchitecture.h"

namespace {

constexpr std::size_t kInputSize = 1024;
constexpr std::size_t kBmpSize = 38862;
// Room behind the BMP for a decoder that writes past it.
constexpr std::size_t kOutputRoom = 64 * 1024;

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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s LIBRARY FUNCTION < photo.wlt > photo.bmp\n", argv[0]);
        return 2;
    }
    // A decoder that loops is also stopped by the kernel; a crash leaves no
    // core file with a card holder's photo in it.
    const rlimit cpu{10, 10}, core{0, 0};
    setrlimit(RLIMIT_CPU, &cpu);
    setrlimit(RLIMIT_CORE, &core);

    std::vector<unsigned char> input(kInputSize), output(kOutputRoom, 0);
    if (!ReadAll(STDIN_FILENO, input.data(), input.size())) {
        std::fprintf(stderr, "torvane-photo-decoder: fewer than %zu bytes on standard input\n",
                     kInputSize);
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const std::string error = dlerror();
        const std::string wrong = common::WrongArchitecture(argv[1]);
        std::fprintf(stderr, "torvane-photo-decoder: %s\n",
                     (wrong.empty() ? error : wrong).c_str());
        return 3;
    }
    using Decode = int (*)(const unsigned char*, unsigned char*);
    auto decode = reinterpret_cast<Decode>(dlsym(library, argv[2]));
    if (decode == nullptr) {
        std::fprintf(stderr, "torvane-photo-decoder: %s has no function %s\n", argv[1], argv[2]);
        return 3;
    }
    const int result = decode(input.data(), output.data());
    if (output[0] != 'B' || output[1] != 'M') {
        std::fprintf(stderr, "torvane-photo-decoder: %s gave no BMP (result %d)\n", argv[2],
                     result);
        return 4;
    }
    return WriteAll(STDOUT_FILENO, output.data(), kBmpSize) ? 0 : 4;
}
