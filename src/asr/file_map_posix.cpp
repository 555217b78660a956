#include "asr/file_map.hpp"

#include "asr/error.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace loquanta::asr {

namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

FileMap map_file_read_only(const std::filesystem::path& path, const std::string& source) {
    auto fail = [&](const std::string& what) { return Error(source + ": " + what); };
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw fail(std::string("cannot open: ") + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw fail(std::string("cannot read: ") + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw fail("not a regular file");
    FileMap map;
    map.size = static_cast<std::uint64_t>(st.st_size);
    if (map.size == 0) return map;
    void* p = ::mmap(nullptr, map.size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (p == MAP_FAILED) throw fail(std::string("cannot map: ") + std::strerror(errno));
    map.data = static_cast<const std::uint8_t*>(p);
    return map;
}

void unmap_file(const FileMap& map) noexcept {
    if (map.data) ::munmap(const_cast<std::uint8_t*>(map.data), map.size);
}

void drop_file_pages(const FileMap& map, std::uint64_t from, std::uint64_t to) noexcept {
    if (!map.data) return;
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    from = from / page * page;
    to = std::min(map.size, (to + page - 1) / page * page);
    // Only drops pages of a read-only file mapping: touched again, they are read back.
    if (to > from) ::madvise(const_cast<std::uint8_t*>(map.data) + from, to - from, MADV_DONTNEED);
}

}  // namespace loquanta::asr
