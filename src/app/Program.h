// The program's run as a service: the single-instance guard, the checks
// before start, then the request loop for the whole life of the process.
#pragma once

#include "platform/InstanceLock.h"

namespace app {

class Program {
  public:
    // Runs the whole life of the program and returns the process's exit
    // status: 0 after a normal end, 1 when start was refused, 2 when the
    // server could not run. \context GUI thread (the main thread)
    int Run();

  private:
    // True when start is refused, said on standard output or error.
    bool StartRefused();

    platform::InstanceLock instanceLock_;  // held until the process ends
};

}  // namespace app
