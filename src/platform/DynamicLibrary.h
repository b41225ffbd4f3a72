// LoadLibrary / GetProcAddress / FreeLibrary on dlopen.
#pragma once

#include <string>

namespace platform {

using ModuleHandle = void*;

// dlopen with RTLD_NOW | RTLD_LOCAL; null when the library cannot be loaded.
// A name without '/' is looked for in the program directory, then the
// standard way.
ModuleHandle LoadLibrary(const std::string& path);
// What LoadLibrary hands dlopen for `path`: the program directory's file for a
// bare name found there, else `path` itself.
std::string LibraryFile(const std::string& path);
void* GetProcAddress(ModuleHandle module, const char* name);
void FreeLibrary(ModuleHandle module);

}  // namespace platform
