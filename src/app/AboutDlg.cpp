#include "app/AboutDlg.h"

#include "platform/Display.h"
#include "platform/Types.h"
#include "res/Strings.h"

int CAboutDlg::DoModal() {
    platform::ShowAboutBox(
        {res::kAboutCaption, {res::kAboutVersionLine, res::kAboutNoticeLine}, res::kAboutOkButton});
    return IDOK;
}
