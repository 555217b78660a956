#include "util/hash.hpp"

#include <fstream>

namespace loquanta::util {

std::string sha256_hex(std::string_view data) {
    Digest d(Digest::Kind::Sha256);
    d.update(data);
    return d.hex();
}

namespace {
bool feed_file(Digest& d, const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    char buf[1 << 16];
    while (in) {
        in.read(buf, sizeof buf);
        d.update(std::string_view(buf, static_cast<std::size_t>(in.gcount())));
    }
    return in.eof();
}
}  // namespace

std::optional<std::string> sha256_file(const std::filesystem::path& path) {
    Digest d(Digest::Kind::Sha256);
    if (!feed_file(d, path)) return std::nullopt;
    return d.hex();
}

std::optional<std::string> git_blob_sha1_file(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return std::nullopt;
    Digest d(Digest::Kind::Sha1);
    const std::string header = "blob " + std::to_string(size);
    d.update(std::string_view(header.c_str(), header.size() + 1));  // with its NUL
    if (!feed_file(d, path)) return std::nullopt;
    return d.hex();
}

}  // namespace loquanta::util
