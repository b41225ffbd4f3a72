// The social-security card commands, through the optional DC_Reader.so.
#include "commands/Commands.h"
#include "handlers/CommandHandlers.h"
#include "server/Outbound.h"

LRESULT CommandHandlers::CallReader(const commands::Request& request, DcReaderFunc function,
                                    const char* tag) {
    if (function == nullptr) return 0;
    char buffer[DC_READER_BUFFER_SIZE] = {};
    function(buffer);
    // A library that fills the whole buffer still leaves a terminated text.
    buffer[DC_READER_BUFFER_SIZE - 1] = '\0';
    std::string reply = std::string(tag) + buffer;
    SendToClient(request, AnsiToUtf8(reply.c_str()));
    return 0;
}

LRESULT CommandHandlers::OnIREADSIEF05(const commands::Request& request) {
    return CallReader(request, m_libraries.ReadSIEF05(), commands::ReplyTag(WM_CMD_IREADSIEF05));
}

LRESULT CommandHandlers::OnIREADSIEF06(const commands::Request& request) {
    return CallReader(request, m_libraries.ReadSIEF06(), commands::ReplyTag(WM_CMD_IREADSIEF06));
}

LRESULT CommandHandlers::OnIVERIFYPIN(const commands::Request& request) {
    return CallReader(request, m_libraries.VerifyPin(), commands::ReplyTag(WM_CMD_IVERIFYPIN));
}

LRESULT CommandHandlers::OnICHANGEPIN(const commands::Request& request) {
    return CallReader(request, m_libraries.ChangePin(), commands::ReplyTag(WM_CMD_ICHANGEPIN));
}
