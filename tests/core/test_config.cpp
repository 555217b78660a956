/*
 * Checks how the configuration is loaded, corrected, saved and shared, and how the API key moves
 * between config.json and the credential store. Tests built on the fixture run in a scratch data
 * directory with an in-memory credential store, usually write a raw file body, load it, and then
 * look at the value, the correction texts, the parse warning and the bytes left on disk. The
 * credential store and the data directory are process-wide state, so a test that changes either
 * affects what later load and save calls see. Expected messages are compared word for word, so
 * rewording one in the loader means changing it here too.
 */
#include "core/config.hpp"
#include "core/constants.hpp"
#include "core/credential_store.hpp"
#include "core/logging.hpp"
#include "support/scratch_dir.hpp"
#include "util/files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <thread>

using namespace loquanta;
using namespace loquanta::core;
using loquanta::test::read_text;
using loquanta::test::write_text;

namespace {

// Tests and library share one store object: `store_` is also installed globally, so a test can
// look up directly what a load or save put there.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        store_ = make_memory_store();
        set_credential_store(store_);
    }
    // Runs before the members are destroyed, so the store is uninstalled while the scratch
    // directory still exists, and the next test starts with its own.
    void TearDown() override { set_credential_store(nullptr); }

    // Writes `body` as config.json and loads it.
    ConfigPtr load_with(const std::string& body) {
        // The body is written before any load may have run, so the data directory has to be made
        // here first.
        util::make_dirs(DATA_DIR());
        write_text(CONFIG_PATH(), body);
        return load_config();
    }

    test::ScratchDataDir dir_;
    std::shared_ptr<CredentialStore> store_;
};

}  // namespace

TEST_F(ConfigTest, FirstRunWritesAllDefaultsInFileOrder) {
    auto cfg = load_config();
    ASSERT_TRUE(std::filesystem::exists(CONFIG_PATH()));
    EXPECT_EQ(cfg->get("language"), "en");
    EXPECT_EQ(cfg->parse_warn(), "");
    EXPECT_TRUE(cfg->config_corrections().empty());

    const auto file = util::parse_json(read_text(CONFIG_PATH()));
    ASSERT_TRUE(file.value);
    // Equal sizes plus the key comparison by position below rule out a missing, extra or misplaced
    // key; neither check would do so alone.
    ASSERT_EQ(file.value->size(), DEFAULT_CONFIG().size());
    std::size_t i = 0;
    for (auto it = file.value->begin(); it != file.value->end(); ++it, ++i)
        EXPECT_EQ(it.key(), DEFAULT_CONFIG()[i].key);
    // The default is an explicit null rather than a missing key or a path; resolve_download_root
    // turns null into the models directory.
    EXPECT_TRUE((*file.value)["download_root"].is_null());
    // `rfind(text, 0) == 0` is a starts-with test. It fixes the two-space indent and the first two
    // keys in the raw text, which parsing would hide.
    EXPECT_EQ(read_text(CONFIG_PATH()).rfind("{\n  \"trigger\": \"ctrl+shift+space\",\n  \"model\"", 0), 0u);

    struct stat st {};
    ASSERT_EQ(::stat(DATA_DIR().c_str(), &st), 0);
    // The mask drops the file type bits from st_mode, leaving the permissions: the directory is
    // open to its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::is_directory(MODELS_DIR()));
}

TEST_F(ConfigTest, ChecksCorrectBadValues) {
    // One bad or borderline value per case: the file body, the key to read back, the value after
    // loading and the exact correction text.
    struct Case {
        std::string body;     // members of the file object
        std::string key;
        util::Json expected;
        std::string correction;  // "" when none is expected
    };
    // A number below its minimum falls back to the default, while one above its maximum is cut to
    // the maximum: ai_timeout 2 gives 90, not the bound 5, but 1e20 gives 3600. Whole-number keys
    // accept "3", cut 2.9 to 2 and reject "3.0". Some choices fall back without a correction, such
    // as bug_report_method "pigeon" to "form". For language, "auto", "" and null all mean null,
    // but an unknown code gives "en". One bad list item replaces the whole list. Values appear in
    // Python notation, so null reads None.
    const Case cases[] = {
        {R"("mode": "live")", "mode", "batch", "mode='live' invalid -> 'batch'"},
        {R"("mode": "  streaming ")", "mode", "streaming", ""},
        {R"("mode": 3)", "mode", "batch", "mode=3 invalid -> 'batch'"},
        {R"("trigger": "   ")", "trigger", "ctrl+shift+space", "trigger='   ' invalid -> 'ctrl+shift+space'"},
        {R"("beam_size": "3")", "beam_size", 3, ""},
        {R"("beam_size": 0)", "beam_size", 1, "beam_size=0 invalid (below 1) -> 1"},
        {R"("beam_size": 2.9)", "beam_size", 2, ""},
        {R"("beam_size": true)", "beam_size", 1, ""},
        {R"("beam_size": "3.0")", "beam_size", 1,
         "beam_size='3.0' invalid (invalid literal for int() with base 10: '3.0') -> 1"},
        {R"("beam_size": null)", "beam_size", 1,
         "beam_size=None invalid (int() argument must be a string, a bytes-like object or a real number, not "
         "'NoneType') -> 1"},
        {R"("beam_size": 1e400)", "beam_size", 1, "beam_size=inf invalid (cannot convert float infinity to integer) -> 1"},
        {R"("beam_size": 123456789012345678901234567890)", "beam_size", 1,
         "beam_size=1.2345678901234568e+29 invalid (out of range) -> 1"},
        {R"("beam_size": 16)", "beam_size", 16, ""},
        {R"("beam_size": 1000000)", "beam_size", 16, "beam_size=1000000 invalid (above 16) -> 16"},
        {R"("beam_size": "3000000000")", "beam_size", 16, "beam_size='3000000000' invalid (above 16) -> 16"},
        {R"("max_record_seconds": 3600)", "max_record_seconds", 3600.0, ""},
        {R"("max_record_seconds": 0)", "max_record_seconds", 0.0, ""},
        {R"("max_record_seconds": 9.3e9)", "max_record_seconds", 3600.0,
         "max_record_seconds=9300000000.0 invalid (above 3600) -> 3600.0"},
        // Every number has an upper bound: a huge delay or time-out would
        // stall or break every dictation.
        {R"("min_record_seconds": 1e308)", "min_record_seconds", 60.0,
         "min_record_seconds=1e+308 invalid (above 60) -> 60.0"},
        {R"("clipboard_read_timeout_ms": 1e308)", "clipboard_read_timeout_ms", 30000.0,
         "clipboard_read_timeout_ms=1e+308 invalid (above 30000) -> 30000.0"},
        {R"("clipboard_restore_delay_ms": 1e12)", "clipboard_restore_delay_ms", 10000.0,
         "clipboard_restore_delay_ms=1000000000000.0 invalid (above 10000) -> 10000.0"},
        {R"("command_hold_seconds": 1e10)", "command_hold_seconds", 10.0,
         "command_hold_seconds=10000000000.0 invalid (above 10) -> 10.0"},
        {R"("streaming_chunk_seconds": 1e300)", "streaming_chunk_seconds", 30.0,
         "streaming_chunk_seconds=1e+300 invalid (above 30) -> 30.0"},
        {R"("streaming_silence_seconds": 31)", "streaming_silence_seconds", 30.0,
         "streaming_silence_seconds=31 invalid (above 30) -> 30.0"},
        {R"("streaming_max_buffer_seconds": 1e9)", "streaming_max_buffer_seconds", 30.0,
         "streaming_max_buffer_seconds=1000000000.0 invalid (above 30) -> 30.0"},
        {R"("ai_timeout": 1e20)", "ai_timeout", 3600.0, "ai_timeout=1e+20 invalid (above 3600) -> 3600.0"},
        {R"("cleanup_timeout": 601)", "cleanup_timeout", 600.0, "cleanup_timeout=601 invalid (above 600) -> 600.0"},
        {R"("preview_max_chars": 1e15)", "preview_max_chars", 2000,
         "preview_max_chars=1000000000000000.0 invalid (above 2000) -> 2000"},
        {R"("file_transcribe_batch_limit": 9000000000)", "file_transcribe_batch_limit", 1000,
         "file_transcribe_batch_limit=9000000000 invalid (above 1000) -> 1000"},
        {R"("last_update_check": 1e300)", "last_update_check", 1e11,
         "last_update_check=1e+300 invalid (above 100000000000) -> 100000000000.0"},
        {R"("clipboard_restore_delay_ms": 10000)", "clipboard_restore_delay_ms", 10000.0, ""},
        // Unknown languages and compute types fall back to the default.
        {R"("language": "english")", "language", "en", "language='english' invalid -> 'en'"},
        {R"("language": "xx")", "language", "en", "language='xx' invalid -> 'en'"},
        {R"("language": "yue")", "language", "yue", ""},
        {R"("cpu_compute_type": "int9")", "cpu_compute_type", "int8", "cpu_compute_type='int9' invalid -> 'int8'"},
        {R"("cpu_compute_type": " float32 ")", "cpu_compute_type", "float32", ""},
        {R"("cpu_compute_type": "INT8_float32")", "cpu_compute_type", "INT8_float32", ""},
        {R"("cpu_compute_type": "")", "cpu_compute_type", "int8", "cpu_compute_type='' invalid -> 'int8'"},
        {R"("sample_rate": 12000)", "sample_rate", 16000, "sample_rate=12000 invalid (not in allowed set) -> 16000"},
        {R"("sample_rate": "48000")", "sample_rate", 48000, ""},
        {R"("ai_timeout": 30)", "ai_timeout", 30.0, ""},
        {R"("ai_timeout": "1e1")", "ai_timeout", 10.0, ""},
        {R"("ai_timeout": 2)", "ai_timeout", 90, "ai_timeout=2 invalid (below 5) -> 90"},
        {R"("ai_timeout": NaN)", "ai_timeout", 90, "ai_timeout=nan invalid (not a finite number) -> 90"},
        {R"("ai_timeout": "inf")", "ai_timeout", 90, "ai_timeout='inf' invalid (not a finite number) -> 90"},
        {R"("streaming_max_buffer_seconds": 1)", "streaming_max_buffer_seconds", 14.0,
         "streaming_max_buffer_seconds=1 invalid (below 2.0) -> 14.0"},
        {R"("min_record_seconds": "x")", "min_record_seconds", 0.4,
         "min_record_seconds='x' invalid (could not convert string to float: 'x') -> 0.4"},
        {R"("vad_filter": "true")", "vad_filter", true, "vad_filter='true' not bool -> True"},
        {R"("beep": 1)", "beep", true, "beep=1 not bool -> True"},
        {R"("language": "auto")", "language", nullptr, ""},
        {R"("language": "")", "language", nullptr, ""},
        {R"("language": null)", "language", nullptr, ""},
        {R"("language": "de")", "language", "de", ""},
        {R"("language": 5)", "language", nullptr, "language=5 invalid -> None (auto)"},
        {R"("streaming_insert": "slow")", "streaming_insert", "paste", ""},
        {R"("streaming_insert": " type ")", "streaming_insert", "type", ""},
        {R"("bug_report_method": "pigeon")", "bug_report_method", "form", ""},
        {R"("trigger_hold": " dictate ")", "trigger_hold", "dictate", ""},
        {R"("trigger_hold": "talk")", "trigger_hold", "command", ""},
        {R"("cleanup_keep_alive": "")", "cleanup_keep_alive", "10m", "cleanup_keep_alive='' invalid -> '10m'"},
        {R"("preview_pos": 12)", "preview_pos", "", ""},
        {R"("file_transcribe_supported_exts": [])", "file_transcribe_supported_exts",
         util::Json::array({".mp3", ".wav", ".m4a", ".flac", ".webm", ".ogg", ".mp4", ".mkv", ".avi", ".mov"}),
         "file_transcribe_supported_exts=[] invalid -> default"},
        {R"("file_transcribe_supported_exts": [".wav", 3])", "file_transcribe_supported_exts",
         util::Json::array({".mp3", ".wav", ".m4a", ".flac", ".webm", ".ogg", ".mp4", ".mkv", ".avi", ".mov"}),
         "file_transcribe_supported_exts=['.wav', 3] invalid -> default"},
        {R"("cleanup_level": "extreme")", "cleanup_level", "light", "cleanup_level='extreme' invalid -> 'light'"},
        {R"("initial_prompt": 42)", "initial_prompt", 42, ""},
        {R"("model": "caf\u00e9")", "model", "caf\xC3\xA9", ""},
    };
    for (const auto& c : cases) {
        // The braces turn the member into a whole object, so `"mode": 3` is loaded as {"mode": 3}.
        // Each load overwrites the file of the case before.
        auto cfg = load_with("{" + c.body + "}");
        EXPECT_EQ(cfg->get(c.key), c.expected) << c.body;
        const auto corrections = cfg->config_corrections();
        if (c.correction.empty()) {
            EXPECT_TRUE(corrections.empty()) << c.body << " -> " << (corrections.empty() ? "" : corrections[0]);
        } else {
            // Stops the test before the index below could read an empty list. Exactly one entry
            // also shows that the keys absent from the file are filled in without a correction.
            ASSERT_EQ(corrections.size(), 1u) << c.body;
            EXPECT_EQ(corrections[0], c.correction);
        }
        // NaN and 1e400 are in the table too: such numbers get through the parser and are dealt
        // with as bad values, so the rest of the file is still used.
        EXPECT_EQ(cfg->parse_warn(), "") << c.body;
    }
}

TEST_F(ConfigTest, CorrectionsFollowTheCheckOrder) {
    auto cfg = load_with(R"({"beep": 0, "sample_rate": 5, "mode": "x", "trigger": 1, "language": []})");
    // The list follows the loader's own order of checks, not the file: beep stands first in the
    // body, yet its correction comes fourth.
    const std::vector<std::string> expected = {
        "trigger=1 invalid -> 'ctrl+shift+space'",
        "mode='x' invalid -> 'batch'",
        "sample_rate=5 invalid (not in allowed set) -> 16000",
        "beep=0 not bool -> True",
        "language=[] invalid -> None (auto)",
    };
    EXPECT_EQ(cfg->config_corrections(), expected);
}

TEST_F(ConfigTest, LegacyHotkeyMigratesAndVanishesAtNextSave) {
    // The old key supplies the trigger when the file has none. The unknown key is accepted on load
    // and dropped by the save.
    auto cfg = load_with(R"({"hotkey": "f9", "unknown": 1})");
    EXPECT_EQ(cfg->get("trigger"), "f9");
    ASSERT_TRUE(save_config(*cfg));
    const auto file = util::parse_json(read_text(CONFIG_PATH()));
    EXPECT_EQ((*file.value)["trigger"], "f9");
    EXPECT_FALSE(file.value->contains("hotkey"));
    EXPECT_FALSE(file.value->contains("unknown"));
    // The parse warning belongs to the loaded object and must not turn into a setting on disk.
    EXPECT_FALSE(file.value->contains("parse_warn"));

    // With both keys present the current name wins, so a leftover hotkey cannot override a newer
    // trigger.
    EXPECT_EQ(load_with(R"({"trigger": "f8", "hotkey": "f9"})")->get("trigger"), "f8");
}

TEST_F(ConfigTest, MalformedFilesLoadDefaultsAndStayUntilNextSave) {
    struct Case { std::string body; std::string warn; };
    // Valid JSON that is not an object gives the defaults with an empty warning. Positions count
    // from 0 and columns from 1: the text up to the end of `"sk-secret-123", ` is 32 characters,
    // hence column 33 (char 32). The body with a NUL byte needs its length of 16 spelled out,
    // because a C string would end at that byte. The last body is 9 << 20 = 9437184 spaces.
    const Case cases[] = {
        {"not json", "Could not parse config.json (Expecting value: line 1 column 1 (char 0)); using defaults."},
        {"[1, 2]", ""},
        {"\"text\"", ""},
        {"{\"ai_api_key\": \"sk-secret-123\", ", "Could not parse config.json (Expecting property name enclosed in "
                                               "double quotes: line 1 column 33 (char 32)); using defaults."},
        {"{\"model\": \"\xFF\"}", "Could not parse config.json ('utf-8' codec can't decode byte 0xff in position 11: "
                                 "invalid start byte); using defaults."},
        {std::string("{\"model\": \"a\0b\"}", 16),
         "Could not parse config.json (Invalid control character at: line 1 column 13 (char 12)); using defaults."},
        {std::string(9u << 20, ' '), "Could not parse config.json (file too large (9437184 bytes)); using defaults."},
    };
    for (const auto& c : cases) {
        auto cfg = load_with(c.body);
        EXPECT_EQ(cfg->parse_warn(), c.warn);
        EXPECT_EQ(cfg->get("model"), "small.en");
        EXPECT_TRUE(cfg->config_corrections().empty());
        EXPECT_EQ(read_text(CONFIG_PATH()), c.body) << "an unreadable file is only replaced by a save";
        // The warning may give a position but must not quote the file, since the broken text can
        // hold the API key.
        EXPECT_EQ(cfg->parse_warn().find("sk-secret"), std::string::npos);
    }
}

TEST_F(ConfigTest, SaveWritesAsciiEscapesAndDefaultKeysOnly) {
    auto cfg = load_config();
    // The bytes are UTF-8 for U+00E8 and U+1F600. The second lies above U+FFFF, so JSON needs the
    // surrogate pair d83d de00 to escape it.
    cfg->set("model", "mod\xC3\xA8le \xF0\x9F\x98\x80");
    cfg->set("language", nullptr);
    // Setting a key that is not among the defaults works in memory, but the save leaves it out, as
    // the check on the text shows.
    cfg->set("learned_hotwords", "kubernetes");
    ASSERT_TRUE(save_config(*cfg));
    const std::string text = read_text(CONFIG_PATH());
    EXPECT_NE(text.find("\"model\": \"mod\\u00e8le \\ud83d\\ude00\""), std::string::npos);
    EXPECT_NE(text.find("\"language\": null"), std::string::npos);
    EXPECT_EQ(text.find("learned_hotwords"), std::string::npos);
    // A successful save must leave no temporary file beside the configuration.
    EXPECT_FALSE(std::filesystem::exists(CONFIG_PATH().string() + ".tmp"));
    EXPECT_EQ(load_config()->get("model"), "mod\xC3\xA8le \xF0\x9F\x98\x80");
}

TEST_F(ConfigTest, SaveFailureIsReportedNotThrown) {
    auto cfg = load_config();
    // The file has to go first, because create_directory cannot make a directory where a regular
    // file stands.
    std::filesystem::remove(CONFIG_PATH());
    std::filesystem::create_directory(CONFIG_PATH());  // a directory cannot be replaced by a file
    EXPECT_FALSE(save_config(*cfg));
}

TEST_F(ConfigTest, ApiKeyMovesIntoTheCredentialStore) {
    // Loading alone does the move: the object still returns the key, the store receives it and the
    // file's entry is blanked.
    auto cfg = load_with(R"({"ai_api_key": "sk-old-file-key", "trigger": "f7"})");
    EXPECT_EQ(cfg->get("ai_api_key"), "sk-old-file-key");
    EXPECT_EQ(store_->lookup("ai_api_key").value, "sk-old-file-key");
    // Gone from the file at once, without waiting for a save; the rest stays as it was.
    EXPECT_EQ(read_text(CONFIG_PATH()), "{\n  \"ai_api_key\": \"\",\n  \"trigger\": \"f7\"\n}");
    // A full save writes the remaining defaults as well, and must not bring the key back from the
    // object in memory.
    ASSERT_TRUE(save_config(*cfg));
    EXPECT_EQ(read_text(CONFIG_PATH()).find("sk-old-file-key"), std::string::npos);

    // Later loads take the key from the store.
    EXPECT_EQ(load_config()->get("ai_api_key"), "sk-old-file-key");

    // An emptied key deletes the credential; a new one replaces it.
    cfg->set("ai_api_key", "");
    // Saving also carries the key to the store, so an empty string in the object removes the
    // stored credential.
    ASSERT_TRUE(save_config(*cfg));
    // The value is optional, so this checks that the entry is gone, not that an empty string was
    // stored.
    EXPECT_FALSE(store_->lookup("ai_api_key").value);
    cfg->set("ai_api_key", "sk-new");
    ASSERT_TRUE(save_config(*cfg));
    EXPECT_EQ(store_->lookup("ai_api_key").value, "sk-new");
    EXPECT_EQ(read_text(CONFIG_PATH()).find("sk-new"), std::string::npos);
}

namespace {
// Stands in for a credential store that refuses every call with the error "locked".
class BrokenStore : public CredentialStore {
public:
    CredentialResult lookup(const std::string&) override { return {false, std::nullopt, "locked"}; }
    // The comma expression fills the error text first and then returns false. It writes through
    // `e` unchecked, so a caller must pass a real string.
    bool store(const std::string&, const std::string&, std::string* e) override { return *e = "locked", false; }
    bool remove(const std::string&, std::string* e) override { return *e = "locked", false; }
};
}  // namespace

TEST_F(ConfigTest, ApiKeyThatCannotMoveIsNotLost) {
    // Replaces the store that SetUp installed, and has to come before the load, which is when the
    // key would move.
    set_credential_store(std::make_shared<BrokenStore>());
    // Both fields hold the same text, so the check on the file below searches for the name and
    // value together; the bare text would also match ai_model.
    auto cfg = load_with(R"({"ai_api_key": "sk-stays", "ai_model": "sk-stays"})");
    EXPECT_EQ(cfg->get("ai_api_key"), "sk-stays");
    // The store refused the key, so the file holds the one lasting copy and the save has to write
    // it back unchanged.
    ASSERT_TRUE(save_config(*cfg));
    EXPECT_NE(read_text(CONFIG_PATH()).find("\"ai_api_key\": \"sk-stays\""), std::string::npos);
    // A key typed now is never written in the clear.
    cfg->set("ai_api_key", "sk-typed");
    // The save still reports success although the store refuses the new key; the typed key just
    // stays out of the file.
    ASSERT_TRUE(save_config(*cfg));
    EXPECT_EQ(read_text(CONFIG_PATH()).find("sk-typed"), std::string::npos);
}

TEST_F(ConfigTest, SecretNeverInCorrections) {
    // The second form has white space around the key. The search below is for the bare key in both
    // cases, so hiding just the exact stored text would not be enough.
    for (const char* stored : {"sk-abcdef", " sk-abcdef\t"}) {
        SCOPED_TRACE(stored);
        // Clears the key that the previous round moved into the store, so this round starts from
        // the one in the file.
        store_->remove("ai_api_key", nullptr);
        // A key pasted into the wrong field is the risk here: the correction for beam_size would
        // normally quote the bad value.
        auto cfg = load_with(util::dump_json(util::Json{{"ai_api_key", stored}, {"beam_size", "sk-abcdef"}}));
        ASSERT_EQ(cfg->config_corrections().size(), 1u);
        EXPECT_EQ(cfg->config_corrections()[0].find("sk-abcdef"), std::string::npos);
        // The same when the key comes from the credential store.
        cfg = load_with(R"({"mode": "sk-abcdef"})");
        // The correction must still be reported; it is the key inside it that has to be missing.
        ASSERT_EQ(cfg->config_corrections().size(), 1u);
        EXPECT_EQ(cfg->config_corrections()[0].find("sk-abcdef"), std::string::npos);
    }
}

namespace {
// The warnings the configuration store logs while it lives.
class LogLines : public LogSink {
public:
    // The log takes a shared_ptr, but this object lives on the stack, so the pointer gets a
    // deleter that does nothing. With the default one, releasing the last reference would delete a
    // local variable.
    LogLines() : self_(std::shared_ptr<LogLines>(this, [](LogLines*) {})) { add_log_sink(self_); }
    // Unregisters the same pointer that was added, before `text` is destroyed, so no later log
    // line reaches a dead object.
    ~LogLines() override { remove_log_sink(self_); }
    void write(std::string_view line) override { text += line; }
    std::string text;

private:
    std::shared_ptr<LogLines> self_;
};
}  // namespace

TEST_F(ConfigTest, UnreadableFileIsKeptBeforeASaveReplacesIt) {
    struct Case {
        const char* save;
        std::function<bool(Config&)> run;
    };
    // Both ways of saving replace the file, so both have to keep a copy of one they could not
    // read.
    const Case saves[] = {
        {"whole file", [](Config& c) { return save_config(c); }},
        {"some keys", [](Config& c) { return save_config_keys(c, {"last_update_check"}); }},
    };
    const std::string kept = CONFIG_PATH().string() + ".corrupt";
    for (const auto& save : saves) {
        SCOPED_TRACE(save.save);
        // Removes the copy left by the previous way of saving, so the copy and its permissions
        // checked below come from this one.
        std::filesystem::remove(kept);
        // The first body fails on its trailing comma; the second is valid JSON but not an object.
        // Both count as unreadable and are kept, and the second copy replaces the first.
        for (const std::string body : {R"({"ai_api_key": "sk-typo", "model": "base.en",})", "[1]"}) {
            LogLines log;
            auto cfg = load_with(body);
            ASSERT_TRUE(save.run(*cfg));
            EXPECT_EQ(read_text(kept), body);  // the latest unreadable file
            EXPECT_NE(log.text.find("WARNING"), std::string::npos);
            EXPECT_NE(log.text.find("config.json could not be read; kept it as " + kept + " before saving."),
                      std::string::npos);
            // The next save replaces a readable file: nothing more is kept.
            write_text(kept, "earlier");
            // The save before this one left a readable file, so the marker text must survive. A
            // second copy would overwrite the only trace of the user's broken file with good data.
            ASSERT_TRUE(save.run(*cfg));
            EXPECT_EQ(read_text(kept), "earlier");
        }
        struct stat st {};
        ASSERT_EQ(::stat(kept.c_str(), &st), 0);
        // The copy can contain an API key that was never parsed out, as in the first body, so it
        // must be private to its owner.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST_F(ConfigTest, StrayTempFileGoesAtTheNextSave) {
    auto cfg = load_config();
    const std::filesystem::path tmp = CONFIG_PATH().string() + ".tmp";
    const std::filesystem::path elsewhere = dir_.path() / "elsewhere.txt";
    // Two leftovers at the temporary path: a regular file with wider permissions, and a link to a
    // file outside the data directory.
    const std::function<void()> strays[] = {
        [&] {
            write_text(tmp, "left by a crash");
            std::filesystem::permissions(tmp, std::filesystem::perms(0644));
        },
        [&] {
            write_text(elsewhere, "not ours");
            std::filesystem::create_symlink(elsewhere, tmp);
        },
    };
    // The order matters little, but each save must clear the path: create_symlink fails if the
    // first stray is still there.
    for (const auto& make_stray : strays) {
        make_stray();
        ASSERT_TRUE(save_config(*cfg));
        // symlink_status looks at the entry itself, so a link left behind is noticed whatever it
        // points to.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp)));
        struct stat st {};
        // lstat does not follow links either. If the save had moved the link into place, stat
        // would describe its target and hide that.
        ASSERT_EQ(::lstat(CONFIG_PATH().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // Holds after the 0644 stray as well, so the old file's permissions must not carry over to
        // the configuration.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // Shows that the save did not write through the link into its target.
    EXPECT_EQ(read_text(elsewhere), "not ours");
}

TEST_F(ConfigTest, ResolveDownloadRoot) {
    auto cfg = load_config();
    // load_config has already made this directory, so it is removed to show that resolving the
    // path makes it again.
    std::filesystem::remove_all(MODELS_DIR());
    for (util::Json v : {util::Json(nullptr), util::Json("")}) {
        cfg->set("download_root", v);
        EXPECT_EQ(resolve_download_root(*cfg), MODELS_DIR());
        EXPECT_TRUE(std::filesystem::is_directory(MODELS_DIR()));
    }
    cfg->set("download_root", "/srv/models");
    EXPECT_EQ(resolve_download_root(*cfg), "/srv/models");
}

TEST_F(ConfigTest, SharedAcrossThreads) {
    auto cfg = load_config();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                cfg->set("last_update_check", static_cast<double>(i));
                (void)cfg->get_string("trigger");
                // One thread saves at i = 0, 50, 100 and 150 while the others keep writing, so
                // saving has to cope with changes made at the same time.
                if (i % 50 == 0 && t == 0) save_config(*cfg);
            }
        });
    }
    for (auto& th : threads) th.join();
    // Each thread ends by setting 199, so the result is the same whichever finishes last.
    EXPECT_EQ(cfg->get_number("last_update_check"), 199.0);
}

TEST(Constants, PathsAndLabels) {
    // Without the fixture this test needs its own scratch directory; no credential store is
    // involved.
    test::ScratchDataDir dir;
    EXPECT_EQ(DATA_DIR(), dir.path() / "Parlino");
    EXPECT_EQ(CONFIG_PATH().filename(), "config.json");
    EXPECT_EQ(LOG_PATH().filename(), "parlino.log");
    EXPECT_EQ(HISTORY_PATH().filename(), "history.jsonl");
    EXPECT_EQ(state_label(IDLE), "idle");
    EXPECT_EQ(state_label(TRANSCRIBING), "transcribing");
    // A state given as a plain string also comes out in lower case.
    EXPECT_EQ(state_label("PAUSED"), "paused");
    ::setenv("XDG_DATA_HOME", "", 1);
    // Must come after the environment change for DATA_DIR() to reflect it. An empty XDG_DATA_HOME
    // counts as unset, which gives the usual directory under the home directory.
    recompute_data_dir_for_testing();
    EXPECT_EQ(DATA_DIR(), home_dir() / ".local" / "share" / "Parlino");
}

TEST_F(ConfigTest, SavingOneKeyKeepsWhatAnotherProgramSaved) {
    auto runtime = load_config();   // the background runtime's copy
    auto window = load_config();    // the window's copy
    window->set("trigger", "f8");
    ASSERT_TRUE(save_config(*window));
    runtime->set("last_notified_version", "1.2.0");
    // The runtime's copy still holds the old trigger, so a full save from it would undo the
    // window's "f8". Naming the key writes that one value into the file as it now stands.
    ASSERT_TRUE(save_config_keys(*runtime, {"last_notified_version"}));
    auto now = load_config();
    EXPECT_EQ(now->get("trigger"), "f8");
    EXPECT_EQ(now->get("last_notified_version"), "1.2.0");

    test::write_text(CONFIG_PATH(), "broken");
    // With a broken file there is nothing to merge into, yet the save must succeed and the named
    // key must be there at the next load.
    ASSERT_TRUE(save_config_keys(*runtime, {"last_notified_version"}));
    EXPECT_EQ(load_config()->get("last_notified_version"), "1.2.0");
}
