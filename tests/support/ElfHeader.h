// The first bytes of an ELF shared object built for another processor, enough
// for a loader to refuse it and for the architecture check to read it.
#pragma once

#include <string>

namespace torvane_test {

// An ELF header (64 bytes, little-endian) of word size `elfClass` and machine
// `machine`, as a shared object's.
std::string ElfHeader(unsigned char elfClass, unsigned machine);

// The header of a shared object of an architecture other than this test's:
// arm64 where the tests run on amd64, amd64 anywhere else. `name` gets its
// Debian name.
std::string ForeignElfHeader(std::string* name = nullptr);

}  // namespace torvane_test
