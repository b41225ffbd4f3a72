#include "platform/DynamicLibrary.h"

#include <dlfcn.h>

#include "platform/Paths.h"

namespace platform {

// A bare name is looked for in the program directory first, as the
// executable's RUNPATH would have it; asking for that path explicitly does not
// depend on which object calls dlopen (a sanitizer's interceptor, for one).
ModuleHandle LoadLibrary(const std::string& path) {
    return dlopen(LibraryFile(path).c_str(), RTLD_NOW | RTLD_LOCAL);
}

std::string LibraryFile(const std::string& path) {
    if (path.find('/') == std::string::npos) {
        std::string local = ProgramDirectory() + "/" + path;
        if (FileExists(local)) return local;
    }
    return path;
}

void* GetProcAddress(ModuleHandle module, const char* name) {
    return module ? dlsym(module, name) : nullptr;
}

void FreeLibrary(ModuleHandle module) {
    if (module) dlclose(module);
}

}  // namespace platform
