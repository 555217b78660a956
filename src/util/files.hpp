#pragma once
// File helpers: whole-file reads with a size cap, atomic replacement through a
// temporary sibling, and an advisory lock shared between our processes.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace loquanta::util {

namespace fs = std::filesystem;

struct ReadResult {
    std::optional<std::string> data;  // empty on failure
    std::string error;                // strerror-style description
};

// Reads the whole file; files larger than `max_bytes` are refused.
ReadResult read_file(const fs::path& path, std::uintmax_t max_bytes = 64u << 20);

// Writes `data` to path + ".tmp", flushes it to disk and renames it over
// `path`, so a crash leaves either the old or the new file, never a torn one.
// `mode` applies to a newly created file. Returns an empty string or the error.
std::string write_file_atomic(const fs::path& path, std::string_view data, unsigned mode = 0644);

// Appends `data` to the file, creating it with `mode`.
std::string append_file(const fs::path& path, std::string_view data, unsigned mode = 0644);

// std::fopen for a path in the system's own encoding (wide on Windows).
std::FILE* open_stdio_file(const fs::path& path, const char* mode);
// Flushes a stdio file and its data to the disk; false (errno set) on failure.
bool sync_stdio_file(std::FILE* file);

// Creates a new folder "<parent>/<prefix>" plus six random characters that
// only this user may use (mkdtemp; on Windows the user's own temporary
// folder keeps others out). Empty on failure, with the reason in `error`.
fs::path make_private_dir(const fs::path& parent, std::string_view prefix, std::string* error = nullptr);
// True for a real folder (not a link) that this user owns.
bool is_own_real_dir(const fs::path& path);

// Creates a directory (and parents) with `mode` for every level it creates.
bool make_dirs(const fs::path& path, unsigned mode = 0700);

// Exclusive advisory lock (flock) on a lock file; released on destruction.
// Serialises read-modify-write of files shared by several of our processes.
class FileLock {
public:
    explicit FileLock(const fs::path& lock_path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool locked() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace loquanta::util
