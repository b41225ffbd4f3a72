#include "support/ElfHeader.h"

#include <elf.h>

#include "torvane/common/ElfArchitecture.h"

namespace torvane_test {

std::string ElfHeader(unsigned char elfClass, unsigned machine) {
    std::string header(64, '\0');
    header.replace(0, SELFMAG, ELFMAG);
    header[EI_CLASS] = static_cast<char>(elfClass);
    header[EI_DATA] = ELFDATA2LSB;
    header[EI_VERSION] = EV_CURRENT;
    header[EI_NIDENT] = ET_DYN;
    header[EI_NIDENT + 2] = static_cast<char>(machine & 0xFF);
    header[EI_NIDENT + 3] = static_cast<char>(machine >> 8);
    return header;
}

std::string ForeignElfHeader(std::string* name) {
    const bool amd64 = common::OwnArchitecture() == "amd64";
    if (name != nullptr) *name = amd64 ? "arm64" : "amd64";
    return ElfHeader(ELFCLASS64, amd64 ? EM_AARCH64 : EM_X86_64);
}

}  // namespace torvane_test
