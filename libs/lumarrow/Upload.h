// Sending a still to a web server: an HTTP POST of multipart/form-data with
// the picture in the field "file", through libcurl.
#pragma once

#include <string>
#include <vector>

namespace lumarrow {

struct UploadResult {
    bool ok = false;
    std::string text;  // the server's response body, or a short reason for the failure
};

// Posts `jpeg` as "file" (file name `fileName`, type image/jpeg) to `url`.
// Gives up after `timeoutSeconds`. Only http and https are used.
UploadResult UploadJpeg(const std::string& url, const std::vector<unsigned char>& jpeg,
                        const std::string& fileName, int timeoutSeconds);

}  // namespace lumarrow
