#include "asr/file_map.hpp"

#include "asr/error.hpp"
#include "util/win32_text.hpp"

#include <windows.h>

#include <algorithm>

namespace loquanta::asr {

FileMap map_file_read_only(const std::filesystem::path& path, const std::string& source) {
    auto fail = [&](const std::string& what) { return Error(source + ": " + what + ": " + util::last_error_text()); };
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) throw fail("cannot open");
    FileMap map;
    LARGE_INTEGER size{};
    const bool regular = ::GetFileType(file) == FILE_TYPE_DISK;
    if (!regular || !::GetFileSizeEx(file, &size)) {
        ::CloseHandle(file);
        if (!regular) throw Error(source + ": not a regular file");
        throw fail("cannot read");
    }
    map.size = static_cast<std::uint64_t>(size.QuadPart);
    if (map.size == 0) {
        ::CloseHandle(file);
        return map;
    }
    // The view keeps the mapping and the file open; the handles can go.
    const HANDLE mapping = ::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    ::CloseHandle(file);
    if (mapping == nullptr) throw fail("cannot map");
    void* p = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    ::CloseHandle(mapping);
    if (p == nullptr) throw fail("cannot map");
    map.data = static_cast<const std::uint8_t*>(p);
    return map;
}

void unmap_file(const FileMap& map) noexcept {
    if (map.data) ::UnmapViewOfFile(map.data);
}

// Unlocking pages that were never locked takes them out of the working set:
// the system may reuse them, and reads them back from the file when touched.
void drop_file_pages(const FileMap& map, std::uint64_t from, std::uint64_t to) noexcept {
    if (!map.data) return;
    SYSTEM_INFO info{};
    ::GetSystemInfo(&info);
    const std::uint64_t page = info.dwPageSize;
    from = from / page * page;
    to = std::min(map.size, (to + page - 1) / page * page);
    if (to > from) ::VirtualUnlock(const_cast<std::uint8_t*>(map.data) + from, static_cast<SIZE_T>(to - from));
}

}  // namespace loquanta::asr
