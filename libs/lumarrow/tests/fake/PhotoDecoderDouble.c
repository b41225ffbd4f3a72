/* Stand-ins for reader makers' photo decoders, one per calling convention,
 * each laid out as the public code that calls the real ones reads them (the
 * sources are named at each kind; DecoderShapes.h lists them). DECODER_KIND
 * picks one. The picture's colour comes from the input, so that a test sees
 * its bytes went through: every row but the bottom one in the colour of
 * bytes 0..2 taken as blue, green, red; the bottom row in that of bytes 3..5.
 *
 *  1 buffer-bmp   fake_decode(in, out): a 38 862-byte BMP, rows bottom-up
 *  2 buffer-bmp   one that crashes
 *  3 buffer-bmp   one that never returns and leaves a child behind
 *  4 buffer-raw   wlt2Bmp(in, out): 38 556 raw bytes, rows bottom-up, each
 *                 pixel red, green, blue (ZKTeco's IDPhotoHelper.Bgr2Bitmap
 *                 reads the last three bytes as the top row's right pixel,
 *                 the first of them as red)
 *  5 buffer-raw-flag unpack(src, dst, bmpSave): 38 556 raw bytes as above,
 *                 only for its maker's code 158 (WltRs.h: "159/158 是厂商唯一
 *                 代码值"; B and R to be swapped for a BMP), else 0
 *  6 buffer-raw-flag the same with C++ linkage and rows padded to 308 bytes
 *  7 file         GetBmp(path, interface): reads the .wlt, writes the BMP
 *                 beside it under the same name with .bmp
 *  8 buffer-bmp   needs InitDecoder(folder) first and license.dat in the
 *                 working directory, as decoders with a licence file do
 *  9 buffer-bmp   reports the process it runs in to $PHOTO_DECODER_SPY */
#define _GNU_SOURCE
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#define WIDTH 102
#define HEIGHT 126
#define STRIDE 308
#define SIZE (54 + STRIDE * HEIGHT)

static inline void put32(unsigned char* at, unsigned value) {
    at[0] = value & 0xFF;
    at[1] = (value >> 8) & 0xFF;
    at[2] = (value >> 16) & 0xFF;
    at[3] = (value >> 24) & 0xFF;
}

/* Stored row `row` (0 = the picture's bottom row) as blue, green, red. */
static inline const unsigned char* row_colour(const unsigned char* in, int row) {
    return row == 0 ? in + 3 : in;
}

static inline void write_bmp(const unsigned char* in, unsigned char* out) {
    memset(out, 0, SIZE);
    out[0] = 'B';
    out[1] = 'M';
    put32(out + 2, SIZE);
    put32(out + 10, 54);
    put32(out + 14, 40);
    put32(out + 18, WIDTH);
    put32(out + 22, HEIGHT);
    out[26] = 1;
    out[28] = 24;
    put32(out + 34, STRIDE * HEIGHT);
    for (int row = 0; row < HEIGHT; ++row) {
        unsigned char* line = out + 54 + row * STRIDE;
        for (int x = 0; x < WIDTH; ++x) memcpy(line + 3 * x, row_colour(in, row), 3);
    }
}

/* Raw rows bottom-up, each pixel red, green, blue. */
static inline void write_raw(const unsigned char* in, unsigned char* out, int stride) {
    for (int row = 0; row < HEIGHT; ++row) {
        const unsigned char* bgr = row_colour(in, row);
        unsigned char* line = out + row * stride;
        for (int x = 0; x < WIDTH; ++x) {
            line[3 * x] = bgr[2];
            line[3 * x + 1] = bgr[1];
            line[3 * x + 2] = bgr[0];
        }
        for (int pad = WIDTH * 3; pad < stride; ++pad) line[pad] = 0;
    }
}

#if DECODER_KIND == 1
int fake_decode(const unsigned char* in, unsigned char* out) {
    write_bmp(in, out);
    return 1;
}
#elif DECODER_KIND == 2
int fake_decode(const unsigned char* in, unsigned char* out) {
    (void)in;
    (void)out;
    /* abort(): a sanitizer build turns a segmentation fault into an
     * ordinary exit, but leaves SIGABRT alone. */
    abort();
}
#elif DECODER_KIND == 3
int fake_decode(const unsigned char* in, unsigned char* out) {
    (void)in;
    (void)out;
    pid_t child = fork();
    if (child == 0)
        for (;;) pause();
    const char* spy = getenv("PHOTO_DECODER_SPY");
    FILE* report = spy ? fopen(spy, "w") : NULL;
    if (report) {
        fprintf(report, "%d\n", (int)child);
        fclose(report);
    }
    for (;;) pause();
}
#elif DECODER_KIND == 4
int wlt2Bmp(const unsigned char* in, unsigned char* out) {
    write_raw(in, out, WIDTH * 3);
    return 1;
}
#elif DECODER_KIND == 5
int unpack(char* src, char* dst, int bmpSave) {
    if (bmpSave != 158) return 0;
    write_raw((const unsigned char*)src, (unsigned char*)dst, WIDTH * 3);
    return 1;
}
#elif DECODER_KIND == 6
int unpack_with_cpp_linkage(char* src, char* dst, int bmpSave) __asm__("_Z6unpackPcS_i");
int unpack_with_cpp_linkage(char* src, char* dst, int bmpSave) {
    if (bmpSave != 158) return 0;
    write_raw((const unsigned char*)src, (unsigned char*)dst, STRIDE);
    return 1;
}
#elif DECODER_KIND == 7
int GetBmp(char* file, int intf) {
    (void)intf;
    unsigned char in[1024], out[SIZE];
    FILE* wlt = fopen(file, "rb");
    if (!wlt) return -1;
    const size_t got = fread(in, 1, sizeof in, wlt);
    fclose(wlt);
    if (got != sizeof in) return -2;
    char bmp_name[4096];
    snprintf(bmp_name, sizeof bmp_name, "%s", file);
    char* dot = strrchr(bmp_name, '.');
    if (!dot) return -3;
    strcpy(dot, ".bmp");
    write_bmp(in, out);
    FILE* bmp = fopen(bmp_name, "wb");
    if (!bmp) return -4;
    fwrite(out, 1, sizeof out, bmp);
    fclose(bmp);
    return 1;
}
#elif DECODER_KIND == 8
static int initialised;
int InitDecoder(const char* folder) {
    initialised = folder != NULL && folder[0] == '/';
    return initialised;
}
int fake_decode(const unsigned char* in, unsigned char* out) {
    FILE* licence = fopen("license.dat", "rb");
    if (!initialised || !licence) return -1;
    fclose(licence);
    write_bmp(in, out);
    return 1;
}
#elif DECODER_KIND == 9
int fake_decode(const unsigned char* in, unsigned char* out) {
    const char* spy = getenv("PHOTO_DECODER_SPY");
    FILE* report = spy ? fopen(spy, "w") : NULL;
    if (report) {
        DIR* fds = opendir("/proc/self/fd");
        fprintf(report, "fds");
        for (struct dirent* entry; fds && (entry = readdir(fds));)
            if (entry->d_name[0] != '.' && atoi(entry->d_name) != dirfd(fds) &&
                atoi(entry->d_name) != fileno(report))
                fprintf(report, " %s", entry->d_name);
        if (fds) closedir(fds);
        sigset_t mask;
        sigprocmask(SIG_BLOCK, NULL, &mask);
        struct sigaction term;
        sigaction(SIGTERM, NULL, &term);
        struct rlimit space;
        getrlimit(RLIMIT_AS, &space);
        char cwd[4096] = "";
        if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
        fprintf(report,
                "\nblocked_term %d\nterm_default %d\nown_group %d\naddress_space %llu\n"
                "no_new_privs %d\ncwd %s\n",
                sigismember(&mask, SIGTERM), term.sa_handler == SIG_DFL, getpgrp() == getpid(),
                (unsigned long long)space.rlim_cur, prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0), cwd);
        fclose(report);
    }
    write_bmp(in, out);
    return 1;
}
#endif
