// The About box: the program's name, version and notice.
#pragma once

namespace app {

// Shows the box, modal to the window, until its OK button closes it; the
// GUI thread goes on handling requests meanwhile. Without a display it
// writes its lines to standard error. \context GUI thread
void ShowAboutBox();

}  // namespace app
