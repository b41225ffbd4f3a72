// Reading a resident identity card.
#include "handlers/IdCardHandlers.h"

#include "handlers/CommandHandlers.h"
#include "server/Outbound.h"
#include "torvane/common/Cp936.h"
#include "torvane/devices/Lumarrow.h"

namespace handlers {

IdCardText ReadIdCardText(bool trimmed) {
    auto field = [trimmed](const char* text) {
        return trimmed ? TrimSpaces(CopyLibraryText(text)) : CopyLibraryText(text);
    };
    IdCardText card;
    card.name = field(KqGetIDName());
    card.sex = field(KqGetIDSex());
    card.nation = field(KqGetIDNation());
    card.birthday = field(KqGetIDBirthFull());
    card.address = field(KqGetIDAddress());
    card.number = field(KqGetIDNum());
    card.department = field(KqGetIDDepart());
    card.validDate = field(KqGetIDTermDay());
    card.photoBase64 = CopyLibraryText(KqGetIDHeadImageBase64());
    return card;
}

namespace {

// Reads the card and answers the page that asked, unless it has gone or the
// program is ending. \context the card thread
void ReadAndReply(const commands::Request& request, CardThread::Job& job) {
    const bool read = KqReadIDCard();
    CardReplyScope reply(job);
    if (!reply.Begun() || !server::ClientConnected(request)) return;
    IdCardText card;
    std::string cardImage;
    if (read) {
        card = ReadIdCardText(true);
        cardImage = CopyLibraryText(KqMakeIDCardBase64());
    }
    server::SendToClient(request,
                         common::Cp936ToUtf8(BuildIdCardReply(read, card, cardImage).c_str()));
}

}  // namespace

void CommandHandlers::OnReadIDCard(const commands::Request& request) {
    cardThread_.Post([request](CardThread::Job& job) { ReadAndReply(request, job); });
}

}  // namespace handlers
