// What a page may ask over plain HTTP without taking the camera: whether the
// service runs, its version and whether a page holds the camera; and the
// cross-origin headers that let the allowed sites load the client files.
#pragma once

#include <string>

#include "server/OriginPolicy.h"
#include "server/WebFiles.h"

namespace server {

// The status's request target (a query is ignored).
inline constexpr char kStatusResource[] = "/status";

bool IsStatusResource(const std::string& resource);

// The status as JSON:
// {"service":"torvane","version":"...","inUse":true,"camera":"live"}.
// `inUse`: a page has made itself the one Torvane answers (InitCamLib) and
// no connection has closed since; `camera`: "idle", "none", "live" or "gone"
// (server/CameraWatch.h). A request from an origin that `origins`
// refuses gets 403 and no body; one without Origin (a program) is answered.
// A method other than GET is 405.
WebResponse ServeStatus(const std::string& method, const std::string& origin,
                        const OriginPolicy& origins, bool inUse, const char* camera = "idle");

// The client files (the module, its bundle for pages without modules, its
// types) and the status carry the version, and, for a page of an allowed
// origin, the CORS headers that let it read them. A refused origin gets the
// same answer without them, so its browser withholds the content.
void AddCrossOriginHeaders(WebResponse& response, const std::string& resource,
                           const std::string& origin, const OriginPolicy& origins);

}  // namespace server
