// The About box: the program's name, version and notice.
#pragma once

class CAboutDlg {
  public:
    CAboutDlg() = default;
    ~CAboutDlg() = default;
    // Shows the box until its OK button closes it; without a display it
    // writes its lines to standard error. \context GUI thread
    int DoModal();
};
