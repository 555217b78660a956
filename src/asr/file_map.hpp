#pragma once
// A whole file mapped read-only into memory (mmap, MapViewOfFile), for
// checkpoints whose tensors are used in place.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace loquanta::asr {

struct FileMap {
    const std::uint8_t* data = nullptr;
    std::uint64_t size = 0;
};

// Maps a regular file; throws Error naming the file and the reason.
FileMap map_file_read_only(const std::filesystem::path& path, const std::string& source);
void unmap_file(const FileMap& map) noexcept;
// Gives the pages of [from, to) back to the system; touched again, they are
// read back from the file. Offsets are rounded out to whole pages.
void drop_file_pages(const FileMap& map, std::uint64_t from, std::uint64_t to) noexcept;

}  // namespace loquanta::asr
