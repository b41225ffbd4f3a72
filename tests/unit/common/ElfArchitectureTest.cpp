// Which processor a library is built for, from its ELF header, and the line
// that says a library is of another architecture than the program.
#include <elf.h>
#include <gtest/gtest.h>

#include <string>

#include "support/ElfHeader.h"
#include "support/TempDir.h"
#include "torvane/common/ElfArchitecture.h"

namespace {

using torvane_test::ElfHeader;
using torvane_test::ForeignElfHeader;
using torvane_test::TempDir;

TEST(ElfArchitecture, NamesTheArchitectureOfAHeader) {
    struct Case {
        unsigned char elfClass;
        unsigned machine;
        const char* name;
    };
    const Case cases[] = {
        {ELFCLASS64, EM_X86_64, "amd64"},
        {ELFCLASS64, EM_AARCH64, "arm64"},
        {ELFCLASS32, EM_386, "i386"},
        {ELFCLASS32, EM_ARM, "armhf"},
        {ELFCLASS64, EM_RISCV, "riscv64"},
        {ELFCLASS64, EM_PPC64, "ppc64el"},
        {ELFCLASS64, 0x1234, "machine 4660 (64-bit)"},
    };
    TempDir dir;
    for (const Case& c : cases)
        EXPECT_EQ(common::ElfArchitectureOf(dir.Write("lib.so", ElfHeader(c.elfClass, c.machine))),
                  c.name);
}

TEST(ElfArchitecture, WhatIsNoElfObjectHasNone) {
    TempDir dir;
    const std::string cases[] = {
        dir.Write("text.so", "not a library at all, but long enough to hold a header"),
        dir.Write("short.so",
                  "\x7f"
                  "ELF"),
        dir.Path("absent.so"),
        dir.path(),
    };
    for (const std::string& path : cases) {
        EXPECT_EQ(common::ElfArchitectureOf(path), "") << path;
        EXPECT_EQ(common::WrongArchitecture(path), "") << path;
    }
}

TEST(ElfArchitecture, TheProgramsOwnIsThatOfItsFile) {
    EXPECT_EQ(common::OwnArchitecture(), common::ElfArchitectureOf("/proc/self/exe"));
    EXPECT_EQ(common::WrongArchitecture("/proc/self/exe"), "");
#if defined(__aarch64__)
    EXPECT_EQ(common::OwnArchitecture(), "arm64");
#elif defined(__x86_64__)
    EXPECT_EQ(common::OwnArchitecture(), "amd64");
#endif
}

TEST(ElfArchitecture, AnotherArchitecturesLibraryIsNamedAsSuch) {
    TempDir dir;
    std::string foreign;
    const std::string path = dir.Write("DC_Reader.so", ForeignElfHeader(&foreign));
    EXPECT_EQ(common::WrongArchitecture(path), path + ": wrong architecture: built for " + foreign +
                                                   ", this program is " +
                                                   common::OwnArchitecture());
}

}  // namespace
