// libFuzzer target for the request text handling of on_message: keyword
// search, field cutting, the texts handed to the dialog, the acknowledgement.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "commands/Commands.h"
#include "server/Dispatcher.h"
#include "torvane/common/Cp936.h"

namespace {

// Takes every request as the request loop's queue would; a request naming no
// command would be a fault of the dispatcher.
class SinkActions : public server::RequestActions {
  public:
    bool PostRequest(commands::Request request) override {
        if (commands::Name(request.command).empty()) __builtin_trap();
        return true;
    }
    void MakeSenderActive() override {}
    void Acknowledge(const std::string& text) override {
        if (text.find(",\"result\":\"0\"") == std::string::npos) __builtin_trap();
    }
    void StartPdfProgram(const std::string&) override {}
    void StopListening() override {}
    bool UploadAllowed(const std::string& url) override { return url.size() % 2 == 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string payload(reinterpret_cast<const char*>(data), size);
    SinkActions actions;
    server::DispatchRequest(payload, actions);
    std::string utf8 = common::Cp936ToUtf8(payload.c_str());
    (void)utf8;
    return 0;
}
