#include "platform/DynamicLibrary.h"

#include <dlfcn.h>

#include "platform/Paths.h"

namespace platform {

// A bare name is looked for in the program directory first, as the
// executable's RUNPATH would have it; asking for that path explicitly does not
// depend on which object calls dlopen (a sanitizer's interceptor, for one).
ModuleHandle LoadLibrary(const std::string& path) {
    constexpr int kFlags = RTLD_NOW | RTLD_LOCAL;
    if (path.find('/') == std::string::npos) {
        std::string local = ProgramDirectory() + "/" + path;
        if (FileExists(local)) return dlopen(local.c_str(), kFlags);
    }
    return dlopen(path.c_str(), kFlags);
}

void* GetProcAddress(ModuleHandle module, const char* name) {
    return module ? dlsym(module, name) : nullptr;
}

void FreeLibrary(ModuleHandle module) {
    if (module) dlclose(module);
}

}  // namespace platform
