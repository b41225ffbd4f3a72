#include "platform/Spawn.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>

extern char** environ;

namespace platform {
namespace {

bool IsExecutableFile(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

std::string FindProgram(const std::string& program, const std::string& programDir) {
    if (program.find('/') != std::string::npos) return IsExecutableFile(program) ? program : "";
    if (!programDir.empty() && IsExecutableFile(programDir + "/" + program))
        return programDir + "/" + program;
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && IsExecutableFile(dir + "/" + program)) return dir + "/" + program;
    }
    return {};
}

}  // namespace

bool SpawnProgram(const std::string& program, const std::string& argument,
                  const std::string& programDir) {
    std::string path = FindProgram(program, programDir);
    if (path.empty()) return false;
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()),
                    nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    return true;
}

}  // namespace platform
