#include "util/hash.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <stdexcept>

namespace loquanta::util {

struct Digest::State {
    EVP_MD_CTX* ctx = nullptr;
    ~State() { EVP_MD_CTX_free(ctx); }
};

Digest::Digest(Kind kind) : state_(std::make_unique<State>()) {
    state_->ctx = EVP_MD_CTX_new();
    if (state_->ctx == nullptr ||
        EVP_DigestInit_ex(state_->ctx, kind == Kind::Sha1 ? EVP_sha1() : EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("cannot initialise a message digest");
}

Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::update(std::string_view data) { EVP_DigestUpdate(state_->ctx, data.data(), data.size()); }

std::string Digest::hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(state_->ctx, md, &len);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(digits[md[i] >> 4]);
        out.push_back(digits[md[i] & 15]);
    }
    return out;
}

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
