#include "util/http.hpp"

#include "util/files.hpp"
#include "util/text.hpp"

#include <curl/curl.h>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace loquanta::util {

namespace {

constexpr std::uint64_t kDefaultMemoryCap = 16u << 20;
constexpr std::size_t kErrorBodyCap = 64u << 10;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string trim_ascii(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(first, last - first + 1));
}

// Header names that carry a credential; custom headers like these would be
// replayed by libcurl to any host a redirect points at.
bool is_credential_header(std::string_view name) {
    const std::string n = ascii_lower(name);
    static const char* const kExact[] = {"authorization", "proxy-authorization", "cookie", "x-api-key", "api-key"};
    for (const char* e : kExact)
        if (n == e) return true;
    static const char* const kParts[] = {"auth", "token", "secret", "api-key", "apikey", "password"};
    for (const char* p : kParts)
        if (n.find(p) != std::string::npos) return true;
    return false;
}

bool is_token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Empty when the header may be sent; otherwise why not (never quoting the value).
std::string check_header(const std::string& name, const std::string& value) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char))
        return "invalid header name";
    for (char c : value)
        if (c == '\r' || c == '\n' || c == '\0')
            return "header " + name + " has a line break or NUL in its value";
    return {};
}

struct CurlUrl {
    CURLU* h = curl_url();
    ~CurlUrl() { curl_url_cleanup(h); }
    std::string part(CURLUPart what) const {
        char* p = nullptr;
        if (curl_url_get(h, what, &p, 0) != CURLUE_OK || p == nullptr) return {};
        std::string s(p);
        curl_free(p);
        return s;
    }
};

struct UrlCheck {
    std::string error;  // empty when the URL may be used
    std::string scheme;
    std::string host;
};

UrlCheck check_url(const HttpRequest& req) {
    UrlCheck out;
    CurlUrl url;
    if (url.h == nullptr) {
        out.error = "out of memory";
        return out;
    }
    if (const CURLUcode rc = curl_url_set(url.h, CURLUPART_URL, req.url.c_str(), CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK) {
        out.error = std::string("invalid URL (") + curl_url_strerror(rc) + ")";
        return out;
    }
    out.scheme = ascii_lower(url.part(CURLUPART_SCHEME));
    out.host = ascii_lower(url.part(CURLUPART_HOST));
    if (out.scheme != "http" && out.scheme != "https") {
        out.error = "unsupported URL scheme '" + out.scheme + "' (only http and https)";
    } else if (out.host.empty()) {
        out.error = "invalid URL (no host)";
    } else if (out.scheme == "http" && !req.allow_plain_http && !is_loopback_host(out.host)) {
        out.error = "plain http is only allowed to this computer; use https for " + out.host;
    }
    return out;
}

struct Transfer {
    const HttpRequest* req = nullptr;
    CURL* curl = nullptr;
    HttpResponse* resp = nullptr;
    bool in_header_block = false;

    // Memory mode.
    std::uint64_t cap = kDefaultMemoryCap;  // 0: none
    bool too_large = false;
    bool cancelled = false;
    bool too_slow = false;

    // Minimum-rate window: when it began and the bytes received by then.
    std::optional<std::chrono::steady_clock::time_point> rate_start;
    curl_off_t rate_start_bytes = 0;

    // Download mode.
    bool download = false;
    const std::filesystem::path* path = nullptr;
    const DownloadOptions* options = nullptr;
    std::uint64_t offset = 0;   // bytes already in the file when we asked for a range
    std::uint64_t base = 0;     // bytes in the file before this reply's body
    std::uint64_t written = 0;  // body bytes written by this reply
    std::FILE* file = nullptr;
    bool file_failed = false;
    bool range_mismatch = false;
    bool decided = false;  // whether the body goes to the file was settled
    bool to_file = false;
    bool resumed = false;
    curl_off_t last_progress = -1;

    long status() const {
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }
};

std::uint64_t content_range_start(const HttpResponse& r, bool& ok) {
    ok = false;
    auto v = r.header("content-range");
    if (!v) return 0;
    // "bytes 100-199/200"
    std::string s = trim_ascii(*v);
    if (s.rfind("bytes ", 0) != 0) return 0;
    s = s.substr(6);
    std::uint64_t start = 0;
    std::size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) start = start * 10 + static_cast<std::uint64_t>(s[i] - '0');
    ok = i > 0 && i < s.size() && s[i] == '-';
    return start;
}

// "bytes */200" -> 200
std::optional<std::uint64_t> content_range_total(const HttpResponse& r) {
    auto v = r.header("content-range");
    if (!v) return std::nullopt;
    const auto slash = v->find('/');
    if (slash == std::string::npos) return std::nullopt;
    std::string digits = trim_ascii(std::string_view(*v).substr(slash + 1));
    if (digits.empty() || digits.size() > 19 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoull(digits);
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line: an interim or redirect reply's headers are dropped.
        t->resp->headers.clear();
        t->resp->reason.clear();
        std::string s = trim_ascii(line);
        const auto sp1 = s.find(' ');
        if (sp1 != std::string::npos) {
            const auto sp2 = s.find(' ', sp1 + 1);
            t->resp->status = std::atoi(s.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1).c_str());
            if (sp2 != std::string::npos) t->resp->reason = trim_ascii(std::string_view(s).substr(sp2 + 1));
        }
        return size * n;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
        t->resp->headers.emplace_back(ascii_lower(trim_ascii(line.substr(0, colon))),
                                      trim_ascii(line.substr(colon + 1)));
    }
    return size * n;
}

bool open_download_file(Transfer* t, bool append) {
    t->file = open_stdio_file(*t->path, append ? "ab" : "wb");
    if (t->file == nullptr) {
        t->file_failed = true;
        t->resp->error_message = std::string("cannot write ") + t->path->string() + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Decides, at the first body byte, whether this reply's body belongs in the file.
bool decide_download(Transfer* t) {
    t->decided = true;
    const long status = t->status();
    if (status == 206 && t->offset > 0) {
        bool ok = false;
        const std::uint64_t start = content_range_start(*t->resp, ok);
        if (!ok || start != t->offset) {
            t->range_mismatch = true;
            return false;
        }
        t->to_file = true;
        t->resumed = true;
        t->base = t->offset;
        return open_download_file(t, true);
    }
    if (status >= 200 && status < 300) {
        t->to_file = true;
        t->base = 0;
        return open_download_file(t, false);
    }
    return true;  // an error reply: keep a little of it in memory
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    if (!t->download) {
        if (t->req->on_body_data && t->status() >= 200 && t->status() < 300) {
            if (t->req->on_body_data(std::string_view(data, len))) return len;
            t->cancelled = true;
            return 0;
        }
        if (t->cap != 0 && t->resp->body.size() + len > t->cap) {
            t->too_large = true;
            return 0;
        }
        t->resp->body.append(data, len);
        return len;
    }
    if (!t->decided && !decide_download(t)) return 0;
    if (!t->to_file) {
        if (t->resp->body.size() < kErrorBodyCap)
            t->resp->body.append(data, std::min(len, kErrorBodyCap - t->resp->body.size()));
        return len;
    }
    if (t->cap != 0 && t->base + t->written + len > t->cap) {
        t->too_large = true;
        return 0;
    }
    if (std::fwrite(data, 1, len, t->file) != len) {
        t->file_failed = true;
        t->resp->error_message = std::string("cannot write ") + t->path->string() + ": " + std::strerror(errno);
        return 0;
    }
    t->written += len;
    return len;
}

// True when the last full window brought fewer bytes than the request's minimum rate.
bool below_minimum_rate(Transfer* t, curl_off_t dlnow) {
    const HttpRequest& req = *t->req;
    if (!(req.min_rate_window > 0) || req.min_bytes_per_second == 0) return false;
    const auto now = std::chrono::steady_clock::now();
    if (!t->rate_start) {
        // Counted from the first byte: waiting for the reply is the stall
        // time-out's business, and a small file arrives whole in one go.
        if (dlnow <= 0) return false;
        t->rate_start = now;
        t->rate_start_bytes = dlnow;
        return false;
    }
    const double elapsed = std::chrono::duration<double>(now - *t->rate_start).count();
    if (elapsed < req.min_rate_window) return false;
    const double received = static_cast<double>(dlnow - t->rate_start_bytes);
    if (received < static_cast<double>(req.min_bytes_per_second) * elapsed) return true;
    t->rate_start = now;
    t->rate_start_bytes = dlnow;
    return false;
}

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->req->cancelled && t->req->cancelled()) {
        t->cancelled = true;
        return 1;
    }
    if (below_minimum_rate(t, dlnow)) {
        t->too_slow = true;
        return 1;
    }
    if (t->download && t->to_file && t->options->progress && dlnow != t->last_progress) {
        t->last_progress = dlnow;
        const std::uint64_t total = dltotal > 0 ? t->base + static_cast<std::uint64_t>(dltotal) : 0;
        t->options->progress(t->base + static_cast<std::uint64_t>(dlnow), total);
    }
    return 0;
}

long to_ms(double seconds) {
    if (!(seconds > 0)) return 0;
    const double ms = std::ceil(seconds * 1000.0);
    return ms > 2e9 ? 2000000000L : static_cast<long>(ms);
}

void set_error(HttpResponse& r, HttpError e, std::string message) {
    r.error = e;
    r.error_message = std::move(message);
}

void classify(Transfer& t, CURLcode rc, const char* errbuf, bool redirect_blocked) {
    HttpResponse& r = *t.resp;
    const std::string detail = errbuf[0] != '\0' ? trim_ascii(errbuf) : curl_easy_strerror(rc);
    switch (rc) {
    case CURLE_OK:
        break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        set_error(r, HttpError::Resolve, detail);
        break;
    case CURLE_COULDNT_CONNECT: {
        long os_errno = 0;
        curl_easy_getinfo(t.curl, CURLINFO_OS_ERRNO, &os_errno);
        set_error(r, HttpError::Connect, os_errno != 0 ? std::strerror(static_cast<int>(os_errno)) : detail);
        break;
    }
    case CURLE_OPERATION_TIMEDOUT: {
        curl_off_t connect_us = 0, app_us = 0;
        curl_easy_getinfo(t.curl, CURLINFO_CONNECT_TIME_T, &connect_us);
        curl_easy_getinfo(t.curl, CURLINFO_APPCONNECT_TIME_T, &app_us);
        char* scheme = nullptr;
        curl_easy_getinfo(t.curl, CURLINFO_SCHEME, &scheme);
        const bool tls = scheme != nullptr && ascii_lower(scheme) == "https";
        const bool connected = connect_us > 0 && (!tls || app_us > 0);
        if (!connected) set_error(r, HttpError::ConnectTimeout, "timed out");
        else if (t.req->stall_timeout > 0 && detail.find("slower than") != std::string::npos)
            set_error(r, HttpError::Timeout, "timed out (no data received for a while)");
        else set_error(r, HttpError::Timeout, "timed out");
        break;
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
        set_error(r, HttpError::Tls, detail);
        break;
    case CURLE_UNSUPPORTED_PROTOCOL:
        // The URL itself was checked before, so this is a redirect to a scheme we refuse.
        set_error(r, HttpError::Redirect, "redirect to a non-https URL refused");
        break;
    case CURLE_TOO_MANY_REDIRECTS:
        set_error(r, HttpError::Redirect, "too many redirects");
        break;
    case CURLE_ABORTED_BY_CALLBACK:
        if (t.too_slow)
            set_error(r, HttpError::Timeout,
                      "timed out (less than " + std::to_string(t.req->min_bytes_per_second) + " bytes/s for " +
                          std::to_string(static_cast<long>(std::ceil(t.req->min_rate_window))) + " s)");
        else set_error(r, HttpError::Cancelled, "cancelled");
        break;
    case CURLE_WRITE_ERROR:
        if (t.cancelled) set_error(r, HttpError::Cancelled, "cancelled");
        else if (t.too_large) set_error(r, HttpError::TooLarge, "reply larger than " + std::to_string(t.cap) + " bytes");
        else if (t.range_mismatch) set_error(r, HttpError::Transfer, "server resumed at the wrong offset");
        else if (t.file_failed) set_error(r, HttpError::File, r.error_message);
        else set_error(r, HttpError::Transfer, detail);
        break;
    case CURLE_FILESIZE_EXCEEDED:
        set_error(r, HttpError::TooLarge, "reply larger than " + std::to_string(t.cap) + " bytes");
        break;
    default:
        set_error(r, HttpError::Transfer, detail);
        break;
    }
    if (r.error == HttpError::None && redirect_blocked && r.status >= 300 && r.status < 400 &&
        r.header("location")) {
        set_error(r, HttpError::Redirect, "redirect not followed: the request carries credentials");
    }
    if (r.error == HttpError::None && r.status != 0 && r.reason.empty())
        r.reason = std::string(http_reason_phrase(r.status));
}

struct SList {
    curl_slist* list = nullptr;
    ~SList() { curl_slist_free_all(list); }
    bool add(const std::string& s) {
        curl_slist* n = curl_slist_append(list, s.c_str());
        if (n == nullptr) return false;
        list = n;
        return true;
    }
};

void perform(Transfer& t, const HttpHeaders& extra_headers) {
    const HttpRequest& req = *t.req;
    HttpResponse& resp = *t.resp;
    global_init();

    const std::string& method = req.method;
    if (method.empty() || !std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
        set_error(resp, HttpError::BadRequest, "invalid method");
        return;
    }
    const UrlCheck url = check_url(req);
    if (!url.error.empty()) {
        set_error(resp, HttpError::BadRequest, url.error);
        return;
    }

    bool has_credentials = req.credentials;
    SList headers;
    headers.add("Expect:");  // no 100-continue round trip for larger bodies
    for (const auto* list : {&req.headers, &extra_headers}) {
        for (const auto& [name, value] : *list) {
            if (std::string why = check_header(name, value); !why.empty()) {
                set_error(resp, HttpError::BadRequest, why);
                return;
            }
            if (is_credential_header(name)) has_credentials = true;
            headers.add(value.empty() ? name + ";" : name + ": " + value);
        }
    }

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        set_error(resp, HttpError::Transfer, "cannot start a transfer");
        return;
    }
    CURL* h = curl.get();
    t.curl = h;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    const bool follow = req.follow_redirects && !has_credentials;
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(std::max(0, req.max_redirects)));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    std::string ca = req.ca_bundle;
    if (ca.empty())
        if (const char* env = std::getenv("LOQUANTA_CA_BUNDLE")) ca = env;
    if (!ca.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);  // the injected bundle replaces the system store
    }
    if (is_loopback_host(url.host)) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    if (const long ms = to_ms(req.connect_timeout); ms > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
    if (const long ms = to_ms(req.timeout); ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
    if (req.stall_timeout > 0) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(std::ceil(req.stall_timeout))));
    }
    curl_easy_setopt(h, CURLOPT_USERAGENT, req.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

    if (method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (!req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
        }
    }

    const CURLcode rc = curl_easy_perform(h);
    if (t.file != nullptr) {
        if (!sync_stdio_file(t.file)) {
            if (rc == CURLE_OK) {
                set_error(resp, HttpError::File, std::string("cannot write ") + t.path->string() + ": " + std::strerror(errno));
            }
        }
        std::fclose(t.file);
        t.file = nullptr;
    }
    char* effective = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr)
        resp.effective_url = effective;
    if (resp.error == HttpError::None) classify(t, rc, errbuf, req.follow_redirects && has_credentials);
    if (t.cancelled && resp.error != HttpError::Cancelled) set_error(resp, HttpError::Cancelled, "cancelled");
}

}  // namespace

std::string_view http_error_name(HttpError error) {
    switch (error) {
    case HttpError::None: return "none";
    case HttpError::BadRequest: return "bad-request";
    case HttpError::Resolve: return "resolve";
    case HttpError::Connect: return "connect";
    case HttpError::ConnectTimeout: return "connect-timeout";
    case HttpError::Tls: return "tls";
    case HttpError::Timeout: return "timeout";
    case HttpError::Redirect: return "redirect";
    case HttpError::TooLarge: return "too-large";
    case HttpError::Cancelled: return "cancelled";
    case HttpError::Transfer: return "transfer";
    case HttpError::File: return "file";
    }
    return "unknown";
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    const std::string want = ascii_lower(name);
    for (auto it = headers.rbegin(); it != headers.rend(); ++it)
        if (it->first == want) return it->second;
    return std::nullopt;
}

std::string HttpResponse::describe() const {
    if (error != HttpError::None) return error_message;
    if (status == 0) return "no reply";
    std::string s = "HTTP " + std::to_string(status);
    if (!reason.empty()) s += " " + reason;
    return s;
}

HttpResponse http_request(const HttpRequest& request) {
    HttpResponse resp;
    Transfer t;
    t.req = &request;
    t.resp = &resp;
    t.cap = request.max_body_bytes.value_or(kDefaultMemoryCap);
    perform(t, {});
    return resp;
}

void set_json_body(HttpRequest& request, const Json& payload) {
    request.method = "POST";
    request.body = dump_json(payload);
    auto& h = request.headers;
    h.erase(std::remove_if(h.begin(), h.end(), [](const auto& kv) { return ascii_lower(kv.first) == "content-type"; }),
            h.end());
    h.emplace_back("Content-Type", "application/json");
}

JsonParseResult parse_json_reply(const HttpResponse& response) { return parse_json(response.body); }

DownloadResult http_download(const HttpRequest& request, const std::filesystem::path& path,
                             const DownloadOptions& options) {
    DownloadResult result;
    HttpResponse& resp = result.response;
    Transfer t;
    t.req = &request;
    t.resp = &resp;
    t.download = true;
    t.path = &path;
    t.options = &options;
    t.cap = request.max_body_bytes.value_or(0);

    HttpHeaders extra;
    std::error_code ec;
    if (options.resume) {
        const auto size = std::filesystem::file_size(path, ec);
        if (!ec && size > 0) {
            t.offset = size;
            extra.emplace_back("Range", "bytes=" + std::to_string(size) + "-");
        }
    }
    perform(t, extra);

    if (resp.error == HttpError::None && resp.ok() && !t.decided) {
        // A 2xx reply with an empty body: the file is that empty body
        // (a 206 with nothing in it leaves the partial file as it was).
        if (!(resp.status == 206 && t.offset > 0)) {
            if (std::FILE* f = open_stdio_file(path, "wb")) std::fclose(f);
            else set_error(resp, HttpError::File, "cannot write " + path.string() + ": " + std::strerror(errno));
        }
    }
    if (resp.error == HttpError::None && resp.status == 416 && t.offset > 0) {
        if (auto total = content_range_total(resp); total && *total == t.offset) result.already_complete = true;
    }
    result.resumed = t.resumed;
    const auto size = std::filesystem::file_size(path, ec);
    result.bytes = ec ? 0 : size;
    if (result.ok() && options.progress) options.progress(result.bytes, result.bytes);
    return result;
}

bool is_loopback_host(std::string_view host) {
    std::string h = ascii_lower(host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (!h.empty() && h.back() == '.') h.pop_back();
    if (h == "localhost" || (h.size() > 10 && h.ends_with(".localhost"))) return true;
    in_addr v4{};
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
    }
    return false;
}

std::string_view http_reason_phrase(int status) {
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 511: return "Network Authentication Required";
    case 529: return "Overloaded";  // sent by Anthropic's API when busy
    default: return "";
    }
}

}  // namespace loquanta::util
