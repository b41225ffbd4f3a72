// The About box: the program's name, version and notice.
#pragma once

class CAboutDlg {
  public:
    CAboutDlg() = default;
    ~CAboutDlg() = default;
    // Shows the box, modal to the dialog's window, until its OK button closes
    // it; the dialog goes on handling requests meanwhile, as the framework's
    // modal loop dispatches them. Without a display it writes its lines to
    // standard error. \context GUI thread
    int DoModal();
};
