// Which processor a shared object was built for, read from its ELF header.
// Device libraries are per architecture, and dlopen's own error for another
// architecture's library does not say so.
#pragma once

#include <string>

namespace common {

// The Debian name of the architecture the ELF file at `path` was built for
// ("amd64", "arm64", "i386", "armhf", ..., else "machine N"); empty when the
// file cannot be read or is no ELF object.
std::string ElfArchitectureOf(const std::string& path);

// The architecture of the code that calls this (of the object it is linked into).
std::string OwnArchitecture();

// "PATH: wrong architecture: built for amd64, this program is arm64" when
// `path` is an ELF object of another architecture than the caller's; empty
// otherwise.
std::string WrongArchitecture(const std::string& path);

}  // namespace common
