#include "DynamicLibrary.h"

#include <dlfcn.h>

namespace platform {

ModuleHandle LoadLibrary(const std::string& path) {
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* GetProcAddress(ModuleHandle module, const char* name) {
    return module ? dlsym(module, name) : nullptr;
}

void FreeLibrary(ModuleHandle module) {
    if (module) dlclose(module);
}

}  // namespace platform
