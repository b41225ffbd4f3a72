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
    // The program gets standard input, output and error and nothing else of
    // ours: no socket, lock or device.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    int failed = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return false;
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    return true;
}

}  // namespace platform
