#pragma once
// A scriptable loopback HTTP(S) server for tests (tests/support/http_peer.py,
// run as a child process): routes with canned or scripted replies (status,
// headers, body, delay, a body cut short, a dropped connection, slow bodies,
// Range support) and a log of every request it received.
//
//   test::HttpPeer peer;                         // plain http on 127.0.0.1
//   peer.route("POST", "/api/chat", test::PeerReply::json({{"message", ...}}));
//   ... call the code under test with peer.url() ...
//   auto reqs = peer.requests();                 // method, path, headers, body
//
// A TLS peer (HttpPeer::Options{.tls = true}) serves the rig's certificate for
// 127.0.0.1 and localhost; tests that use it first call
// LOQUANTA_REQUIRE_RIG("tls_ca") and hand peer.ca_bundle() to the client.

#include "util/json.hpp"

#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace loquanta::test {

struct PeerReply {
    int status = 200;
    std::string reason;  // empty: the standard phrase
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    double delay = 0.0;              // seconds before the status line
    bool drop = false;               // close the connection without replying
    std::optional<std::size_t> cut;  // send only this many body bytes, then close
    std::size_t chunk_size = 0;      // with chunk_delay: send the body slowly
    double chunk_delay = 0.0;
    bool ranges = false;     // honour "Range: bytes=N-"
    bool no_length = false;  // no Content-Length: the body ends with the connection
    bool endless = false;    // repeat the body until the client hangs up (no Content-Length)

    static PeerReply json(const util::Json& value, int status = 200);
    static PeerReply text(std::string body, int status = 200);
    util::Json to_json() const;
};

struct PeerRequest {
    std::string method;
    std::string path;  // with the query string
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(const std::string& name) const;  // case-insensitive
    util::Json json() const;  // the body parsed as JSON (null when it is not JSON)
};

class HttpPeer {
public:
    struct Options {
        bool tls = false;
        std::string host = "127.0.0.1";
    };

    HttpPeer();
    explicit HttpPeer(Options options);  // throws std::runtime_error when it cannot start
    ~HttpPeer();
    HttpPeer(const HttpPeer&) = delete;
    HttpPeer& operator=(const HttpPeer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:PORT" + path (https for a TLS peer).
    std::string url(const std::string& path = "") const;
    std::string ca_bundle() const;  // the rig's CA file ("" without the rig)

    void route(const std::string& method, const std::string& path, const PeerReply& reply);
    // Successive requests get the replies in order; the last one repeats.
    void route(const std::string& method, const std::string& path, const std::vector<PeerReply>& replies);
    std::vector<PeerRequest> requests();
    void clear();

private:
    util::Json command(const util::Json& cmd);
    std::string read_line();

    Options options_;
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    int port_ = 0;
    std::string buffer_;
    std::mutex mutex_;
};

// A loopback port with nothing listening on it (for "server not there" tests).
int unused_port();

}  // namespace loquanta::test
