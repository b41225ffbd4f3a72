// Sets an environment variable for one scope, then puts the old value back.
#pragma once

#include <string>

namespace torvane_test {

class ScopedEnv {
  public:
    // `value` null unsets the variable for the scope.
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_, old_;
    bool hadOld_ = false;
};

}  // namespace torvane_test
