/*
 * Implements Digest on the hashing built into Windows. The constructor fetches the shared provider
 * for its kind and creates a hash object of its own, update feeds that object and hex finishes it,
 * so each Digest yields one result.
 */
#include "util/hash.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <stdexcept>
#include <vector>

namespace loquanta::util {

// Windows' own CNG (BCrypt) digests: one algorithm provider per kind, opened
// once and shared by every digest object.
namespace {

BCRYPT_ALG_HANDLE provider(Digest::Kind kind) {
    static BCRYPT_ALG_HANDLE sha1 = nullptr;
    static BCRYPT_ALG_HANDLE sha256 = nullptr;
    // Initialising a static runs the lambda once, even when several threads arrive together. A
    // handle that is still null afterwards makes the constructor throw.
    static const bool opened = [] {
        const bool ok1 = BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&sha1, BCRYPT_SHA1_ALGORITHM, nullptr, 0));
        const bool ok2 = BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&sha256, BCRYPT_SHA256_ALGORITHM, nullptr, 0));
        return ok1 && ok2;
    }();
    (void)opened;
    return kind == Digest::Kind::Sha1 ? sha1 : sha256;
}

}  // namespace

struct Digest::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
    // Digest size in bytes as reported by the provider, 20 for SHA-1 and 32 for SHA-256; hex sizes
    // its buffer by it.
    ULONG length = 0;
    ~State() { if (hash != nullptr) ::BCryptDestroyHash(hash); }
};

Digest::Digest(Kind kind) : state_(std::make_unique<State>()) {
    const BCRYPT_ALG_HANDLE alg = provider(kind);
    ULONG got = 0;
    // The null buffer with size 0 leaves the memory for the hash object to CNG, and the null key
    // asks for a plain hash, not a keyed one.
    if (alg == nullptr || !BCRYPT_SUCCESS(::BCryptCreateHash(alg, &state_->hash, nullptr, 0, nullptr, 0, 0)) ||
        !BCRYPT_SUCCESS(::BCryptGetProperty(alg, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&state_->length),
                                            sizeof state_->length, &got, 0)))
        throw std::runtime_error("cannot initialise a message digest");
}

// Defaulted only here, where State is complete and unique_ptr can delete it.
Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::update(std::string_view data) {
    while (!data.empty()) {
        // The length parameter is 32 bits wide, so longer data is hashed in pieces of up to 1 GiB;
        // the split does not change the digest.
        const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(data.size(), 1u << 30));
        ::BCryptHashData(state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), chunk, 0);
        data.remove_prefix(chunk);
    }
}

std::string Digest::hex() {
    std::vector<unsigned char> md(state_->length);
    ::BCryptFinishHash(state_->hash, md.data(), state_->length, 0);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char b : md) {
        // High four bits first, so 0x0F gives "0f" and the text is always twice as long as the
        // digest.
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

}  // namespace loquanta::util
