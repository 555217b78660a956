#pragma once
// The application's one HTTP(S) client (libcurl underneath). Every request is
// a single blocking exchange on the calling thread; there is no connection
// reuse between calls.
//
// Safety rules that no caller can switch off:
//  - only http:// and https:// URLs; plain http only to loopback hosts
//    (127.0.0.0/8, ::1, localhost) unless the request sets allow_plain_http;
//  - TLS peers are always verified (certificate chain and host name); only the
//    CA bundle can be chosen: per request, else the file named by the
//    environment variable LOQUANTA_CA_BUNDLE, else the system's store;
//  - redirects are followed only to https, and never when the request carries
//    a credential header (Authorization, Cookie, x-api-key, ...), because
//    custom headers would travel to whatever host the redirect names;
//  - header values with line breaks are refused (no header injection);
//  - error texts never contain request headers or the URL's user info/query.

#include "util/json.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace loquanta::util {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Why a request failed before a complete reply arrived.
enum class HttpError {
    None,
    BadRequest,      // malformed or refused URL (scheme, plain http to a remote host), bad header
    Resolve,         // host name not found
    Connect,         // connection refused or network unreachable
    ConnectTimeout,  // no connection (TCP and TLS handshake) within the time-out
    Tls,             // TLS handshake or certificate verification failed
    Timeout,         // connected, but the exchange did not finish in time
    Redirect,        // a redirect that may not be followed (not https, too many)
    TooLarge,        // the reply body exceeded the cap
    Cancelled,       // the cancellation hook asked to stop
    Transfer,        // connection dropped, body cut short, protocol error
    File,            // a download could not be written to its file
};

// Short stable name of an error kind ("timeout", "tls", ...), for logs and tests.
std::string_view http_error_name(HttpError error);

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;  // sent as given, after our own defaults
    std::string body;     // sent when non-empty or when the method is POST/PUT/PATCH

    double connect_timeout = 10.0;  // seconds for TCP connect plus TLS handshake; <= 0: libcurl's default
    double timeout = 60.0;          // seconds for the whole exchange; <= 0: no limit
    double stall_timeout = 0.0;     // abort when no byte arrives for this long; <= 0: off
    // Abort when fewer than min_bytes_per_second arrive on average over a span
    // of min_rate_window seconds, counted from the first body byte: a server
    // that drips a byte now and then never trips the stall time-out.
    // Either <= 0: off.
    double min_rate_window = 0.0;
    std::uint64_t min_bytes_per_second = 0;
    // Cap on the reply body. Unset: 16 MiB for replies kept in memory, no cap
    // for downloads to a file.
    std::optional<std::uint64_t> max_body_bytes;

    bool follow_redirects = true;  // only ever to https, and never with credentials
    int max_redirects = 5;
    bool allow_plain_http = false;  // plain http to a non-loopback host
    bool credentials = false;       // treat as carrying a credential even without a known header name
    std::string ca_bundle;          // PEM file of trusted CAs; empty: process default
    std::string user_agent = "Loquanta";

    // Polled while the request runs (several times a second); returning true
    // aborts it with HttpError::Cancelled.
    std::function<bool()> cancelled;

    // Streamed replies (http_request only): when set, the body of a 2xx reply
    // is handed over piece by piece as it arrives instead of being kept, and
    // returning false stops the exchange (HttpError::Cancelled). Error
    // replies are kept in the response as usual.
    std::function<bool(std::string_view piece)> on_body_data;
};

struct HttpResponse {
    HttpError error = HttpError::None;
    std::string error_message;  // human-readable reason when error != None
    int status = 0;             // 0 when no reply status arrived
    std::string reason;         // the status line's reason phrase, or the standard one
    HttpHeaders headers;        // of the final reply; names lower-cased, values trimmed
    std::string body;           // reply body (downloads: at most 64 KiB of an error reply)
    std::string effective_url;  // after redirects

    // Transport succeeded and the status is 2xx.
    bool ok() const { return error == HttpError::None && status >= 200 && status < 300; }
    // The reply arrived (any status).
    bool replied() const { return error == HttpError::None && status != 0; }
    std::optional<std::string> header(std::string_view name) const;  // case-insensitive
    // The failure in words: the transport reason, or "HTTP <status> <reason>".
    std::string describe() const;
};

// Performs one exchange and keeps the reply body in memory. Never throws.
HttpResponse http_request(const HttpRequest& request);

// Turns `request` into a POST of `payload` as JSON (one line, ", " and ": "
// separators, every non-ASCII character as a \u escape) with
// Content-Type: application/json.
void set_json_body(HttpRequest& request, const Json& payload);

// Parses a reply body as UTF-8 JSON; `error` holds the reason on failure.
JsonParseResult parse_json_reply(const HttpResponse& response);

struct DownloadOptions {
    // Continue a partial file with a Range request; a server that ignores the
    // range sends the whole file, which then replaces the partial one.
    bool resume = false;
    // Called as bytes arrive: (bytes in the file so far, expected total or 0 when unknown).
    std::function<void(std::uint64_t done, std::uint64_t total)> progress;
};

struct DownloadResult {
    HttpResponse response;
    std::uint64_t bytes = 0;        // size of the file afterwards
    bool resumed = false;           // the server continued the partial file
    bool already_complete = false;  // resume asked for bytes past the end: the file was whole

    bool ok() const { return response.ok() || already_complete; }
};

// Streams the reply body into `path` (created or replaced; appended to when
// resuming). The file is written only for a 2xx reply; an error reply leaves
// it untouched. On a failure mid-way the partial file stays for a later resume.
DownloadResult http_download(const HttpRequest& request, const std::filesystem::path& path,
                             const DownloadOptions& options = {});

// True for "localhost", 127.0.0.0/8 and ::1 (brackets allowed).
bool is_loopback_host(std::string_view host);

// The standard reason phrase of an HTTP status ("Not Found"), or "".
std::string_view http_reason_phrase(int status);

}  // namespace loquanta::util
