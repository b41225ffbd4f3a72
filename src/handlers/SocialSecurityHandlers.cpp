// The social-security card commands, through the optional DC_Reader.so.
#include "commands/Commands.h"
#include "handlers/CommandHandlers.h"
#include "server/Outbound.h"
#include "torvane/common/Cp936.h"

namespace handlers {

void CommandHandlers::CallReader(const commands::Request& request, DcReaderFunc function,
                                 const char* tag) {
    if (function == nullptr) return;
    char buffer[DC_READER_BUFFER_SIZE] = {};
    function(buffer);
    // A library that fills the whole buffer still leaves a terminated text.
    buffer[DC_READER_BUFFER_SIZE - 1] = '\0';
    std::string reply = std::string(tag) + buffer;
    server::SendToClient(request, common::Cp936ToUtf8(reply.c_str()));
}

void CommandHandlers::OnIREADSIEF05(const commands::Request& request) {
    CallReader(request, libraries_.ReadSIEF05(),
               commands::ReplyTag(commands::Command::IREADSIEF05));
}

void CommandHandlers::OnIREADSIEF06(const commands::Request& request) {
    CallReader(request, libraries_.ReadSIEF06(),
               commands::ReplyTag(commands::Command::IREADSIEF06));
}

void CommandHandlers::OnIVERIFYPIN(const commands::Request& request) {
    CallReader(request, libraries_.VerifyPin(), commands::ReplyTag(commands::Command::IVERIFYPIN));
}

void CommandHandlers::OnICHANGEPIN(const commands::Request& request) {
    CallReader(request, libraries_.ChangePin(), commands::ReplyTag(commands::Command::ICHANGEPIN));
}

}  // namespace handlers
