// One instance per user: an exclusive lock on <runtime dir>/<name>.lock,
// held for the life of the process.
#pragma once

#include <string>

namespace platform {

class InstanceLock {
  public:
    enum class Result { Acquired, AlreadyExists, CannotCreate };

    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    Result Acquire(const std::string& name);

  private:
    int fd_ = -1;
};

}  // namespace platform
