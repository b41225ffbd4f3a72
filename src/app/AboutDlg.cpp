#include "app/AboutDlg.h"

#include "platform/Display.h"
#include "platform/Types.h"
#include "res/Strings.h"

int CAboutDlg::DoModal() {
    platform::ShowMessageBox(std::string(res::kAboutVersionLine) + "\n" + res::kAboutNoticeLine,
                             res::kAboutCaption);
    return IDOK;
}
