#include "personal/history.hpp"

#include "core/constants.hpp"
#include "core/logging.hpp"
#include "personal/foreground.hpp"
#include "personal/json_store.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/time_stamp.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace loquanta::personal {

namespace fs = std::filesystem;

namespace {

// Generous: the cap keeps the file at a few thousand lines, but a line may hold a long dictation.
constexpr std::uintmax_t kMaxFileBytes = 512u << 20;

const core::Logger& log() {
    static const core::Logger logger = core::get_logger("parlino.history");
    return logger;
}

// One mutex for the whole process: it also guards the id counter below.
std::mutex& history_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::string g_last_base_id;
int g_id_counter = 0;

std::string one_line(const Json& record) {
    util::DumpOptions options;
    options.ensure_ascii = false;
    return util::dump_json(record, options);
}

// The lines of the file, each without its line feed; a final piece without one counts too.
std::vector<std::string_view> split_lines(std::string_view data) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < data.size()) {
        const std::size_t nl = data.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(data.substr(start));
            break;
        }
        lines.push_back(data.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

std::string read_all(const fs::path& path) {
    util::ReadResult read = util::read_file(path, kMaxFileBytes);
    if (!read.data) throw std::runtime_error("cannot read " + path.string() + ": " + read.error);
    return std::move(*read.data);
}

// True when the file exists, is not empty and its last byte is not a line feed
// (a line cut short by a crash or a hand edit).
bool ends_without_newline(const fs::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in || in.tellg() <= 0) return false;
    in.seekg(-1, std::ios::end);
    char last = '\n';
    return in.get(last) && last != '\n';
}

// Records without a usable id (missing, null, "", 0, false) are not listed.
bool has_id(const Json& record) {
    const Json* id = util::find_member(record, "id");
    return id != nullptr && json_truthy(*id);
}

// Both locks of a read-modify-write: this process's threads, then the other programs.
class HistoryLock {
public:
    explicit HistoryLock(const fs::path& lock_path) : guard_(history_mutex()), file_lock_(lock_path) {
        if (!file_lock_.locked()) log().debug("history: could not lock %s", lock_path.string());
    }

private:
    std::lock_guard<std::mutex> guard_;
    util::FileLock file_lock_;
};

}  // namespace

std::string _make_record_id(std::int64_t epoch_ms) {
    const std::string base = util::local_stamp(epoch_ms);
    if (g_last_base_id == base) {
        ++g_id_counter;
        return base + "-" + std::to_string(g_id_counter);
    }
    g_last_base_id = base;
    g_id_counter = 0;
    return base;
}

HistoryStore::HistoryStore(fs::path path) : path_(std::move(path)) {}

HistoryStore::HistoryStore() : path_(core::HISTORY_PATH()) {}

fs::path HistoryStore::lock_path() const {
    fs::path p = path_;
    p += ".lock";
    return p;
}

std::optional<std::string> HistoryStore::append(std::string_view original, std::string_view mode,
                                                std::optional<std::string> source_app) {
    try {
        const std::string text = util::strip(original);
        if (text.empty()) return std::nullopt;
        if (path_.has_parent_path()) util::make_dirs(path_.parent_path());
        if (!source_app) source_app = detect_source_app();

        HistoryLock lock(lock_path());
        using namespace std::chrono;
        const auto now = system_clock::now();
        const std::int64_t epoch_ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
        const std::string id = _make_record_id(epoch_ms);

        Json record = Json::object();
        record["id"] = id;
        record["ts"] = duration<double>(now.time_since_epoch()).count();
        record["mode"] = mode.empty() ? std::string("dictation") : std::string(mode);
        record["original"] = text;
        record["edited"] = nullptr;
        record["source_app"] = source_app ? Json(*source_app) : Json(nullptr);

        // Never glue a record onto a line that was cut short: that would lose both.
        std::string line = ends_without_newline(path_) ? "\n" : "";
        line += one_line(record);
        line += '\n';
        const std::string error = util::append_file(path_, line, 0600);
        if (!error.empty()) throw std::runtime_error(error);
        enforce_cap();
        return id;
    } catch (...) {
        log().debug("history.append failed: %s", core::Logger::describe_exception(std::current_exception()));
        return std::nullopt;
    }
}

void HistoryStore::enforce_cap() const {
    try {
        const std::string data = read_all(path_);
        const std::vector<std::string_view> lines = split_lines(data);
        if (lines.size() <= HISTORY_MAX_LINES) return;
        std::string kept;
        for (std::size_t i = lines.size() - HISTORY_KEEP_LINES; i < lines.size(); ++i) {
            kept.append(lines[i]);
            kept.push_back('\n');
        }
        const std::string error = util::write_file_atomic(path_, kept, 0600);
        if (!error.empty()) throw std::runtime_error(error);
    } catch (...) {
        log().debug("history cap enforcement failed: %s", core::Logger::describe_exception(std::current_exception()));
    }
}

std::vector<Json> HistoryStore::load(std::optional<std::int64_t> limit) const {
    try {
        std::error_code ec;
        if (!fs::exists(path_, ec)) return {};
        std::string data;
        {
            HistoryLock lock(lock_path());
            data = read_all(path_);
        }
        std::vector<Json> records;
        for (std::string_view line : split_lines(data)) {
            if (util::is_blank(line)) continue;
            util::JsonParseResult parsed = util::parse_json(util::strip(line));
            if (!parsed.value || !parsed.value->is_object() || !has_id(*parsed.value)) continue;
            records.push_back(std::move(*parsed.value));
        }
        std::reverse(records.begin(), records.end());
        if (limit && *limit >= 0 && records.size() > static_cast<std::size_t>(*limit)) {
            records.resize(static_cast<std::size_t>(*limit));
        }
        return records;
    } catch (...) {
        log().debug("history.load failed: %s", core::Logger::describe_exception(std::current_exception()));
        return {};
    }
}

bool HistoryStore::update_edit(std::string_view rec_id, const std::optional<std::string>& edited) {
    try {
        std::error_code ec;
        if (rec_id.empty() || !fs::exists(path_, ec)) return false;
        HistoryLock lock(lock_path());
        const std::string data = read_all(path_);
        std::string out;
        bool matched = false;
        for (std::string_view line : split_lines(data)) {
            const std::string trimmed = util::strip(line);
            if (trimmed.empty()) continue;
            util::JsonParseResult parsed = util::parse_json(trimmed);
            const Json* id = parsed.value ? util::find_member(*parsed.value, "id") : nullptr;
            if (id && id->is_string() && id->get_ref<const std::string&>() == rec_id) {
                (*parsed.value)["edited"] = edited ? Json(*edited) : Json(nullptr);
                out += one_line(*parsed.value);
                matched = true;
            } else {
                out += trimmed;  // corrupt lines survive an edit
            }
            out += '\n';
        }
        if (!matched) return false;
        const std::string error = util::write_file_atomic(path_, out, 0600);
        if (!error.empty()) throw std::runtime_error(error);
        return true;
    } catch (...) {
        log().debug("history.update_edit failed: %s", core::Logger::describe_exception(std::current_exception()));
        return false;
    }
}

bool HistoryStore::clear() {
    try {
        HistoryLock lock(lock_path());
        fs::path tmp = path_;
        tmp += ".tmp";
        std::error_code ec;
        fs::remove(tmp, ec);  // a stray temporary file; its removal is a courtesy
        fs::remove(path_, ec);
        if (fs::exists(path_, ec) || (ec && ec != std::errc::no_such_file_or_directory)) {
            log().debug("history.clear failed: %s is still there", path_.string());
            return false;
        }
        return true;
    } catch (...) {
        log().debug("history.clear failed: %s", core::Logger::describe_exception(std::current_exception()));
        return false;
    }
}

}  // namespace loquanta::personal
