// Notices to a page that asked for them with "notices=1" in the query of its
// WebSocket URL: Torvane's rules stay as they are (the last InitCamLib wins,
// any closing connection stops the current camera), but a page that asked
// learns at once that they applied to it, instead of guessing from missing
// frames. A page that did not ask never receives one.
//
//   @Notice@taken    another connection sent InitCamLib: replies and frames go there now
//   @Notice@closed   another connection closed: the camera stopped and this page
//                    is answered again only after its next InitCamLib
//   @Notice@face:<reason>  CompareFace could not compare the face (Match 0),
//                    sent just before its reply; <reason> is dark-glasses,
//                    eyes-covered, too-small, too-dark, blurred, turned or
//                    no-face, for the page to tell the clerk what to ask of
//                    the customer
#pragma once

#include <string>

#include "server/ServerTypes.h"

namespace server {

inline constexpr char kNoticeTaken[] = "@Notice@taken";
inline constexpr char kNoticeClosed[] = "@Notice@closed";
inline constexpr char kNoticeFacePrefix[] = "@Notice@face:";

// Whether a request target's query holds the parameter notices=1.
bool AsksForNotices(const std::string& resource);

// Before `hdl` becomes the active client: tells the one it replaces.
// \context server thread
void NoticeIfTaken(CommandServerType* server, const ConnectionHandle& hdl);

// Before the close of `hdl` clears the active client: tells the active client
// when it is another connection. \context server thread
void NoticeIfClosed(CommandServerType* server, const ConnectionHandle& hdl);

}  // namespace server
