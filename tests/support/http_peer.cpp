/*
 * Starts a Python script as an HTTP server and controls it over two pipes, with one line of JSON
 * for each command and one for each answer. The constructor waits for a first line that tells the
 * port; after that, routes, the request log, clearing and quitting all go through command(), which
 * holds a mutex over the exchange so that answers cannot be mixed up. Bodies travel as base64
 * because they may hold bytes that JSON text cannot. buffer_ keeps output that was read beyond the
 * current line.
 */
#include "support/http_peer.hpp"

#include "support/rig.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>
#include <thread>

#ifndef LOQUANTA_HTTP_PEER_SCRIPT
#error "LOQUANTA_HTTP_PEER_SCRIPT must name tests/support/http_peer.py"
#endif

extern char** environ;

namespace loquanta::test {

namespace {

std::string lower(std::string s) {
    // The character is taken as unsigned because std::tolower is undefined for negative values
    // other than EOF.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Collects six bits per character and emits a byte whenever eight are there; bits is the number
// collected minus eight. For "TWE=", T and W (19, 22) give value 1238 and bits 4, and 1238 >> 4 is
// 77, "M". E (4) then gives 79236 and bits 2, whose low byte after the shift is 97, "a".
std::string base64_decode(const std::string& in) {
    static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned value = 0;
    int bits = -8;
    for (char c : in) {
        const auto pos = chars.find(c);
        if (pos == std::string::npos) break;  // '=' padding ends the data
        // Old bits fall off the top of the unsigned value, which does no harm as only the lowest
        // ones are still needed.
        value = (value << 6) | static_cast<unsigned>(pos);
        bits += 6;
        if (bits >= 0) {
            out.push_back(static_cast<char>((value >> bits) & 0xFF));
            bits -= 8;
        }
    }
    return out;
}

// The reverse, with bits as the number of pending bits minus six. "M" (77) sets bits to 2 and
// emits 77 >> 2 = 19, "T", leaving bits at -4.
std::string base64_encode(const std::string& in) {
    static const char* chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned value = 0;
    int bits = -6;
    for (unsigned char c : in) {
        value = (value << 8) | c;
        bits += 8;
        // A loop because a byte can complete two characters, as every third one does: bits goes
        // from -2 to 6, then 0, then -6.
        while (bits >= 0) {
            out.push_back(chars[(value >> bits) & 0x3F]);
            bits -= 6;
        }
    }
    // Left-over bits are filled up with zeros to a last character. After "M" that is (77 << 8) >>
    // 4 = 1232, whose low six bits are 16, "Q"; padding then makes "TQ==".
    if (bits > -6) out.push_back(chars[((value << 8) >> (bits + 8)) & 0x3F]);
    while (out.size() % 4) out.push_back('=');
    return out;
}

}  // namespace

PeerReply PeerReply::json(const util::Json& value, int status) {
    PeerReply r;
    r.status = status;
    r.body = util::dump_json(value, {.ensure_ascii = false});
    r.headers.emplace_back("Content-Type", "application/json");
    return r;
}

PeerReply PeerReply::text(std::string body, int status) {
    PeerReply r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    return r;
}

// Builds the form in which a reply is sent to the script. Apart from status, headers and body, a
// field is added only when it was set.
util::Json PeerReply::to_json() const {
    util::Json j = util::Json::object();
    j["status"] = status;
    if (!reason.empty()) j["reason"] = reason;
    j["headers"] = util::Json::array();
    // Headers go as a list of pairs, not as an object, so their order and repeated names survive.
    for (const auto& [k, v] : headers) j["headers"].push_back({k, v});
    j["body_b64"] = base64_encode(body);
    if (delay > 0) j["delay"] = delay;
    if (drop) j["drop"] = true;
    // An optional rather than a number tested against zero, so a cut of 0 is still sent.
    if (cut) j["cut"] = *cut;
    if (chunk_size > 0) j["chunk_size"] = chunk_size;
    if (chunk_delay > 0) j["chunk_delay"] = chunk_delay;
    if (ranges) j["ranges"] = true;
    if (no_length) j["no_length"] = true;
    if (endless) j["endless"] = true;
    return j;
}

// Gives the first header whose name matches regardless of letter case, as HTTP requires; later
// ones of the same name are ignored.
std::optional<std::string> PeerRequest::header(const std::string& name) const {
    const std::string want = lower(name);
    for (const auto& [k, v] : headers)
        if (lower(k) == want) return v;
    return std::nullopt;
}

util::Json PeerRequest::json() const {
    auto parsed = util::parse_json(body);
    // A body that does not parse gives a default Json value instead of an exception.
    return parsed.value ? *parsed.value : util::Json();
}

HttpPeer::HttpPeer() : HttpPeer(Options{}) {}

HttpPeer::HttpPeer(Options options) : options_(std::move(options)) {
    ::signal(SIGPIPE, SIG_IGN);  // a dead child must fail our writes, not kill the test
    std::vector<std::string> args = {"python3", LOQUANTA_HTTP_PEER_SCRIPT, "--host", options_.host};
    if (options_.tls) {
        const auto cert = rig_value("tls_cert");
        const auto key = rig_value("tls_key");
        if (!cert || !key) throw std::runtime_error("TLS peer needs the rig's tls piece");
        args.insert(args.end(), {"--tls", *cert, *key});
    }
    int in_pipe[2], out_pipe[2];
    // O_CLOEXEC keeps these descriptors out of other programs the test starts, which could
    // otherwise hold a pipe open after this object has closed it.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates on 0 and 1 do not carry the close-on-exec flag, so they are the pipe ends the
    // script keeps.
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Finds python3 through PATH. Failure is reported by the return value, not by errno.
    const int rc = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    to_child_ = in_pipe[1];
    from_child_ = out_pipe[0];
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start python3 for the HTTP peer");
    }
    // Waits for the script's announcement, so the port is known before any test asks for a URL.
    const auto first = util::parse_json(read_line());
    if (!first.value || !first.value->contains("port")) throw std::runtime_error("HTTP peer did not start");
    port_ = (*first.value)["port"].get<int>();
}

HttpPeer::~HttpPeer() {
    if (pid_ > 0) {
        // command() throws when the script is already dead or silent, and a destructor must not
        // let that escape.
        try {
            command({{"op", "quit"}});
        } catch (...) {
        }
    }
    if (to_child_ >= 0) ::close(to_child_);
    if (from_child_ >= 0) ::close(from_child_);
    if (pid_ > 0) {
        // Allows 50 rounds of 20 ms, about a second, for the script to leave by itself. Either way
        // it is reaped and leaves no zombie.
        for (int i = 0; i < 50; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string HttpPeer::url(const std::string& path) const {
    const std::string host = options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
    return std::string(options_.tls ? "https" : "http") + "://" + host + ":" + std::to_string(port_) + path;
}

std::string HttpPeer::ca_bundle() const { return rig_value("tls_ca").value_or(""); }

void HttpPeer::route(const std::string& method, const std::string& path, const PeerReply& reply) {
    route(method, path, std::vector<PeerReply>{reply});
}

void HttpPeer::route(const std::string& method, const std::string& path, const std::vector<PeerReply>& replies) {
    util::Json list = util::Json::array();
    for (const auto& r : replies) list.push_back(r.to_json());
    command({{"op", "route"}, {"method", method}, {"path", path}, {"replies", list}});
}

// Fetches the script's log and rebuilds each entry, undoing the pair lists and the base64 used on
// the way; an answer without "requests" gives an empty list.
std::vector<PeerRequest> HttpPeer::requests() {
    const util::Json answer = command({{"op", "log"}});
    std::vector<PeerRequest> out;
    if (!answer.contains("requests")) return out;
    for (const auto& r : answer["requests"]) {
        PeerRequest req;
        req.method = r.value("method", "");
        req.path = r.value("path", "");
        for (const auto& h : r["headers"]) req.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
        req.body = base64_decode(r.value("body_b64", ""));
        out.push_back(std::move(req));
    }
    return out;
}

void HttpPeer::clear() { command({{"op", "clear"}}); }

util::Json HttpPeer::command(const util::Json& cmd) {
    // Held over both the write and the read, so two threads cannot receive each other's answers or
    // interleave their lines.
    std::lock_guard lock(mutex_);
    const std::string line = util::dump_json(cmd) + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(to_child_, line.data() + done, line.size() - done);
        // SIGPIPE is ignored by the constructor, so writing to a dead script ends up here as an
        // error.
        if (n <= 0) throw std::runtime_error("HTTP peer is gone");
        done += static_cast<std::size_t>(n);
    }
    const auto answer = util::parse_json(read_line());
    if (!answer.value) throw std::runtime_error("HTTP peer sent no answer");
    return *answer.value;
}

// Returns the next line without its newline. One read may bring several lines or part of one, so
// the rest waits in buffer_, which is searched before the pipe is read. The 15 seconds cover the
// whole line, not each read.
std::string HttpPeer::read_line() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
        if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("HTTP peer did not answer in time");
        pollfd p{from_child_, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, and the deadline check above decides.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(from_child_, buf, sizeof buf);
        if (n <= 0) throw std::runtime_error("HTTP peer closed its output");
        buffer_.append(buf, static_cast<std::size_t>(n));
    }
}

// Binding to port 0 on the loopback address lets the system choose a free port, which getsockname
// then reads back. The socket never listens and is closed before returning, so the port is not
// reserved for the caller.
int unused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 9;  // discard port: nothing listens there on a test machine
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    // Also the result when bind or getsockname fails.
    int port = 9;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

}  // namespace loquanta::test
