#pragma once
// The transcript history ("history.jsonl"): one JSON object per line, oldest
// first, each {"id", "ts", "mode", "original", "edited", "source_app"}. The
// history view lists and edits the records; an edit is what learning uses.
//
// Every operation is best-effort and never throws: failures come back as null
// or false and a debug line on "parlino.history". Appends and rewrites are
// serialised by a process-wide mutex and by an advisory lock on
// "history.jsonl.lock", so the window and the background runtime can share the
// file without a rewrite (the cap trim, an edit) dropping the other's append.

#include "util/json.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loquanta::personal {

using util::Json;

inline constexpr std::size_t HISTORY_MAX_LINES = 5000;   // beyond this the file is trimmed ...
inline constexpr std::size_t HISTORY_KEEP_LINES = 4000;  // ... to its newest lines

class HistoryStore {
public:
    explicit HistoryStore(std::filesystem::path path);
    HistoryStore();  // the data directory's "history.jsonl"

    // Appends the trimmed text; returns the new record's id, or null when the
    // text is blank or nothing was written. A null `source_app` is detected
    // from the foreground window (null where that is not possible). An empty
    // mode is recorded as "dictation".
    std::optional<std::string> append(std::string_view original, std::string_view mode = "dictation",
                                      std::optional<std::string> source_app = std::nullopt);

    // Up to `limit` valid records, newest first; null or a negative limit means all.
    std::vector<Json> load(std::optional<std::int64_t> limit = 500) const;

    // Sets "edited" (null resets it) on every record with this id; true when one changed.
    bool update_edit(std::string_view rec_id, const std::optional<std::string>& edited);

    // Deletes the file; false when it could not be deleted.
    bool clear();

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path lock_path() const;
    void enforce_cap() const;

    std::filesystem::path path_;
};

// The id for an append at `epoch_ms` milliseconds since the epoch (local time,
// "YYYYMMDD-HHMMSS-mmm", then "-1", "-2" ... within one millisecond). Exposed
// for tests; call only with the store's mutex held, as append does.
std::string _make_record_id(std::int64_t epoch_ms);

}  // namespace loquanta::personal
