#include "Upload.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace lumarrow {
namespace {

// Bodies beyond this are cut: the page only shows the answer.
constexpr std::size_t kMaxResponse = 1 << 20;

size_t KeepBody(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    const size_t bytes = size * count;
    if (body->size() < kMaxResponse)
        body->append(data, std::min(bytes, kMaxResponse - body->size()));
    return bytes;
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

UploadResult Failure(std::string reason) { return {false, "Upload failed: " + reason}; }

}  // namespace

UploadResult UploadJpeg(const std::string& url, const std::vector<unsigned char>& jpeg,
                        const std::string& fileName, int timeoutSeconds) {
    static std::once_flag global;
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (url.empty()) return Failure("no server address");

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return Failure("cannot start the HTTP client");
    std::unique_ptr<curl_mime, CurlDeleter> form(curl_mime_init(curl.get()));
    curl_mimepart* part = curl_mime_addpart(form.get());
    curl_mime_name(part, "file");
    curl_mime_filename(part, fileName.c_str());
    curl_mime_type(part, "image/jpeg");
    curl_mime_data(part, reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
    // No "Expect: 100-continue": servers that do not answer it would cost a
    // second of waiting.
    std::unique_ptr<curl_slist, CurlDeleter> headers(curl_slist_append(nullptr, "Expect:"));

    std::string body;
    char error[CURL_ERROR_SIZE] = "";
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_MIMEPOST, form.get());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, KeepBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(timeoutSeconds));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(std::min(timeoutSeconds, 10)));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Torvane-Lumarrow/1.0");

    CURLcode result = curl_easy_perform(c);
    if (result != CURLE_OK) return Failure(error[0] ? error : curl_easy_strerror(result));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) return Failure("the server answered HTTP " + std::to_string(status));
    return {true, body};
}

}  // namespace lumarrow
