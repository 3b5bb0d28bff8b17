/*
 * Looks up a camera's device information over HTTP with libcurl and returns it as a JSON object.
 * The constructor of DeviceInfoFetch checks the request and sets up the transfer, step() advances
 * it by at most one wait, and result() turns the recorded outcome into a value or an exception;
 * fetch_device_info runs the three in a row. The curl callbacks write into Impl, which also holds
 * the handles and the final code. The base address can come from a process-wide setting behind a
 * mutex or from the environment.
 */
#include "zavo/cameras/web_api.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include "zavo/common/errors.hpp"
#include "zavo/common/repr.hpp"
#include "zavo/common/immortal.hpp"

namespace zavo::cameras {

namespace {

void global_init() {
    static std::once_flag once;
    // If the initialiser throws, the once_flag stays unset and the next call tries again.
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw RuntimeError("libcurl could not be initialised");
    });
}

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool loopback_host(std::string host) {
    host = lower(std::move(host));
    if (host == "localhost") return true;
    // libcurl hands back an IPv6 host in brackets, which inet_pton does not accept, so they are
    // cut off first.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        in6_addr addr{};
        return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &addr) == 1 &&
               std::memcmp(&addr, &in6addr_loopback, sizeof addr) == 0;
    }
    in_addr addr{};
    // The whole block whose top byte is 127 counts as loopback. Names other than localhost are not
    // resolved and give false.
    return inet_pton(AF_INET, host.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

// One part of a parsed URL; nullopt when absent.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

std::mutex g_base_mutex;
std::optional<std::string>& g_base_url = immortal<std::optional<std::string>>();

bool tls_failure(CURLcode code) {
    switch (code) {
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
            return true;
        default:
            return false;
    }
}

const char* json_kind(const Json& value) {
    if (value.is_array()) return "an array";
    if (value.is_string()) return "a string";
    if (value.is_number()) return "a number";
    if (value.is_bool()) return "a boolean";
    return "null";
}

}  // namespace

std::string percent_encode_segment(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    // A segment of . or .. would be read as a path step, so text made up of dots is encoded in
    // full: .. becomes %2E%2E. Elsewhere a/b becomes a%2Fb and stays one segment.
    const bool only_dots = !text.empty() && text.find_first_not_of('.') == std::string_view::npos;
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if (unreserved(c) && !only_dots) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

std::string checked_base_url(std::string_view url_text) {
    // Messages never repeat the address itself: it may carry credentials.
    std::string text(url_text);
    // c_str() would end at the NUL, and libcurl would then check a shorter text than the one
    // returned.
    if (text.find('\0') != std::string::npos)
        throw ValueError("device-info base URL holds a NUL character; pass the address without it");
    std::unique_ptr<CURLU, void (*)(CURLU*)> url(curl_url(), curl_url_cleanup);
    if (!url) throw RuntimeError("out of memory parsing the device-info base URL");
    // Flags of 0 mean libcurl adds no scheme, so an address without one is refused here.
    if (text.empty() || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        throw ValueError("device-info base URL is not an absolute http(s) URL");
    const std::string scheme = lower(url_part(url.get(), CURLUPART_SCHEME).value_or(""));
    const std::string host = url_part(url.get(), CURLUPART_HOST).value_or("");
    if (scheme != "https" && scheme != "http")
        throw ValueError("device-info base URL must start with https:// (got scheme " + py_repr(std::string_view(scheme)) +
                         ")");
    if (host.empty()) throw ValueError("device-info base URL has no host");
    if (scheme == "http" && !loopback_host(host))
        throw ValueError("device-info base URL must use https:// for host " + py_repr(std::string_view(host)) +
                         " (plain http:// is accepted only for a loopback host)");
    if (url_part(url.get(), CURLUPART_USER) || url_part(url.get(), CURLUPART_PASSWORD))
        throw ValueError("device-info base URL must not carry user credentials; set " + std::string(kDeviceInfoTokenEnv) +
                         " for a bearer token");
    // The text is searched as well, because a bare ? or # with nothing after it may not be
    // reported as a part.
    if (url_part(url.get(), CURLUPART_QUERY) || url_part(url.get(), CURLUPART_FRAGMENT) ||
        text.find_first_of("?#") != std::string::npos)
        throw ValueError("device-info base URL must not have a query or fragment");
    while (!text.empty() && text.back() == '/') text.pop_back();
    // Trailing slashes are gone because the request adds its own before the serial.
    return text;
}

void set_device_info_base_url(std::optional<std::string> url) {
    // The check comes before the lock, so a bad address throws and leaves the current one in
    // force; nullopt clears it and the environment applies again.
    if (url) url = checked_base_url(*url);
    std::lock_guard<std::mutex> lock(g_base_mutex);
    g_base_url = std::move(url);
}

std::optional<std::string> device_info_base_url() {
    {
        std::lock_guard<std::mutex> lock(g_base_mutex);
        if (g_base_url) return g_base_url;
    }
    const char* env = std::getenv(kDeviceInfoUrlEnv);
    // An empty variable counts as unset. Its text is returned as written; the DeviceInfoFetch
    // constructor checks the address it is given.
    if (env && *env) return std::string(env);
    return std::nullopt;
}

struct DeviceInfoFetch::Impl {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* headers = nullptr;
    std::string body;
    bool too_large = false;
    std::size_t header_bytes = 0;
    bool headers_too_large = false;
    bool done = false;
    CURLcode code = CURLE_OK;
    long status = 0;
    char error[CURL_ERROR_SIZE] = {0};

    // The easy handle leaves the multi before it is cleaned up, and the header list goes last
    // because libcurl keeps a pointer to it rather than a copy. The null tests let a constructor
    // that threw halfway clean up.
    ~Impl() {
        if (multi && easy) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        if (headers) curl_slist_free_all(headers);
    }

    static size_t on_data(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        const size_t n = size * count;
        // Returning less than n makes libcurl end the transfer with a write error; too_large lets
        // result() give the real cause. A body of exactly the limit is accepted.
        if (self->body.size() + n > kMaxDeviceInfoBytes) {
            self->too_large = true;
            return 0;  // aborts the transfer
        }
        self->body.append(data, n);
        return n;
    }

    static size_t on_header(char* /*data*/, size_t size, size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        const size_t n = size * count;
        // libcurl calls this once per header line, so the sum bounds the headers as a whole.
        self->header_bytes += n;
        if (self->header_bytes > kMaxDeviceInfoHeaderBytes) {
            self->headers_too_large = true;
            return 0;  // aborts the transfer
        }
        return n;
    }

    void collect() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
                code = msg->data.result;
                done = true;
            }
        }
        if (done) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    }
};

DeviceInfoFetch::DeviceInfoFetch(DeviceInfoRequest request)
    : impl_(std::make_unique<Impl>()), serial_(std::move(request.serial)), timeout_s_(request.timeout_s) {
    if (serial_.empty()) throw ValueError("device-info lookup needs a non-empty serial");
    // +inf: no limit.
    if (std::isnan(timeout_s_) || timeout_s_ <= 0)
        throw ValueError("device-info time-out must be a positive number of seconds or None, not " + py_repr(timeout_s_));
    if (request.ca_file.find('\0') != std::string::npos)
        throw ValueError(std::string("the device-info CA file name (CA_FILE or ") + kDeviceInfoCaFileEnv +
                         ") holds a NUL character");
    // The explicit length 3 makes the NUL part of the searched set. A line break would end the
    // header and start another one.
    if (request.token.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        throw ValueError(std::string("the device-info token (") + kDeviceInfoTokenEnv + ") holds a line break or NUL");
    url_ = checked_base_url(request.base_url) + "/" + percent_encode_segment(serial_);

    global_init();
    Impl& s = *impl_;
    s.easy = curl_easy_init();
    s.multi = curl_multi_init();
    if (!s.easy || !s.multi) throw RuntimeError("libcurl could not start a transfer");

    // At least 1 ms; a time-out longer than libcurl's long can hold is cut to the longest it can.
    const double wanted_ms = std::ceil(timeout_s_ * 1000.0);
    constexpr long kLongest = std::numeric_limits<long>::max();
    // The result is never rounded down to 0, which libcurl takes as no limit: 0.0004 s becomes 1
    // ms and 2.5 s becomes 2500. The size is compared before the cast because a double beyond long
    // has no defined conversion.
    const long timeout_ms = std::isinf(timeout_s_)                          ? 0L  // libcurl: no time-out
                            : wanted_ms >= static_cast<double>(kLongest) ? kLongest
                                                                         : std::max(1L, static_cast<long>(wanted_ms));
    s.headers = curl_slist_append(s.headers, "Accept: application/json");
    if (!request.token.empty()) {
        const std::string auth = "Authorization: Bearer " + request.token;
        s.headers = curl_slist_append(s.headers, auth.c_str());
    }
    bool ok = s.headers != nullptr;
    // After one refusal the remaining options are skipped and the single test of ok below reports
    // it. The value goes through unchanged, so numbers need the L suffix: libcurl reads a long.
    auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(s.easy, option, value) == CURLE_OK; };
    set(CURLOPT_URL, url_.c_str());
    set(CURLOPT_PATH_AS_IS, 1L);  // the encoded segment goes out as built
#if LIBCURL_VERSION_NUM >= 0x075500
    set(CURLOPT_PROTOCOLS_STR, "http,https");
#endif
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_TIMEOUT_MS, timeout_ms);
    set(CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.ca_file.empty()) set(CURLOPT_CAINFO, request.ca_file.c_str());
    set(CURLOPT_HTTPHEADER, s.headers);
    set(CURLOPT_USERAGENT, "zavo_camera_sdk");
    set(CURLOPT_WRITEFUNCTION, &Impl::on_data);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&s));
    set(CURLOPT_HEADERFUNCTION, &Impl::on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&s));
    set(CURLOPT_ERRORBUFFER, s.error);
    if (!ok) throw RuntimeError("libcurl refused the device-info request options");
    if (curl_multi_add_handle(s.multi, s.easy) != CURLM_OK) throw RuntimeError("libcurl could not start a transfer");
}

// Defined here, where Impl is complete, as unique_ptr needs the full type to delete it.
DeviceInfoFetch::~DeviceInfoFetch() = default;

// One round: do what is ready, wait up to max_wait for activity, then do what arrived. Returns
// true when the outcome is recorded, success or failure, and repeated calls after that do nothing.
bool DeviceInfoFetch::step(std::chrono::milliseconds max_wait) {
    Impl& s = *impl_;
    if (s.done) return true;
    int running = 0;
    CURLMcode rc = curl_multi_perform(s.multi, &running);
    if (rc == CURLM_OK && running > 0) {
        rc = curl_multi_poll(s.multi, nullptr, 0, static_cast<int>(std::max<long long>(0, max_wait.count())), nullptr);
        if (rc == CURLM_OK) rc = curl_multi_perform(s.multi, &running);
    }
    if (rc != CURLM_OK) {
        // A failure of the multi interface is recorded like a failed transfer, so result() reports
        // it and the caller's loop ends.
        s.code = CURLE_FAILED_INIT;
        std::snprintf(s.error, sizeof s.error, "%s", curl_multi_strerror(rc));
        s.done = true;
        return true;
    }
    if (running == 0) {
        s.collect();
        if (!s.done) {  // finished without a result message: should not happen
            s.code = CURLE_FAILED_INIT;
            s.done = true;
        }
    }
    return s.done;
}

std::string DeviceInfoFetch::description() const {
    return "device-info lookup for serial " + py_repr(std::string_view(serial_));
}

Json DeviceInfoFetch::result() const {
    const Impl& s = *impl_;
    const std::string what = description();
    if (!s.done) throw RuntimeError(what + " has not finished");
    const std::string detail = s.error[0] ? std::string(s.error) : std::string(curl_easy_strerror(s.code));
    // The specific causes are tested before the general code check: a body over the limit also
    // leaves a write error in s.code, which would hide the reason.
    if (s.too_large)
        throw RuntimeError(what + " failed: the answer is larger than " + std::to_string(kMaxDeviceInfoBytes >> 20) + " MiB");
    // libcurl ends a transfer with "out of memory" when one header line outgrows its buffer
    const std::string too_large_headers =
        what + " failed: the answer's headers are larger than the " + std::to_string(kMaxDeviceInfoHeaderBytes >> 10) +
        " KiB accepted";
    if (s.headers_too_large) throw RuntimeError(too_large_headers);
    if (s.code == CURLE_OUT_OF_MEMORY) throw RuntimeError(too_large_headers + " (libcurl: " + detail + ")");
    if (s.code == CURLE_OPERATION_TIMEDOUT)
        throw TimeoutError(what + " timed out after " + py_format_g(timeout_s_) + " s (" + detail + ")");
    if (tls_failure(s.code)) throw RuntimeError(what + " failed: TLS error: " + detail);
    if (s.code != CURLE_OK) throw RuntimeError(what + " failed: " + detail);
    // Integer division keeps the hundreds digit: 204 gives 2, 301 gives 3. Redirects are not
    // followed, so they end here as errors.
    if (s.status / 100 != 2)
        throw RuntimeError(what + " failed: HTTP " + std::to_string(s.status) + " from GET " + url_);
    Json payload;
    try {
        payload = Json::parse(s.body);
    } catch (const ValueError& error) {
        throw ValueError(what + ": the answer is not JSON (" + error.what() + ")");
    }
    if (!payload.is_object())
        throw ValueError(what + ": the answer is " + json_kind(payload) + ", not a JSON object");
    return payload;
}

Json fetch_device_info(DeviceInfoRequest request) {
    DeviceInfoFetch fetch(std::move(request));
    // 100 ms is the longest single wait, not a limit on the lookup; the request's own time-out
    // ends it, and an infinite one lets this loop run as long as the transfer does.
    while (!fetch.step(std::chrono::milliseconds(100))) {
    }
    return fetch.result();
}

}  // namespace zavo::cameras
