// The four operations behind the entry points, on a channel to a card and a
// way to ask for the PIN, so that they can run against a simulated reader.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "CardChannel.h"
#include "PinPrompt.h"

namespace dcr {

// The text of a successful operation, CP936. Failures are thrown.
std::string ReadCardInformation(CardChannel& channel);
std::string ReadHolder(CardChannel& channel);

struct PinOptions {
    bool usePinPad = true;
    int timeoutSeconds = 60;
    // Makes the prompt when one is needed (the PIN pad needs none).
    std::function<std::unique_ptr<PinPrompt>()> makePrompt;
};

std::string VerifyPin(CardChannel& channel, const PinOptions& options);
std::string ChangePin(CardChannel& channel, const PinOptions& options);

}  // namespace dcr
