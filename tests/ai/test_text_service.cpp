/*
 * Drives text editing, dictation clean-up and the availability check against loopback HTTP peers
 * that record what they receive. A test routes a canned reply, makes a call with an in-memory
 * config, then checks both the returned result or error and the recorded request. Ollama is
 * reached through the config's URL, while the cloud providers are redirected through endpoints
 * given to a service object. The availability cache and its clock are shared between tests, so the
 * fixture resets them around each one.
 */
#include "ai/prompts.hpp"
#include "ai/text_service.hpp"

#include "support/http_peer.hpp"
#include "support/rig.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace loquanta;
using namespace loquanta::ai;
using loquanta::test::HttpPeer;
using loquanta::test::PeerReply;
using util::Json;
using namespace std::chrono_literals;

namespace {

// A distinctive value that the tests can search for in request bodies and error messages, where it
// must not appear.
constexpr const char* kKey = "sk-live-SECRET-7f3a9c";

core::Config make_config(Json values) { return core::Config(std::move(values)); }

// Returns the keys in iteration order. The expected lists below are not alphabetical, so comparing
// with them also pins the order in which the request members were written, and holds only while
// Json keeps insertion order.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

bool all_ascii(const std::string& s) {
    // The unsigned type matters: as signed char, bytes from 0x80 up would be negative and the
    // comparison would never find them.
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

Json ollama_reply(const std::string& content) { return {{"model", "m"}, {"message", {{"role", "assistant"}, {"content", content}}}, {"done", true}}; }

// Gives each test an empty availability cache. Without that, an answer probed by one test could
// satisfy the next one and its request counts would be wrong.
class AiServiceTest : public ::testing::Test {
protected:
    void SetUp() override { reset_availability_cache(); }
    void TearDown() override {
        // An installed clock may be a lambda that refers to a local of the test body, which no
        // longer exists at this point, so it has to be replaced before anything asks for the time
        // again.
        set_availability_clock_for_testing({});
        reset_availability_cache();
    }

    // Cloud endpoints pointed at a loopback peer.
    AiService service_for(const HttpPeer& peer) {
        // Both providers can share one peer because their request paths differ. The CA bundle lets
        // the same helper serve the TLS peers, whose certificate is not signed by a public
        // authority.
        AiEndpoints e;
        e.anthropic_url = peer.url();
        e.openai_url = peer.url();
        e.ca_bundle = peer.ca_bundle();
        return AiService(e);
    }
};

}  // namespace

TEST_F(AiServiceTest, OllamaEditSendsTheChatRequestAndCleansTheReply) {
    HttpPeer peer;
    // The reply is fenced so that the result also proves it went through the reply clean-up.
    peer.route("POST", "/api/chat", PeerReply::json(ollama_reply("```text\nDear Sir, hello.\n```")));
    // A trailing slash on the URL is dropped; the API key never goes to Ollama.
    auto cfg = make_config({{"ai_provider", "ollama"}, {"ollama_url", peer.url("//")}, {"ai_model", "llama3:8b"},
                            {"ai_api_key", kKey}});

    const auto r = edit_text("make it formal, caf\xC3\xA9", "hey  there\n", cfg);
    // The streamed message is evaluated only when the assertion fails, so the error is not
    // dereferenced on success.
    ASSERT_TRUE(r.ok()) << *r.error;
    EXPECT_EQ(r.result, "Dear Sir, hello.");

    const auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/api/chat");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(reqs[0].header("Authorization"));
    EXPECT_FALSE(reqs[0].header("x-api-key"));
    EXPECT_EQ(reqs[0].body.find(kKey), std::string::npos);
    EXPECT_TRUE(all_ascii(reqs[0].body));
    EXPECT_NE(reqs[0].body.find("caf\\u00e9"), std::string::npos);

    const Json body = reqs[0].json();
    EXPECT_EQ(keys_of(body), (std::vector<std::string>{"model", "stream", "options", "messages"}));
    EXPECT_EQ(body["model"], "llama3:8b");
    EXPECT_EQ(body["stream"], false);
    EXPECT_EQ(body["options"], Json({{"temperature", 0.3}}));
    ASSERT_EQ(body["messages"].size(), 2u);
    EXPECT_EQ(body["messages"][0], Json({{"role", "system"}, {"content", std::string(SYSTEM_PROMPT)}}));
    EXPECT_EQ(body["messages"][1]["role"], "user");
    // The selection keeps its double space and its final line feed. That line feed plus the
    // template's two gives the three before EDITED TEXT.
    EXPECT_EQ(body["messages"][1]["content"],
              "INSTRUCTION: make it formal, caf\xC3\xA9\n\nSELECTED TEXT:\nhey  there\n\n\nEDITED TEXT:");
}

TEST_F(AiServiceTest, OllamaDefaultsWhenKeysAreMissing) {
    HttpPeer peer;
    peer.route("POST", "/api/chat", PeerReply::json(Json::object()));  // no "message": an empty result
    // Empty strings for provider and model count as missing, so this reaches Ollama with the
    // default edit model.
    auto cfg = make_config({{"ollama_url", peer.url()}, {"ai_provider", ""}, {"ai_model", ""}});
    const auto r = edit_text("write a haiku", "", cfg);
    ASSERT_TRUE(r.ok()) << *r.error;
    // A reply without a message is a success with empty text. A message whose content is not a
    // string is an error instead, as the failure table shows.
    EXPECT_EQ(r.result, "");
    const Json body = peer.requests().at(0).json();
    EXPECT_EQ(body["model"], "qwen2.5:3b");
    EXPECT_EQ(body["messages"][1]["content"], "INSTRUCTION: write a haiku\n\nTEXT:");
}

TEST_F(AiServiceTest, OllamaCleanupSendsLevelPromptModelAndKeepAlive) {
    HttpPeer peer;
    peer.route("POST", "/api/chat", PeerReply::json(ollama_reply("\"I think we should go.\"")));
    // An empty cleanup_model defers to ai_model. Only when neither is set does the clean-up
    // default apply, which is a smaller model than the edit default.
    auto cfg = make_config({{"ollama_url", peer.url()}, {"ai_model", "big:7b"}, {"cleanup_model", ""},
                            {"cleanup_keep_alive", "30m"}});

    auto r = cleanup_text("so um I think we should go", "medium", cfg);
    ASSERT_TRUE(r.ok()) << *r.error;
    EXPECT_EQ(r.result, "I think we should go.");
    Json body = peer.requests().at(0).json();
    // Clean-up requests carry keep_alive between stream and options; edit requests have no such
    // member.
    EXPECT_EQ(keys_of(body), (std::vector<std::string>{"model", "stream", "keep_alive", "options", "messages"}));
    EXPECT_EQ(body["model"], "big:7b");  // cleanup_model empty: ai_model
    EXPECT_EQ(body["keep_alive"], "30m");
    EXPECT_EQ(body["options"], Json({{"temperature", 0.3}}));
    EXPECT_EQ(body["messages"][0]["content"], std::string(cleanup_prompt("medium")));
    EXPECT_EQ(body["messages"][1]["content"], "DICTATION:\nso um I think we should go\n\nCLEANED:");

    // An unknown level goes to the model with the "light" prompt; defaults apply.
    peer.clear();
    // The recorded requests were just dropped, so index 0 below is the new request, while the
    // route still answers.
    const auto defaults = make_config({{"ollama_url", peer.url()}});
    r = cleanup_text("hello", "extreme", defaults);
    ASSERT_TRUE(r.ok()) << *r.error;
    body = peer.requests().at(0).json();
    EXPECT_EQ(body["model"], "qwen2.5:1.5b");
    EXPECT_EQ(body["keep_alive"], "10m");
    EXPECT_EQ(body["messages"][0]["content"], std::string(cleanup_prompt("light")));
}

TEST_F(AiServiceTest, CleanupPassThroughAndOfflinePaths) {
    // Nothing listens at this Ollama URL: none of these may need it.
    const std::string dead = "http://127.0.0.1:" + std::to_string(test::unused_port());
    // Blank text comes back unchanged at each level, even at those that would otherwise ask the
    // model.
    for (const char* level : {"off", "light", "medium", "high", ""}) {
        auto r = cleanup_text("   ", level, make_config({{"ollama_url", dead}}));
        EXPECT_TRUE(r.ok());
        EXPECT_EQ(r.result, "   ") << level;
    }
    auto r = cleanup_text("so um yes", "off", make_config({{"ollama_url", dead}}));
    EXPECT_EQ(r.result, "so um yes");
    // An empty level means off here; it does not fall back to light as an unknown name does.
    r = cleanup_text("so um yes", "", make_config({{"ollama_url", dead}}));
    EXPECT_EQ(r.result, "so um yes");

    const auto openai = make_config({{"ai_provider", "openai"}, {"ai_api_key", kKey}, {"ollama_url", dead}});
    // With a cloud provider the light level is done by the local rules, hence the capital letter
    // and the missing filler.
    r = cleanup_text("so um yes", "light", openai);
    EXPECT_EQ(r.result, "So yes");
    // The higher levels need a model, and dictation is not sent to a cloud provider even though a
    // key is set. The call reports an error and leaves the result unset.
    r = cleanup_text("so um yes", "medium", openai);
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.error, "cleanup_text only supports local Ollama");

    // No provider is set, so the default Ollama is tried and the dead port shows. Clean-up errors
    // spell the name with a capital, while edit errors use the lower-case provider value.
    r = cleanup_text("so um yes", "high", make_config({{"ollama_url", dead}}));
    EXPECT_EQ(r.error, "Could not reach Ollama (Connection refused)");
}

TEST_F(AiServiceTest, AnthropicSendsKeyOnlyInItsHeaderAndJoinsTextBlocks) {
    HttpPeer peer;
    // Only text blocks count. The tool_use block is skipped and the text block without a text
    // member adds nothing, so "Hello, " and "world." join with no separator to "Hello, world.".
    Json reply = {{"id", "msg_1"},
                  {"type", "message"},
                  {"content", Json::array({{{"type", "text"}, {"text", "Hello, "}},
                                           {{"type", "tool_use"}, {"id", "t1"}, {"name", "x"}, {"input", Json::object()}},
                                           {{"type", "text"}},
                                           {{"type", "text"}, {"text", "world."}}})}};
    peer.route("POST", "/v1/messages", PeerReply::json(reply));
    // The provider name is matched without regard to case, and the key ends in a line feed, which
    // must be stripped because a header value cannot hold one.
    auto cfg = make_config({{"ai_provider", "Anthropic"}, {"ai_model", ""}, {"ai_api_key", std::string(kKey) + "\n"}});

    const auto r = service_for(peer).edit_text("fix it", "helo wrld", cfg);
    ASSERT_TRUE(r.ok()) << *r.error;
    EXPECT_EQ(r.result, "Hello, world.");

    const auto req = peer.requests().at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/v1/messages");
    EXPECT_EQ(req.header("x-api-key"), kKey);  // the pasted line break is not part of the key
    EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(req.header("content-type"), "application/json");
    EXPECT_FALSE(req.header("authorization"));
    EXPECT_EQ(req.body.find(kKey), std::string::npos);
    const Json body = req.json();
    // The system prompt is a top-level member for this provider, not a message, and no temperature
    // is sent.
    EXPECT_EQ(keys_of(body), (std::vector<std::string>{"model", "max_tokens", "system", "messages"}));
    // An empty ai_model selects this provider's own default, not the Ollama one.
    EXPECT_EQ(body["model"], "claude-haiku-4-5-20251001");
    EXPECT_EQ(body["max_tokens"], 2000);
    EXPECT_EQ(body["system"], std::string(SYSTEM_PROMPT));
    EXPECT_EQ(body["messages"], Json::array({{{"role", "user"},
                                              {"content", "INSTRUCTION: fix it\n\nSELECTED TEXT:\nhelo wrld\n\nEDITED TEXT:"}}}));
}

TEST_F(AiServiceTest, OpenAiSendsBearerKeyAndReadsTheFirstChoice) {
    HttpPeer peer;
    // The second choice must be ignored, and the single quotes around the first are removed by the
    // reply clean-up.
    Json reply = {{"choices", Json::array({{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "'Shorter.'"}}}},
                                           {{"index", 1}, {"message", {{"content", "other"}}}}})}};
    peer.route("POST", "/v1/chat/completions", PeerReply::json(reply));
    auto cfg = make_config({{"ai_provider", "openai"}, {"ai_model", "gpt-x"}, {"ai_api_key", kKey}});

    const auto r = service_for(peer).edit_text("shorter", "a much longer text", cfg);
    ASSERT_TRUE(r.ok()) << *r.error;
    EXPECT_EQ(r.result, "Shorter.");

    const auto req = peer.requests().at(0);
    EXPECT_EQ(req.path, "/v1/chat/completions");
    EXPECT_EQ(req.header("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_FALSE(req.header("x-api-key"));
    const Json body = req.json();
    // Unlike the Ollama body, temperature sits at the top level and there is no stream member.
    EXPECT_EQ(keys_of(body), (std::vector<std::string>{"model", "temperature", "messages"}));
    EXPECT_EQ(body["model"], "gpt-x");
    EXPECT_EQ(body["temperature"], 0.3);
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["messages"][0]["content"], std::string(SYSTEM_PROMPT));
}

TEST_F(AiServiceTest, ConfigurationErrorsNeedNoNetwork) {
    // Nothing listens here, so a service that tried the network before checking its configuration
    // would return a connection error instead of the expected text.
    const std::string dead = "http://127.0.0.1:" + std::to_string(test::unused_port());
    AiEndpoints e;
    e.anthropic_url = dead;
    e.openai_url = dead;
    AiService service(e);
    EXPECT_EQ(service.edit_text("x", "y", make_config({{"ai_provider", "anthropic"}})).error,
              "No Anthropic API key set (ai_api_key).");
    // A key made of blanks counts as no key.
    EXPECT_EQ(service.edit_text("x", "y", make_config({{"ai_provider", "openai"}, {"ai_api_key", "  "}})).error,
              "No OpenAI API key set (ai_api_key).");
    // The message shows the provider in lower case because the name is normalised before it is
    // compared.
    EXPECT_EQ(service.edit_text("x", "y", make_config({{"ai_provider", "Gemini"}})).error,
              "Unknown ai_provider 'gemini'");
}

TEST_F(AiServiceTest, FailuresBecomeMessagesWithoutTheKey) {
    HttpPeer peer;
    // The server echoes the key in its error body. The expected message holds only the status
    // reason, which keeps the body, and with it the key, out of what the user sees.
    PeerReply unauthorized = PeerReply::json({{"error", {{"message", std::string("invalid key ") + kKey}}}}, 401);
    PeerReply slow = PeerReply::json(ollama_reply("late"));
    // Longer than both the 0.5 second timeout and the 2.5 second limit checked below, so a call
    // that waited for this reply would fail the test.
    slow.delay = 3;
    // The reply breaks off part-way, so the client sees the connection close before the promised
    // body is complete.
    PeerReply cut = PeerReply::json(ollama_reply(std::string(500, 'x')));
    cut.cut = 20;
    // The peer accepts the request but closes without sending any reply.
    PeerReply drop;
    drop.drop = true;
    PeerReply gateway = PeerReply::text("upstream", 502);
    // A non-standard phrase proves that the message takes its reason from the status line rather
    // than from a table of codes.
    gateway.reason = "Upstream Sad";

    struct Case {
        std::string provider;
        PeerReply reply;
        std::string error;  // expected message; "*" followed by text: message starts with it
    };
    // The rows cover HTTP status errors, timeouts, bodies that are not JSON, JSON of the wrong
    // shape and broken transfers. Status errors name the provider; the other kinds pass on a
    // message without it.
    const std::vector<Case> cases = {
        {"anthropic", unauthorized, "Could not reach anthropic (Unauthorized)"},
        {"openai", PeerReply::text("boom", 500), "Could not reach openai (Internal Server Error)"},
        {"ollama", PeerReply::text("no such model", 404), "Could not reach ollama (Not Found)"},
        {"openai", gateway, "Could not reach openai (Upstream Sad)"},
        {"ollama", slow, "timed out"},
        {"anthropic", slow, "timed out"},
        {"openai", PeerReply::text("<html>oops</html>"), "Expecting value: line 1 column 1 (char 0)"},
        {"ollama", PeerReply::text(""), "Expecting value: line 1 column 1 (char 0)"},
        {"openai", PeerReply::json(Json::object()), "*Unexpected reply: no 'choices'"},
        {"openai", PeerReply::json({{"choices", Json::array()}}), "*Unexpected reply: no 'choices'"},
        {"openai", PeerReply::json({{"choices", Json::array({Json::object()})}}), "*Unexpected reply: no 'message'"},
        {"ollama", PeerReply::json({{"message", {{"content", 42}}}}), "*Unexpected reply"},
        {"ollama", cut, "*transfer closed"},
        {"anthropic", drop, "*Empty reply"},
    };
    for (const auto& c : cases) {
        // The reply is installed on all three paths, replacing the previous row's, so a row only
        // has to name its provider.
        peer.route("POST", "/api/chat", c.reply);
        peer.route("POST", "/v1/messages", c.reply);
        peer.route("POST", "/v1/chat/completions", c.reply);
        auto cfg = make_config({{"ai_provider", c.provider}, {"ollama_url", peer.url()}, {"ai_api_key", kKey},
                                {"ai_timeout", 0.5}});
        const auto start = std::chrono::steady_clock::now();
        const auto r = service_for(peer).edit_text("x", "y", cfg);
        // The limit lies between the timeout of 0.5 seconds and the peer's delay of 3, so passing
        // shows that the timeout ended the call.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << c.error;
        // Must be an ASSERT, since the lines below dereference the error.
        ASSERT_TRUE(r.error) << c.provider << " expected " << c.error;
        EXPECT_FALSE(r.result);
        // The star is dropped before comparing. Prefix rows leave the rest of the message open.
        if (c.error.starts_with("*")) EXPECT_TRUE(r.error->starts_with(c.error.substr(1))) << *r.error;
        else EXPECT_EQ(*r.error, c.error);
        EXPECT_EQ(r.error->find(kKey), std::string::npos) << *r.error;
    }

    // Nothing listening at all.
    const std::string dead = "http://127.0.0.1:" + std::to_string(test::unused_port());
    AiEndpoints e;
    e.anthropic_url = dead;
    e.openai_url = dead;
    // ollama_url serves the first provider and the endpoints the other two, so each one meets the
    // same refused connection.
    for (const char* provider : {"ollama", "anthropic", "openai"}) {
        auto cfg = make_config({{"ai_provider", provider}, {"ollama_url", dead}, {"ai_api_key", kKey}});
        EXPECT_EQ(AiService(e).edit_text("x", "y", cfg).error,
                  std::string("Could not reach ") + provider + " (Connection refused)");
    }

    // A slow clean-up is bounded by cleanup_timeout.
    peer.route("POST", "/api/chat", slow);
    const auto start = std::chrono::steady_clock::now();
    // Clean-up has its own timeout setting; ai_timeout is not set here.
    const auto r = cleanup_text("hello", "high", make_config({{"ollama_url", peer.url()}, {"cleanup_timeout", 0.5}}));
    EXPECT_EQ(r.error, "timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

// Plain http to an Ollama elsewhere on the network is allowed (see
// test_ollama_setup, which reaches one); other schemes never are.
TEST_F(AiServiceTest, OllamaUrlIsHttpOrHttps) {
    // A transfer library that accepted this scheme would read a local file and treat it as a
    // reply.
    const auto file_url = make_config({{"ollama_url", "file:///etc/passwd"}});
    EXPECT_TRUE(edit_text("x", "y", file_url).error->starts_with("Could not reach ollama (unsupported URL scheme"));
}

TEST_F(AiServiceTest, OllamaAvailabilityIsProbedAndCached) {
    HttpPeer peer, other;
    peer.route("GET", "/api/tags", PeerReply::json({{"models", Json::array()}}));
    other.route("GET", "/api/tags", PeerReply::text("down", 500));
    // Time stands still unless the test moves it, so expiry can be checked without sleeping. The
    // lambda captures by reference, which is how the later additions to clock_now reach the cache.
    auto clock_now = std::chrono::steady_clock::now();
    set_availability_clock_for_testing([&] { return clock_now; });

    auto cfg = make_config({{"ai_provider", "ollama"}, {"ollama_url", peer.url()}});
    EXPECT_TRUE(is_available(cfg));
    EXPECT_TRUE(is_available(cfg));
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, "/api/tags");

    // A trailing slash names the same server: still cached.
    EXPECT_TRUE(is_available(make_config({{"ollama_url", peer.url("/")}})));
    EXPECT_EQ(peer.requests().size(), 1u);

    // Another URL probes at once; its negative answer is cached too.
    auto cfg_other = make_config({{"ollama_url", other.url()}});
    // Status 500 means unavailable. The second call must not probe again, or a server that is down
    // would be asked on each check.
    EXPECT_FALSE(is_available(cfg_other));
    EXPECT_FALSE(is_available(cfg_other));
    EXPECT_EQ(other.requests().size(), 1u);

    // force probes every time and refreshes the entry.
    EXPECT_TRUE(is_available(cfg, true));
    EXPECT_TRUE(is_available(cfg, true));
    // One probe from the start plus two forced ones; the cached calls added none.
    EXPECT_EQ(peer.requests().size(), 3u);

    // The answer expires after 30 seconds.
    clock_now += 29s;
    EXPECT_TRUE(is_available(cfg));
    EXPECT_EQ(peer.requests().size(), 3u);
    clock_now += 2s;
    EXPECT_TRUE(is_available(cfg));
    EXPECT_EQ(peer.requests().size(), 4u);

    reset_availability_cache();
    EXPECT_TRUE(is_available(cfg));
    EXPECT_EQ(peer.requests().size(), 5u);
}

TEST_F(AiServiceTest, OllamaProbeFailsFastAndFalse) {
    HttpPeer peer;
    PeerReply slow = PeerReply::json(Json::object());
    // The probe must give up by its own limit: the peer would answer after 6 seconds and the test
    // allows less than 4.
    slow.delay = 6;
    peer.route("GET", "/api/tags", slow);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(is_available(make_config({{"ollama_url", peer.url()}})));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);

    const std::string dead = "http://127.0.0.1:" + std::to_string(test::unused_port());
    EXPECT_FALSE(is_available(make_config({{"ollama_url", dead}})));
    PeerReply created = PeerReply::json(Json::object(), 204);  // only 200 counts
    peer.route("GET", "/api/tags", created);
    // Forced because the slow probe above already cached a negative answer for this URL. Without
    // it the call would return false from the cache and the 204 would never be tested.
    EXPECT_FALSE(is_available(make_config({{"ollama_url", peer.url()}}), true));
}

TEST_F(AiServiceTest, CloudAvailabilityIsKeyPresenceWithoutTraffic) {
    HttpPeer peer;
    // The peer's address is given as ollama_url only so that a stray probe would be recorded and
    // noticed.
    const std::string url = peer.url();
    EXPECT_TRUE(is_available(make_config({{"ai_provider", "anthropic"}, {"ai_api_key", "anything"}, {"ollama_url", url}})));
    EXPECT_FALSE(is_available(make_config({{"ai_provider", "openai"}, {"ai_api_key", ""}, {"ollama_url", url}})));
    EXPECT_FALSE(is_available(make_config({{"ai_provider", "gemini"}, {"ollama_url", url}})));
    EXPECT_TRUE(peer.requests().empty());

    // Answers are cached per (provider, URL): a key set within the 30 seconds is
    // seen at the next forced check.
    const auto with_key = make_config({{"ai_provider", "openai"}, {"ai_api_key", "k"}, {"ollama_url", url}});
    // The negative answer for openai at this URL was stored a few lines up, without a key. The key
    // is not part of the cache entry, so the old answer still holds until a forced check replaces
    // it.
    EXPECT_FALSE(is_available(with_key));
    EXPECT_TRUE(is_available(with_key, true));
    EXPECT_TRUE(is_available(with_key));
}

TEST_F(AiServiceTest, CloudOverVerifiedTlsAndNoRedirectWithTheKey) {
    LOQUANTA_REQUIRE_RIG("tls_ca");
    HttpPeer peer({.tls = true});
    HttpPeer elsewhere({.tls = true});
    peer.route("POST", "/v1/messages", PeerReply::json({{"content", Json::array({{{"type", "text"}, {"text", "ok"}}})}}));
    auto cfg = make_config({{"ai_provider", "anthropic"}, {"ai_api_key", kKey}});

    auto r = service_for(peer).edit_text("x", "y", cfg);
    ASSERT_TRUE(r.ok()) << *r.error;
    EXPECT_EQ(r.result, "ok");

    // Without the CA that signed the peer's certificate: refused before any request.
    peer.clear();
    // The system's public authorities did not sign the test certificate, so verification has to
    // fail.
    AiEndpoints untrusted;
    untrusted.anthropic_url = peer.url();
    untrusted.ca_bundle = "/etc/ssl/certs/ca-certificates.crt";
    r = AiService(untrusted).edit_text("x", "y", cfg);
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->starts_with("Could not reach anthropic (SSL certificate problem")) << *r.error;
    // The TLS handshake comes before any HTTP data, so a refused certificate means that neither
    // the key nor the text was sent.
    EXPECT_TRUE(peer.requests().empty());

    // A redirect is not followed while the request carries the key.
    PeerReply moved;
    // Status 307 asks the client to repeat the same POST, body included, at the new address.
    moved.status = 307;
    moved.headers.emplace_back("Location", elsewhere.url("/v1/messages"));
    peer.route("POST", "/v1/messages", moved);
    // This peer would accept the request, so a followed redirect would end in success and leave a
    // recorded request.
    elsewhere.route("POST", "/v1/messages", PeerReply::json({{"content", Json::array()}}));
    r = service_for(peer).edit_text("x", "y", cfg);
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->starts_with("Could not reach anthropic (redirect not followed")) << *r.error;
    EXPECT_EQ(r.error->find(kKey), std::string::npos);
    EXPECT_TRUE(elsewhere.requests().empty());
}
