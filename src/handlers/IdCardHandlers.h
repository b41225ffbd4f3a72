#pragma once

#include "handlers/ReplyText.h"

namespace handlers {

// The card fields of the card read last, from the library's getters in
// reply order (name first, photo last); text fields trimmed if asked.
// \context the card thread (handlers/CardThread.h)
IdCardText ReadIdCardText(bool trimmed);

}  // namespace handlers
