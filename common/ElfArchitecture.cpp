#include "torvane/common/ElfArchitecture.h"

#include <elf.h>
#include <link.h>

#include <cstring>
#include <fstream>

// The ELF header of the object this is linked into, placed by the linker.
extern "C" const ElfW(Ehdr) __ehdr_start __attribute__((weak, visibility("hidden")));

namespace common {
namespace {

// What identifies an architecture in an ELF header: its word size and machine.
struct ElfKind {
    unsigned char elfClass = ELFCLASSNONE;
    unsigned machine = EM_NONE;
};

struct ArchitectureName {
    unsigned char elfClass;
    unsigned machine;
    const char* name;
};

constexpr ArchitectureName kArchitectures[] = {
    {ELFCLASS64, EM_X86_64, "amd64"},  {ELFCLASS64, EM_AARCH64, "arm64"},
    {ELFCLASS32, EM_386, "i386"},      {ELFCLASS32, EM_ARM, "armhf"},
    {ELFCLASS64, EM_RISCV, "riscv64"}, {ELFCLASS64, EM_PPC64, "ppc64el"},
    {ELFCLASS64, EM_S390, "s390x"},    {ELFCLASS64, EM_MIPS, "mips64el"},
    {ELFCLASS32, EM_MIPS, "mipsel"},
};

// The kind of an ELF header of `size` bytes at `header`; class none when it is
// not one. e_machine is in the file's own byte order.
ElfKind KindOf(const unsigned char* header, std::size_t size) {
    ElfKind kind;
    if (size < EI_NIDENT + 4 || std::memcmp(header, ELFMAG, SELFMAG) != 0) return kind;
    const unsigned char* machine = header + EI_NIDENT + 2;
    if (header[EI_DATA] == ELFDATA2LSB)
        kind.machine = machine[0] | (unsigned{machine[1]} << 8);
    else if (header[EI_DATA] == ELFDATA2MSB)
        kind.machine = (unsigned{machine[0]} << 8) | machine[1];
    else
        return kind;
    kind.elfClass = header[EI_CLASS];
    return kind;
}

ElfKind FileKind(const std::string& path) {
    unsigned char header[EI_NIDENT + 4] = {};
    std::ifstream file(path, std::ios::binary);
    file.read(reinterpret_cast<char*>(header), sizeof header);
    return KindOf(header, static_cast<std::size_t>(file.gcount()));
}

ElfKind OwnKind() {
    if (&__ehdr_start != nullptr)
        return KindOf(reinterpret_cast<const unsigned char*>(&__ehdr_start), sizeof(ElfW(Ehdr)));
    return FileKind("/proc/self/exe");
}

std::string NameOf(ElfKind kind) {
    if (kind.elfClass == ELFCLASSNONE) return "";
    for (const ArchitectureName& known : kArchitectures)
        if (known.elfClass == kind.elfClass && known.machine == kind.machine) return known.name;
    return "machine " + std::to_string(kind.machine) +
           (kind.elfClass == ELFCLASS32 ? " (32-bit)" : " (64-bit)");
}

}  // namespace

std::string ElfArchitectureOf(const std::string& path) { return NameOf(FileKind(path)); }

std::string OwnArchitecture() { return NameOf(OwnKind()); }

std::string WrongArchitecture(const std::string& path) {
    const ElfKind file = FileKind(path), own = OwnKind();
    if (file.elfClass == ELFCLASSNONE || own.elfClass == ELFCLASSNONE) return "";
    if (file.elfClass == own.elfClass && file.machine == own.machine) return "";
    return path + ": wrong architecture: built for " + NameOf(file) + ", this program is " +
           NameOf(own);
}

}  // namespace common
