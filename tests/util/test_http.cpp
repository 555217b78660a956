#include "util/http.hpp"

#include "support/http_peer.hpp"
#include "support/rig.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

using namespace loquanta;
using namespace loquanta::util;
using loquanta::test::HttpPeer;
using loquanta::test::PeerReply;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSecret = "sk-test-SECRET-0123456789";

HttpRequest get(const std::string& url) {
    HttpRequest r;
    r.url = url;
    r.timeout = 10;
    return r;
}

// A loopback socket that completes TCP handshakes (backlog) but never speaks.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace

TEST(Http, GetReturnsStatusReasonHeadersAndBody) {
    HttpPeer peer;
    PeerReply reply = PeerReply::text("h\xC3\xA9llo");
    reply.reason = "Fine Thanks";
    reply.headers.emplace_back("X-Thing", "  spaced value ");
    peer.route("GET", "/a", reply);

    const auto r = http_request(get(peer.url("/a?q=1")));
    EXPECT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.reason, "Fine Thanks");
    EXPECT_EQ(r.body, "h\xC3\xA9llo");
    EXPECT_EQ(r.header("x-thing"), "spaced value");
    EXPECT_EQ(r.header("X-THING"), "spaced value");

    const auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, "/a?q=1");
    EXPECT_EQ(reqs[0].header("User-Agent"), "Loquanta");
}

TEST(Http, PostsJsonAsAsciiWithContentType) {
    HttpPeer peer;
    peer.route("POST", "/j", PeerReply::json({{"ok", true}}));
    HttpRequest req = get(peer.url("/j"));
    req.headers.emplace_back("Content-Type", "text/plain");  // replaced, not doubled
    std::string big(3000, 'x');  // larger bodies must not wait for "100 Continue"
    set_json_body(req, {{"text", "caf\xC3\xA9 \xF0\x9F\x98\x80"}, {"n", 1}, {"pad", big}});
    const auto start = std::chrono::steady_clock::now();
    const auto r = http_request(req);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
    ASSERT_TRUE(r.ok()) << r.describe();
    const auto parsed = parse_json_reply(r);
    ASSERT_TRUE(parsed.value);
    EXPECT_EQ((*parsed.value)["ok"], true);

    const auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
    EXPECT_FALSE(reqs[0].header("expect"));
    EXPECT_EQ(reqs[0].body.rfind(R"({"text": "caf\u00e9 \ud83d\ude00", "n": 1, "pad": ")", 0), 0u);
    int content_types = 0;
    for (const auto& [k, v] : reqs[0].headers) content_types += (k == "Content-Type" || k == "content-type");
    EXPECT_EQ(content_types, 1);
}

TEST(Http, RefusesUnsafeUrlsAndHeadersWithoutSendingAnything) {
    HttpPeer peer;
    struct Case {
        std::string url;
        bool allow_plain = false;
    };
    const Case cases[] = {
        {"ftp://127.0.0.1/file"},
        {"file:///etc/passwd"},
        {"gopher://127.0.0.1:70/"},
        {"not a url"},
        {""},
        {"http://example.com/"},           // plain http to a remote host
        {"http://10.0.0.1:11434/api/chat"},
        {"http://127.0.0.1.example.com/"},  // looks loopback, is not
    };
    for (const auto& c : cases) {
        HttpRequest req = get(c.url);
        req.allow_plain_http = c.allow_plain;
        const auto r = http_request(req);
        EXPECT_EQ(r.error, HttpError::BadRequest) << c.url << ": " << r.describe();
        EXPECT_FALSE(r.error_message.empty());
    }

    // A header value with a line break would smuggle in a header of its own.
    HttpRequest req = get(peer.url("/x"));
    req.headers.emplace_back("x-api-key", std::string(kSecret) + "\r\nX-Injected: 1");
    auto r = http_request(req);
    EXPECT_EQ(r.error, HttpError::BadRequest);
    EXPECT_EQ(r.error_message.find(kSecret), std::string::npos);
    req = get(peer.url("/x"));
    req.method = "GET /x HTTP/1.1\r\n";
    EXPECT_EQ(http_request(req).error, HttpError::BadRequest);
    EXPECT_TRUE(peer.requests().empty());
}

TEST(Http, LoopbackHosts) {
    const std::pair<const char*, bool> cases[] = {
        {"localhost", true},  {"LOCALHOST", true},   {"localhost.", true},   {"127.0.0.1", true},
        {"127.3.4.5", true},  {"[::1]", true},       {"::1", true},          {"::ffff:127.0.0.1", true},
        {"a.localhost", true}, {"128.0.0.1", false}, {"10.0.0.1", false},    {"example.com", false},
        {"localhost.example.com", false}, {"127.0.0.1.nip.io", false}, {"", false}, {"::2", false},
    };
    for (const auto& [host, expected] : cases) EXPECT_EQ(is_loopback_host(host), expected) << host;
}

TEST(Http, ErrorStatusesAreRepliesButNotOk) {
    HttpPeer peer;
    peer.route("GET", "/missing", PeerReply::text("nope", 404));
    PeerReply custom = PeerReply::text("{}", 401);
    custom.reason = "Bad Key";
    peer.route("GET", "/auth", custom);

    auto r = http_request(get(peer.url("/missing")));
    EXPECT_TRUE(r.replied());
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.reason, "Not Found");
    EXPECT_EQ(r.body, "nope");
    EXPECT_EQ(r.describe(), "HTTP 404 Not Found");

    r = http_request(get(peer.url("/auth")));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.reason, "Bad Key");
}

TEST(Http, TransportFailuresAreClassified) {
    HttpPeer peer;
    PeerReply slow = PeerReply::text("late");
    slow.delay = 3;
    peer.route("GET", "/slow", slow);
    PeerReply cut = PeerReply::text(std::string(1000, 'a'));
    cut.cut = 100;
    peer.route("GET", "/cut", cut);
    PeerReply drop;
    drop.drop = true;
    peer.route("GET", "/drop", drop);
    peer.route("GET", "/big", PeerReply::text(std::string(5000, 'b')));

    // Nothing listening.
    auto r = http_request(get("http://127.0.0.1:" + std::to_string(test::unused_port()) + "/"));
    EXPECT_EQ(r.error, HttpError::Connect) << r.describe();
    EXPECT_EQ(r.error_message, "Connection refused");

    // Connected, but the reply is too slow.
    HttpRequest req = get(peer.url("/slow"));
    req.timeout = 0.5;
    auto start = std::chrono::steady_clock::now();
    r = http_request(req);
    EXPECT_EQ(r.error, HttpError::Timeout) << r.describe();
    EXPECT_EQ(r.error_message, "timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);

    // A TLS handshake that never completes counts as not connected.
    SilentListener silent;
    req = get("https://127.0.0.1:" + std::to_string(silent.port()) + "/");
    req.connect_timeout = 0.5;
    r = http_request(req);
    EXPECT_EQ(r.error, HttpError::ConnectTimeout) << r.describe();

    r = http_request(get(peer.url("/cut")));
    EXPECT_EQ(r.error, HttpError::Transfer) << r.describe();
    EXPECT_FALSE(r.ok());

    r = http_request(get(peer.url("/drop")));
    EXPECT_EQ(r.error, HttpError::Transfer) << r.describe();

    req = get(peer.url("/big"));
    req.max_body_bytes = 4096;
    r = http_request(req);
    EXPECT_EQ(r.error, HttpError::TooLarge) << r.describe();
    req.max_body_bytes = 5000;
    EXPECT_TRUE(http_request(req).ok());
}

// A server that sends a few bytes now and then never trips the stall time-out;
// the minimum rate ends it, and leaves a quick transfer alone.
TEST(Http, MinimumRateEndsADrippingBody) {
    HttpPeer peer;
    PeerReply drip = PeerReply::text(std::string(400, 'd'));
    drip.chunk_size = 4;
    drip.chunk_delay = 0.3;
    peer.route("GET", "/drip", drip);
    peer.route("GET", "/quick", PeerReply::text(std::string(200000, 'q')));
    HttpRequest req = get(peer.url("/drip"));
    req.timeout = 0;
    req.stall_timeout = 2;
    req.min_rate_window = 1;
    req.min_bytes_per_second = 100;
    const auto start = std::chrono::steady_clock::now();
    auto r = http_request(req);
    EXPECT_EQ(r.error, HttpError::Timeout) << r.describe();
    EXPECT_EQ(r.error_message, "timed out (less than 100 bytes/s for 1 s)");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);

    req.url = peer.url("/quick");
    r = http_request(req);
    EXPECT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.body.size(), 200000u);
}

TEST(Http, CancellationHookStopsAWaitingRequest) {
    HttpPeer peer;
    PeerReply slow = PeerReply::text("late");
    slow.delay = 8;
    peer.route("GET", "/slow", slow);
    std::atomic<bool> stop{false};
    HttpRequest req = get(peer.url("/slow"));
    req.timeout = 30;
    req.cancelled = [&] { return stop.load(); };
    std::thread canceller([&] {
        std::this_thread::sleep_for(300ms);
        stop = true;
    });
    const auto start = std::chrono::steady_clock::now();
    const auto r = http_request(req);
    canceller.join();
    EXPECT_EQ(r.error, HttpError::Cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(Http, StreamedBodiesArriveInPiecesAndCanBeStopped) {
    HttpPeer peer;
    PeerReply stream = PeerReply::text("one\ntwo\nthree\n");
    stream.chunk_size = 4;
    stream.chunk_delay = 0.05;
    peer.route("GET", "/stream", stream);
    peer.route("GET", "/missing", PeerReply::text("{\"error\": \"no such model\"}", 404));

    std::vector<std::string> pieces;
    HttpRequest req = get(peer.url("/stream"));
    req.on_body_data = [&](std::string_view piece) {
        pieces.emplace_back(piece);
        return true;
    };
    HttpResponse r = http_request(req);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.body, "");  // handed over, not kept
    EXPECT_GE(pieces.size(), 2u);
    std::string joined;
    for (const auto& p : pieces) joined += p;
    EXPECT_EQ(joined, "one\ntwo\nthree\n");

    // The receiver stops the exchange.
    pieces.clear();
    req.on_body_data = [&](std::string_view piece) {
        pieces.emplace_back(piece);
        return false;
    };
    r = http_request(req);
    EXPECT_EQ(r.error, HttpError::Cancelled);
    EXPECT_EQ(pieces.size(), 1u);

    // An error reply is kept as usual, so its text can be read.
    req.url = peer.url("/missing");
    r = http_request(req);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "{\"error\": \"no such model\"}");
}

TEST(HttpTls, VerifiesAgainstTheInjectedCaOnly) {
    LOQUANTA_REQUIRE_RIG("tls_ca");
    HttpPeer peer({.tls = true});
    peer.route("GET", "/v", PeerReply::text("secure"));

    HttpRequest req = get(peer.url("/v"));
    req.ca_bundle = peer.ca_bundle();
    auto r = http_request(req);
    EXPECT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.body, "secure");

    // The same name through "localhost" is in the certificate too.
    req.url = "https://localhost:" + std::to_string(peer.port()) + "/v";
    EXPECT_TRUE(http_request(req).ok());

    // Without the CA the system store does not know the peer: refused.
    ::unsetenv("LOQUANTA_CA_BUNDLE");
    r = http_request(get(peer.url("/v")));
    EXPECT_EQ(r.error, HttpError::Tls) << r.describe();

    // The process-wide default comes from the environment.
    ::setenv("LOQUANTA_CA_BUNDLE", peer.ca_bundle().c_str(), 1);
    r = http_request(get(peer.url("/v")));
    ::unsetenv("LOQUANTA_CA_BUNDLE");
    EXPECT_TRUE(r.ok()) << r.describe();
}

TEST(HttpTls, RefusesAHostNameTheCertificateDoesNotCover) {
    LOQUANTA_REQUIRE_RIG("tls_ca");
    std::unique_ptr<HttpPeer> peer;
    try {
        peer = std::make_unique<HttpPeer>(HttpPeer::Options{.tls = true, .host = "127.0.0.2"});
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no second loopback address here: " << e.what();
    }
    peer->route("GET", "/v", PeerReply::text("x"));
    HttpRequest req = get(peer->url("/v"));
    req.ca_bundle = peer->ca_bundle();
    const auto r = http_request(req);
    EXPECT_EQ(r.error, HttpError::Tls) << r.describe();
}

TEST(HttpTls, RedirectsOnlyToHttpsAndNeverWithCredentials) {
    LOQUANTA_REQUIRE_RIG("tls_ca");
    HttpPeer tls({.tls = true});
    HttpPeer plain;
    tls.route("GET", "/final", PeerReply::text("arrived"));
    tls.route("POST", "/final", PeerReply::text("arrived"));
    PeerReply to_https;
    to_https.status = 302;
    to_https.headers.emplace_back("Location", tls.url("/final"));
    tls.route("*", "/to-https", to_https);
    PeerReply to_http;
    to_http.status = 301;
    to_http.headers.emplace_back("Location", plain.url("/stolen"));
    tls.route("GET", "/to-http", to_http);
    PeerReply loop;
    loop.status = 302;
    loop.headers.emplace_back("Location", tls.url("/loop"));
    tls.route("GET", "/loop", loop);

    auto make = [&](const std::string& path) {
        HttpRequest r = get(tls.url(path));
        r.ca_bundle = tls.ca_bundle();
        return r;
    };

    auto r = http_request(make("/to-https"));
    EXPECT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.body, "arrived");
    EXPECT_EQ(r.effective_url, tls.url("/final"));

    r = http_request(make("/to-http"));
    EXPECT_EQ(r.error, HttpError::Redirect) << r.describe();
    EXPECT_TRUE(plain.requests().empty());

    r = http_request(make("/loop"));
    EXPECT_EQ(r.error, HttpError::Redirect) << r.describe();

    // With a credential header the redirect is reported, not followed.
    for (const char* header : {"x-api-key", "Authorization", "X-Auth-Token"}) {
        tls.clear();
        HttpRequest req = make("/to-https");
        req.headers.emplace_back(header, kSecret);
        set_json_body(req, {{"q", 1}});
        r = http_request(req);
        EXPECT_EQ(r.error, HttpError::Redirect) << header;
        EXPECT_EQ(r.status, 302);
        EXPECT_EQ(r.error_message.find(kSecret), std::string::npos);
        const auto reqs = tls.requests();
        ASSERT_EQ(reqs.size(), 1u) << header;
        EXPECT_EQ(reqs[0].path, "/to-https");
        EXPECT_EQ(reqs[0].header(header), kSecret);
    }

    // A caller that asked for no redirects sees the 3xx as a plain reply.
    HttpRequest req = make("/to-https");
    req.follow_redirects = false;
    r = http_request(req);
    EXPECT_EQ(r.error, HttpError::None);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("location"), tls.url("/final"));
}

TEST(HttpDownload, StreamsToFileWithProgressAndResumes) {
    HttpPeer peer;
    test::ScratchDir dir;
    const auto path = dir.path() / "model.bin";
    std::string payload;
    for (int i = 0; i < 200000; ++i) payload.push_back(static_cast<char>('a' + i % 26));
    PeerReply file = PeerReply::text(payload);
    file.ranges = true;
    file.chunk_size = 50000;
    peer.route("GET", "/f", file);

    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    DownloadOptions opts;
    opts.progress = [&](std::uint64_t done, std::uint64_t total) { seen.emplace_back(done, total); };
    auto d = http_download(get(peer.url("/f")), path, opts);
    ASSERT_TRUE(d.ok()) << d.response.describe();
    EXPECT_FALSE(d.resumed);
    EXPECT_EQ(d.bytes, payload.size());
    EXPECT_EQ(test::read_text(path), payload);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().first, payload.size());
    EXPECT_EQ(seen.back().second, payload.size());
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].first, seen[i - 1].first);

    // Resume a partial file: only the rest is asked for and appended.
    test::write_text(path, payload.substr(0, 123456));
    seen.clear();
    opts.resume = true;
    peer.clear();
    d = http_download(get(peer.url("/f")), path, opts);
    ASSERT_TRUE(d.ok()) << d.response.describe();
    EXPECT_TRUE(d.resumed);
    EXPECT_EQ(test::read_text(path), payload);
    EXPECT_EQ(peer.requests().at(0).header("range"), "bytes=123456-");
    ASSERT_FALSE(seen.empty());
    EXPECT_GE(seen.front().first, 123456u);
    EXPECT_EQ(seen.front().second, payload.size());

    // Asking for bytes past the end of a whole file: complete already.
    d = http_download(get(peer.url("/f")), path, opts);
    EXPECT_TRUE(d.ok()) << d.response.describe();
    EXPECT_TRUE(d.already_complete);
    EXPECT_EQ(test::read_text(path), payload);
}

TEST(HttpDownload, ServerIgnoringRangeReplacesThePartialFile) {
    HttpPeer peer;
    test::ScratchDir dir;
    const auto path = dir.path() / "f";
    peer.route("GET", "/f", PeerReply::text("complete body"));
    test::write_text(path, "stale partial");
    DownloadOptions opts;
    opts.resume = true;
    const auto d = http_download(get(peer.url("/f")), path, opts);
    ASSERT_TRUE(d.ok());
    EXPECT_FALSE(d.resumed);
    EXPECT_EQ(test::read_text(path), "complete body");
}

TEST(HttpDownload, ErrorRepliesLeaveTheFileAndCutsKeepThePartForResume) {
    HttpPeer peer;
    test::ScratchDir dir;
    const auto path = dir.path() / "f";
    peer.route("GET", "/missing", PeerReply::text("not here", 404));
    test::write_text(path, "keep me");
    auto d = http_download(get(peer.url("/missing")), path);
    EXPECT_FALSE(d.ok());
    EXPECT_EQ(d.response.status, 404);
    EXPECT_EQ(d.response.body, "not here");
    EXPECT_EQ(test::read_text(path), "keep me");

    const std::string payload(10000, 'z');
    PeerReply cut = PeerReply::text(payload);
    cut.cut = 4000;
    PeerReply whole = PeerReply::text(payload);
    whole.ranges = true;
    peer.route("GET", "/f", std::vector<PeerReply>{cut, whole});
    std::filesystem::remove(path);
    d = http_download(get(peer.url("/f")), path);
    EXPECT_EQ(d.response.error, HttpError::Transfer);
    EXPECT_EQ(d.bytes, 4000u);
    d = http_download(get(peer.url("/f")), path, {.resume = true});
    ASSERT_TRUE(d.ok()) << d.response.describe();
    EXPECT_TRUE(d.resumed);
    EXPECT_EQ(test::read_text(path), payload);

    // An unwritable target is a file error, not a network one.
    d = http_download(get(peer.url("/f")), dir.path() / "no" / "such" / "dir" / "f");
    EXPECT_EQ(d.response.error, HttpError::File) << d.response.describe();
}
