// The application: single-instance guard, then the main dialog for the whole
// life of the process.
#pragma once

#include "platform/InstanceLock.h"
#include "platform/Types.h"

class CTorvaneApp {
  public:
    // Runs the whole life of the program; always FALSE, so the process ends
    // when it returns. \context GUI thread (the main thread)
    BOOL InitInstance();

    // The process exit code: 0 after a normal end, 1 when start was refused.
    int ExitCode() const { return m_nExitCode; }

  private:
    platform::InstanceLock m_instanceLock;  // held until the process ends
    int m_nExitCode = 0;
};

extern CTorvaneApp theApp;
