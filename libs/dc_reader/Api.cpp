// The exported C functions of DC_Reader.so. Each one connects to the first
// reader with a card, runs one operation, and writes its text into the
// caller's 260-byte buffer; no exception leaves the library.
#include <memory>
#include <new>

#include "Operations.h"
#include "Pcsc.h"
#include "Settings.h"
#include "Status.h"
#include "Text.h"
#include "torvane/common/Cp936.h"
#include "torvane/devices/DcReader.h"

#define DC_READER_EXPORT __attribute__((visibility("default")))

namespace {

using dcr::CardChannel;
using dcr::Failure;
using dcr::Status;

template <typename Operation>
int Run(char* buffer, Operation operation, bool wholeTransaction) {
    if (!buffer) return dcr::ReturnCode(Status::Internal);
    Status status = Status::Internal;
    std::uint32_t detail = 0;
    try {
        dcr::Settings settings = dcr::Settings::Load();
        dcr::PcscContext context;
        dcr::PcscCard card(context, context.FirstReaderWithCard(settings.cardWait));
        if (wholeTransaction) card.BeginTransaction();
        std::string text = operation(card, settings);
        card.EndTransaction();
        dcr::WriteResult(buffer, text);
        return 0;
    } catch (const Failure& failure) {
        status = failure.status();
        detail = failure.detail();
    } catch (const std::bad_alloc&) {
        status = Status::Internal;
    } catch (...) {
        status = Status::Internal;
    }
    try {
        dcr::WriteResult(buffer, common::Utf8ToCp936(dcr::FailureText(status, detail)));
    } catch (...) {
        dcr::WriteResult(buffer, "DC_Reader error");
    }
    return dcr::ReturnCode(status);
}

dcr::PinOptions MakePinOptions(const dcr::Settings& settings) {
    dcr::PinOptions options;
    options.usePinPad = settings.usePinPad;
    options.timeoutSeconds = settings.pinTimeoutSeconds;
    options.makePrompt = [settings]() -> std::unique_ptr<dcr::PinPrompt> {
        return std::make_unique<dcr::PinentryPrompt>(settings.pinentry, settings.pinTimeoutSeconds);
    };
    return options;
}

}  // namespace

extern "C" DC_READER_EXPORT int iReadSIEF05(char* buffer) {
    return Run(
        buffer,
        [](CardChannel& card, const dcr::Settings&) { return dcr::ReadCardInformation(card); },
        true);
}

extern "C" DC_READER_EXPORT int iReadSIEF06(char* buffer) {
    return Run(
        buffer, [](CardChannel& card, const dcr::Settings&) { return dcr::ReadHolder(card); },
        true);
}

// The PIN operations do not hold a transaction while the person types: a
// card taken out meanwhile is reported as removed.
extern "C" DC_READER_EXPORT int iVerifyPin(char* buffer) {
    return Run(
        buffer,
        [](CardChannel& card, const dcr::Settings& settings) {
            return dcr::VerifyPin(card, MakePinOptions(settings));
        },
        false);
}

extern "C" DC_READER_EXPORT int iChangePIN(char* buffer) {
    return Run(
        buffer,
        [](CardChannel& card, const dcr::Settings& settings) {
            return dcr::ChangePin(card, MakePinOptions(settings));
        },
        false);
}
