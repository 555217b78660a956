/*
 * Implements Digest on OpenSSL's EVP interface: the constructor starts the digest, update adds
 * bytes and hex finishes it, after which the object takes no more data.
 */
#include "util/hash.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace loquanta::util {

struct Digest::State {
    EVP_MD_CTX* ctx = nullptr;
    // Also runs when the constructor throws, because state_ is already built by then; freeing a
    // null context is allowed.
    ~State() { EVP_MD_CTX_free(ctx); }
};

Digest::Digest(Kind kind) : state_(std::make_unique<State>()) {
    state_->ctx = EVP_MD_CTX_new();
    if (state_->ctx == nullptr ||
        EVP_DigestInit_ex(state_->ctx, kind == Kind::Sha1 ? EVP_sha1() : EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("cannot initialise a message digest");
}

// Defaulted here and not in the header, because unique_ptr needs the complete State to delete it.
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
        // The high four bits go first: byte 0xA7 becomes "a7".
        out.push_back(digits[md[i] >> 4]);
        out.push_back(digits[md[i] & 15]);
    }
    return out;
}

}  // namespace loquanta::util
