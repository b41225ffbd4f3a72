#include "app/AboutBox.h"

#include "platform/Display.h"
#include "res/Strings.h"

namespace app {

void ShowAboutBox() {
    platform::ShowAboutBox(
        {res::kAboutCaption, {res::kAboutVersionLine, res::kAboutNoticeLine}, res::kAboutOkButton});
}

}  // namespace app
