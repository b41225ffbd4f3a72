// Loads DC_Reader.so the way the program does (dlopen by path, dlsym by
// name), calls one entry point with a 260-byte buffer that ends right at an
// inaccessible page, and prints the return value and the text in hex:
//
//   dc_reader_driver LIBRARY FUNCTION [COUNT]
//   -> "rc=<n> len=<bytes> hex=<text in hex>" per call
//
// A write past the 260th byte ends the process with SIGSEGV; a buffer with
// no terminating zero exits with status 3.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "torvane/devices/DcReader.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s LIBRARY FUNCTION [COUNT]\n", argv[0]);
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 2;
    }
    auto function = reinterpret_cast<DcReaderFunc>(dlsym(library, argv[2]));
    if (!function) {
        std::fprintf(stderr, "dlsym: %s\n", dlerror());
        return 2;
    }
    int count = argc > 3 ? std::atoi(argv[3]) : 1;

    const long page = sysconf(_SC_PAGESIZE);
    auto* pages = static_cast<unsigned char*>(
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (pages == MAP_FAILED || mprotect(pages + page, page, PROT_NONE) != 0) {
        std::perror("mmap");
        return 2;
    }
    char* buffer = reinterpret_cast<char*>(pages + page - DC_READER_BUFFER_SIZE);
    for (int call = 0; call < count; ++call) {
        // What the program does: zero the buffer. Bytes in front of it are
        // filled so that a write before the buffer shows up too.
        std::memset(pages, 0xA5, page - DC_READER_BUFFER_SIZE);
        std::memset(buffer, 0, DC_READER_BUFFER_SIZE);
        int rc = function(buffer);
        for (long i = 0; i < page - DC_READER_BUFFER_SIZE; ++i) {
            if (pages[i] != 0xA5) {
                std::fprintf(stderr, "write in front of the buffer\n");
                return 4;
            }
        }
        const void* end = std::memchr(buffer, 0, DC_READER_BUFFER_SIZE);
        if (!end) {
            std::fprintf(stderr, "no terminating zero in the buffer\n");
            return 3;
        }
        std::size_t length = static_cast<const char*>(end) - buffer;
        std::printf("rc=%d len=%zu hex=", rc, length);
        for (std::size_t i = 0; i < length; ++i)
            std::printf("%02x", static_cast<unsigned char>(buffer[i]));
        std::printf("\n");
        std::fflush(stdout);
    }
    dlclose(library);
    return 0;
}
