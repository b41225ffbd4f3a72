// Starting an outside program without a shell.
#pragma once

#include <string>

namespace platform {

// Finds `program` in `programDir`, then on $PATH, and starts it with the one
// argument `argument`, unchanged. Nothing waits for it; it is reaped when it
// ends. Returns false (and starts nothing) when the program is not found or
// cannot be started.
bool SpawnProgram(const std::string& program, const std::string& argument,
                  const std::string& programDir);

}  // namespace platform
