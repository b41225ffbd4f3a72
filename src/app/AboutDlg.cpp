#include "AboutDlg.h"

#include "Display.h"
#include "Strings.h"
#include "Types.h"

int CAboutDlg::DoModal() {
    platform::ShowMessageBox(std::string(res::kAboutVersionLine) + "\n" + res::kAboutNoticeLine,
                             res::kAboutCaption);
    return IDOK;
}
