// Heap texts carried by dialog messages: whoever holds the parameter owns
// the text.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/MessageQueue.h"

// A zero-terminated heap copy of `text`, as a message parameter.
std::uintptr_t NewTextParam(std::string_view text);

// Takes ownership of a text parameter back; the text is released with the
// returned pointer.
std::unique_ptr<char[]> TakeTextParam(std::uintptr_t param);

// Releases the heap text of a message that will never be handled.
void ReleaseMessageText(const platform::Message& message);
