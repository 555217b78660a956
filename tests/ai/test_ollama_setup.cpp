// The local AI set-up against a loopback "Ollama" server, with a fake
// `ollama` executable on PATH and, for the Windows install path, a loopback
// HTTPS download and a scripted installer host (no code-signature checker
// exists here).
#include "ai/ollama_http.hpp"
#include "ai/ollama_setup.hpp"
#include "ai/text_service.hpp"
#include "core/logging.hpp"
#include "util/text.hpp"

#include "support/fake_tools.hpp"
#include "support/http_peer.hpp"
#include "support/rig.hpp"
#include "support/scratch_dir.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <mutex>

using namespace loquanta;
using namespace loquanta::ai;
using loquanta::test::HttpPeer;
using loquanta::test::PeerReply;
using util::Json;
namespace fs = std::filesystem;

namespace {

Json tags(std::initializer_list<const char*> names) {
    Json models = Json::array();
    for (const char* n : names) models.push_back({{"name", n}, {"size", 1}});
    return {{"models", models}};
}

std::string ndjson(std::initializer_list<Json> lines) {
    std::string out;
    for (const Json& l : lines) out += l.dump() + "\n";
    return out;
}

// A fake `ollama` records its arguments, one call per line.
class FakeOllama {
public:
    void install_ollama() const { tools_.add("ollama", "echo \"$*\" >> '" + calls().string() + "'"); }
    std::string recorded() const { return fs::exists(calls()) ? test::read_text(calls()) : ""; }
    void remove_ollama() const { tools_.remove("ollama"); }
    const test::FakeTools& tools() const { return tools_; }

private:
    fs::path calls() const { return tools_.dir() / "ollama-calls"; }
    test::FakeTools tools_;
};

SetupOptions quick() {
    SetupOptions o;
    o.server_polls = 3;
    o.poll_interval = std::chrono::milliseconds(20);
    o.pull_stall_seconds = 1.0;
    o.install_lookups = 2;
    o.lookup_interval = std::chrono::milliseconds(10);
    return o;
}

struct Progress {
    std::vector<std::string> lines;
    SetupProgress sink() {
        return [this](const std::string& l) { lines.push_back(l); };
    }
};

class CaptureSink : public core::LogSink {
public:
    void write(std::string_view line) override {
        std::lock_guard lock(mutex);
        text += line;
    }
    std::string all() {
        std::lock_guard lock(mutex);
        return text;
    }
    std::mutex mutex;
    std::string text;
};

}  // namespace

TEST(OllamaSetup, TagMatching) {
    struct Case { const char* requested; const char* listed; bool match; };
    const Case cases[] = {
        {"qwen2.5:3b", "qwen2.5:3b", true},  {"llama3", "llama3:latest", true},
        {"llama3", "llama3:8b", true},        {"qwen2.5", "qwen2.5:3b-instruct", true},
        {"llama3:8b", "llama3:latest", false}, {"llama3", "llama3.1:latest", false},
        {"qwen2.5:3b", "qwen2.5:1.5b", false}, {"mistral", "llama3:latest", false},
    };
    for (const auto& c : cases) EXPECT_EQ(tag_matches(c.requested, c.listed), c.match) << c.requested << " / " << c.listed;
}

TEST(OllamaSetup, ModelInstalledReadsTheServersTags) {
    HttpPeer peer;
    OllamaSetup s(quick());
    peer.route("GET", "/api/tags", PeerReply::json(tags({"llama3:latest", "qwen2.5:3b"})));
    EXPECT_TRUE(s.model_installed("llama3", peer.url("/")));
    EXPECT_TRUE(s.model_installed("qwen2.5:3b", peer.url()));
    EXPECT_FALSE(s.model_installed("mistral", peer.url()));
    peer.route("GET", "/api/tags", PeerReply::text("<html>busy</html>"));
    EXPECT_FALSE(s.model_installed("llama3", peer.url()));
    peer.route("GET", "/api/tags", PeerReply::json({{"models", "llama3"}}));
    EXPECT_FALSE(s.model_installed("llama3", peer.url()));
    EXPECT_FALSE(s.model_installed("llama3", "http://127.0.0.1:" + std::to_string(test::unused_port())));
}

TEST(OllamaSetup, EnsureServerStartsTheExecutableAndPollsUntilItAnswers) {
    FakeOllama tools;
    HttpPeer peer;
    OllamaSetup s(quick());

    // Up already: nothing is started.
    tools.install_ollama();
    peer.route("GET", "/api/tags", PeerReply::json(tags({})));
    EXPECT_TRUE(s.ensure_server(peer.url()));
    EXPECT_EQ(tools.recorded(), "");

    // Down until "ollama serve" has been run.
    peer.route("GET", "/api/tags", PeerReply::text("starting", 503));
    SetupOptions patient = quick();
    patient.server_polls = 200;
    OllamaSetup waiting(patient);
    auto started = std::async(std::launch::async, [&] { return waiting.ensure_server(peer.url()); });
    ASSERT_TRUE(test::wait_until([&] { return !tools.recorded().empty(); }));
    peer.route("GET", "/api/tags", PeerReply::json(tags({})));
    EXPECT_TRUE(started.get());
    EXPECT_EQ(tools.recorded(), "serve\n");
}

TEST(OllamaSetup, EnsureServerGivesUpOnAServerThatNeverAnswers) {
    FakeOllama tools;
    HttpPeer peer;
    peer.route("GET", "/api/tags", PeerReply::text("starting", 503));
    OllamaSetup s(quick());

    EXPECT_FALSE(s.ensure_server(peer.url()));  // no executable: one probe only
    EXPECT_EQ(peer.requests().size(), 1u);

    tools.install_ollama();
    peer.clear();
    EXPECT_FALSE(s.ensure_server(peer.url()));
    EXPECT_EQ(peer.requests().size(), 1u + 3u + 1u);  // first probe, the polls, one last check
    EXPECT_EQ(tools.recorded(), "serve\n");
}

TEST(OllamaSetup, PullReadsTheStreamedProgress) {
    FakeOllama tools;
    HttpPeer peer;
    peer.route("GET", "/api/tags", PeerReply::json(tags({"llama3:latest"})));
    OllamaSetup s(quick());
    const Json manifest = {{"status", "pulling manifest"}};
    const Json layer_half = {{"status", "pulling 6a0746a1ec1a"}, {"total", 200}, {"completed", 100}};
    const Json layer_full = {{"status", "pulling 6a0746a1ec1a"}, {"total", 200}, {"completed", 200}};
    const Json success = {{"status", "success"}};
    const Json error = {{"error", "pull model manifest: file does not exist"}};

    struct Case {
        const char* name;
        PeerReply reply;
        bool ok;
        std::string message;
        std::vector<std::string> reported;  // "status" or "status@fraction"
    };
    PeerReply stalled = PeerReply::text(ndjson({manifest, success}));
    stalled.chunk_size = manifest.dump().size() + 1;
    stalled.chunk_delay = 4.0;
    // Byte counts that would make absurd percentages.
    const Json tiny_total = {{"status", "pulling 6a0746a1ec1a"}, {"total", 1e-320}, {"completed", 100}};
    const Json negative = {{"status", "pulling 6a0746a1ec1a"}, {"total", 200}, {"completed", -50}};
    const Json negative_total = {{"status", "pulling 6a0746a1ec1a"}, {"total", -200}, {"completed", 100}};
    // A line of 8 MiB without a break, slowly: read piece by piece.
    PeerReply long_line = PeerReply::text(std::string(8u << 20, 'x') + "\n" + ndjson({success}));
    long_line.chunk_size = 16384;
    long_line.chunk_delay = 0.0001;
    PeerReply split_lines = PeerReply::text(ndjson({manifest, layer_half, success}));
    split_lines.chunk_size = 7;
    split_lines.chunk_delay = 0.001;
    const Case cases[] = {
        {"progress then success",
         PeerReply::text(ndjson({manifest, manifest}) + "\nnot json\n" + ndjson({layer_half, layer_full, success})),
         true, "pulled", {"pulling manifest", "pulling 6a0746a1ec1a@0.5", "pulling 6a0746a1ec1a@1.0", "success"}},
        {"lines split across reads", split_lines, true, "pulled",
         {"pulling manifest", "pulling 6a0746a1ec1a@0.5", "success"}},
        {"fractions are clamped", PeerReply::text(ndjson({tiny_total, negative, negative_total, success})), true,
         "pulled",
         {"pulling 6a0746a1ec1a@1.0", "pulling 6a0746a1ec1a@0.0", "pulling 6a0746a1ec1a@0.0", "success"}},
        {"an over-long line ends the pull", long_line, false,
         "Pull failed: the Ollama server sent a line longer than 1 MiB.", {}},
        {"an error line ends the pull", PeerReply::text(ndjson({manifest, error, success})), false,
         "pull model manifest: file does not exist", {"pulling manifest"}},
        {"an error reply", PeerReply::json(error, 404), false, "pull model manifest: file does not exist", {}},
        {"ends without success, model listed", PeerReply::text(ndjson({manifest})), true, "done", {"pulling manifest"}},
        {"stalls", stalled, false, "Pull failed: the Ollama server sent nothing for 1 seconds.", {"pulling manifest"}},
        {"cut short", [&] { PeerReply r = PeerReply::text(ndjson({manifest, success})); r.cut = 5; return r; }(), false,
         "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer.clear();
        peer.route("POST", "/api/pull", c.reply);
        std::vector<std::string> reported;
        const SetupResult r = s.pull_model(
            "llama3",
            [&](std::optional<double> f, const std::string& status) {
                reported.push_back(f ? status + "@" + util::py_float_repr(*f) : status);
                throw std::runtime_error("a callback that throws changes nothing");
            },
            peer.url());
        EXPECT_EQ(r.ok, c.ok);
        if (!c.message.empty()) EXPECT_EQ(r.message, c.message);
        else EXPECT_TRUE(util::starts_with(r.message, "Pull failed: ")) << r.message;
        EXPECT_EQ(reported, c.reported);
    }
    const auto pulls = peer.requests();
    ASSERT_FALSE(pulls.empty());
    EXPECT_EQ(pulls.back().method, "POST");
    EXPECT_EQ(pulls.back().header("Content-Type"), "application/json");
    EXPECT_EQ(pulls.back().json(), (Json{{"model", "llama3"}, {"stream", true}}));

    // A stream that ends without "success" for a model the server does not list.
    peer.route("POST", "/api/pull", PeerReply::text(ndjson({manifest})));
    EXPECT_FALSE(s.pull_model("mistral", {}, peer.url()).ok);

    // No server and nothing to start.
    const SetupResult down = s.pull_model("llama3", {}, "http://127.0.0.1:" + std::to_string(test::unused_port()));
    EXPECT_FALSE(down.ok);
    EXPECT_EQ(down.message, "Ollama server isn't running.");
}

TEST(OllamaSetup, SetupTalksToTheConfiguredServer) {
    FakeOllama tools;
    HttpPeer peer;
    reset_availability_cache();
    core::Config cfg(Json{{"ai_provider", "ollama"}, {"ollama_url", peer.url()}});
    OllamaSetup s(quick());

    // AI editing was probed while the server was down: "not available" is cached.
    peer.route("GET", "/api/tags", PeerReply::text("down", 503));
    EXPECT_FALSE(is_available(cfg));

    tools.install_ollama();
    peer.route("GET", "/api/tags", PeerReply::json(tags({"llama3:latest"})));
    peer.route("POST", "/api/pull",
               PeerReply::text(ndjson({{{"status", "pulling manifest"}},
                                       {{"status", "pulling 6a07"}, {"total", 1000}, {"completed", 333}},
                                       {{"status", "verifying sha256 digest"}},
                                       {{"status", "success"}}})));
    Progress progress;
    const SetupResult r = s.setup("llama3", progress.sink(), cfg);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "ready");
    EXPECT_EQ(progress.lines, (std::vector<std::string>{
                                  "Ollama is already installed.",
                                  "Downloading the AI model 'llama3' (this is the big one)...",
                                  "pulling manifest", "pulling 6a07: 33%", "verifying sha256 digest", "success",
                                  "Smart AI editing is ready."}));
    EXPECT_EQ(tools.recorded(), "");  // the server was up: nothing started
    EXPECT_TRUE(is_available(cfg));   // without a probe of the forced kind

    // An error from the server ends the set-up with its text.
    peer.route("POST", "/api/pull", PeerReply::text(ndjson({{{"error", "disk full"}}})));
    progress.lines.clear();
    const SetupResult failed = s.setup("llama3", progress.sink(), cfg);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.message, "disk full");
    EXPECT_NE(progress.lines.back(), "Smart AI editing is ready.");
    reset_availability_cache();
}

TEST(OllamaSetup, SetupWithoutOllamaOnLinux) {
    FakeOllama tools;
    HttpPeer peer;
    OllamaSetup s(quick());

    // Nothing installed, nothing running: the user is sent to the download page.
    core::Config down(Json{{"ollama_url", "http://127.0.0.1:" + std::to_string(test::unused_port())}});
    Progress progress;
    SetupResult r = s.setup("", progress.sink(), down);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.message.find("only available on Windows"), std::string::npos) << r.message;
    EXPECT_NE(r.message.find(OLLAMA_DOWNLOAD_PAGE), std::string::npos) << r.message;
    EXPECT_TRUE(progress.lines.empty());

    // A server the user runs without a local executable is used as it is;
    // an empty model asks for the default one.
    peer.route("GET", "/api/tags", PeerReply::json(tags({"qwen2.5:3b"})));
    peer.route("POST", "/api/pull", PeerReply::text(ndjson({{{"status", "success"}}})));
    core::Config running(Json{{"ollama_url", peer.url()}});
    r = s.setup(" ", progress.sink(), running);
    EXPECT_TRUE(r.ok) << r.message;
    ASSERT_GE(progress.lines.size(), 2u);
    EXPECT_EQ(progress.lines[0], "Ollama is already running at " + peer.url() + ".");
    EXPECT_EQ(progress.lines[1], "Downloading the AI model 'qwen2.5:3b' (this is the big one)...");
}

namespace {

// The operating system's side of the install, scripted: which steps ran, in
// what order, and whether the installer was held against writers meanwhile.
class ScriptedHost : public InstallerHost {
public:
    explicit ScriptedHost(const test::FakeTools& tools) : tools_(tools) {}

    bool signed_ok = true;
    bool installs_exe = true;
    std::vector<std::string> steps;
    std::string seen_content;
    fs::path seen_file;
    bool seen_private = false;
    std::vector<std::string> seen_args;

    std::shared_ptr<void> hold_against_writers(const fs::path&, std::string&) override {
        steps.push_back("hold");
        held_ = std::make_shared<int>(1);
        return std::shared_ptr<void>(held_.get(), [this](void*) { steps.push_back("release"); });
    }
    bool signature_verified(const fs::path& file) override {
        steps.push_back("verify");
        seen_file = file;
        seen_content = test::read_text(file);
        seen_private = (fs::status(file.parent_path()).permissions() & fs::perms::all) == fs::perms::owner_all;
        return signed_ok;
    }
    InstallerRun run_and_wait(const fs::path& file, const std::vector<std::string>& args) override {
        steps.push_back("run");
        seen_args = args;
        EXPECT_TRUE(fs::exists(file));
        if (installs_exe) tools_.add("ollama", "exit 0");
        return {true, 3, ""};
    }

private:
    const test::FakeTools& tools_;
    std::shared_ptr<int> held_;
};

}  // namespace

TEST(OllamaSetup, WindowsInstallRunsOnlyAVerifiedInstaller) {
    LOQUANTA_REQUIRE_RIG("tls_ca");
    FakeOllama tools;
    HttpPeer site(HttpPeer::Options{.tls = true});
    const std::string installer(600000, 'X');
    site.route("GET", "/download/OllamaSetup.exe", PeerReply::text(installer));
    site.route("GET", "/gone.exe", PeerReply::text("gone", 404));

    const auto run = [&](ScriptedHost& host, const std::string& path, Progress& progress) {
        SetupOptions o = quick();
        o.can_install = true;
        o.installer_url = site.url(path);
        o.ca_bundle = site.ca_bundle();
        o.installer_host = std::shared_ptr<InstallerHost>(&host, [](InstallerHost*) {});
        return OllamaSetup(o).install_ollama(progress.sink());
    };

    {  // signed: held from the check until it has run, in a private folder, then removed
        ScriptedHost host(tools.tools());
        Progress progress;
        const SetupResult r = run(host, "/download/OllamaSetup.exe", progress);
        EXPECT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.message, "installed");
        EXPECT_EQ(host.steps, (std::vector<std::string>{"hold", "verify", "run", "release"}));
        EXPECT_EQ(host.seen_content, installer);
        EXPECT_EQ(host.seen_args, (std::vector<std::string>{"/VERYSILENT", "/NORESTART"}));
        EXPECT_NE(host.seen_file.parent_path(), fs::current_path());
        EXPECT_TRUE(host.seen_private);
        EXPECT_FALSE(fs::exists(host.seen_file.parent_path()));
        EXPECT_EQ(progress.lines.front(), "Downloading Ollama (~700 MB)... this can take a while.");
        EXPECT_NE(std::find(progress.lines.begin(), progress.lines.end(), "Downloading Ollama: 100%"),
                  progress.lines.end());
        EXPECT_EQ(progress.lines.back(), "Ollama installed.");
        EXPECT_EQ(progress.lines[progress.lines.size() - 2], "Installing Ollama...");
        tools.remove_ollama();
    }
    {  // unsigned: deleted and never run
        ScriptedHost host(tools.tools());
        host.signed_ok = false;
        Progress progress;
        const SetupResult r = run(host, "/download/OllamaSetup.exe", progress);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.message.find("signature did not verify"), std::string::npos) << r.message;
        EXPECT_EQ(host.steps, (std::vector<std::string>{"hold", "verify", "release"}));
        EXPECT_FALSE(fs::exists(host.seen_file));
        EXPECT_FALSE(fs::exists(tools.tools().bin() / "ollama"));
    }
    {  // installed, but no executable appears
        ScriptedHost host(tools.tools());
        host.installs_exe = false;
        Progress progress;
        const SetupResult r = run(host, "/download/OllamaSetup.exe", progress);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, "Install finished (rc=3) but ollama.exe wasn't found.");
    }
    {  // the download fails: nothing is checked or run
        ScriptedHost host(tools.tools());
        Progress progress;
        const SetupResult r = run(host, "/gone.exe", progress);
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(util::starts_with(r.message, "Download failed: ")) << r.message;
        EXPECT_TRUE(host.steps.empty());
    }
}

namespace {

// An address of this machine that is not loopback, if it has one.
std::optional<std::string> lan_address() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
        if (!util::is_loopback_host(text)) found = text;
    }
    ::freeifaddrs(list);
    return found;
}

}  // namespace

TEST(OllamaSetup, AnOllamaElsewhereOnTheNetworkIsReachedOverPlainHttp) {
    const auto address = lan_address();
    if (!address) GTEST_SKIP() << "this machine has no non-loopback IPv4 address";
    HttpPeer peer(HttpPeer::Options{.host = *address});
    peer.route("GET", "/api/tags", PeerReply::json(tags({"llama3:latest"})));
    peer.route("POST", "/api/chat", PeerReply::json({{"message", {{"content", "Hello."}}}}));
    auto sink = std::make_shared<CaptureSink>();
    core::add_log_sink(sink);

    reset_availability_cache();
    core::Config cfg(Json{{"ai_provider", "ollama"}, {"ollama_url", peer.url()}, {"ai_api_key", "sk-never-sent"}});
    EXPECT_TRUE(is_available(cfg, true));
    EXPECT_EQ(edit_text("fix", "hello", cfg).result, "Hello.");
    EXPECT_TRUE(OllamaSetup(quick()).model_installed("llama3", peer.url()));
    for (const auto& req : peer.requests()) EXPECT_EQ(req.body.find("sk-never-sent"), std::string::npos);

    // One warning for the host, however many requests.
    const std::string logged = sink->all();
    const std::string warning = "Ollama at " + *address + " is reached over plain http";
    ASSERT_NE(logged.find(warning), std::string::npos) << logged;
    EXPECT_EQ(logged.find(warning, logged.find(warning) + 1), std::string::npos);
    core::remove_log_sink(sink);

    // A local "ollama serve" cannot bring up a server on another machine.
    FakeOllama tools;
    tools.install_ollama();
    peer.route("GET", "/api/tags", PeerReply::text("down", 503));
    EXPECT_FALSE(OllamaSetup(quick()).ensure_server(peer.url()));
    EXPECT_EQ(tools.recorded(), "");

    // Every other request to that host still needs https.
    util::HttpRequest other;
    other.url = peer.url("/api/tags");
    EXPECT_EQ(util::http_request(other).error, util::HttpError::BadRequest);
    reset_availability_cache();
}
