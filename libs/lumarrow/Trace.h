// The call trace: one line per exported call, "Name(arg, arg)", appended to
// the file that devices.ini names, flushed at once.
#pragma once

#include <string>

namespace lumarrow {

void OpenTrace(const std::string& path);

// Builds one trace line argument by argument.
class TraceLine {
  public:
    explicit TraceLine(const char* function) : text_(function) { text_ += '('; }
    TraceLine& Int(int value);
    TraceLine& Text(const char* value);                       // "as received", or null
    TraceLine& Pointer(const void* value, const char* name);  // name, or null
    void Write();

  private:
    void Separate();
    std::string text_;
    bool first_ = true;
};

}  // namespace lumarrow
