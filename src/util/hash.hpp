#pragma once
// Message digests through OpenSSL: SHA-256 for downloads and installers, and
// the git blob SHA-1 that the model hub announces for small files.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace loquanta::util {

class Digest {
public:
    enum class Kind { Sha1, Sha256 };
    explicit Digest(Kind kind);
    ~Digest();
    Digest(Digest&&) noexcept;
    Digest& operator=(Digest&&) noexcept;
    void update(std::string_view data);
    std::string hex();  // lower-case; finishes the digest

private:
    struct State;
    std::unique_ptr<State> state_;
};

std::string sha256_hex(std::string_view data);
// Digest of a whole file, or nullopt when it cannot be read.
std::optional<std::string> sha256_file(const std::filesystem::path& path);
// git's object id of a file: SHA-1 of "blob <size>\0" followed by the content.
std::optional<std::string> git_blob_sha1_file(const std::filesystem::path& path);

}  // namespace loquanta::util
