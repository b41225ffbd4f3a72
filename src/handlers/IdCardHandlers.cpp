// Reading a resident identity card.
#include "handlers/IdCardHandlers.h"

#include "handlers/CommandHandlers.h"
#include "server/Outbound.h"
#include "torvane/devices/Lumarrow.h"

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

LRESULT CommandHandlers::OnReadIDCard(const commands::Request& request) {
    bool read = KqReadIDCard();
    if (!ClientConnected(request)) return 0;
    IdCardText card;
    std::string cardImage;
    if (read) {
        card = ReadIdCardText(true);
        cardImage = CopyLibraryText(KqMakeIDCardBase64());
    }
    SendToClient(request, AnsiToUtf8(BuildIdCardReply(read, card, cardImage).c_str()));
    return 0;
}
