#include "util/hash.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using namespace loquanta::util;

TEST(Hash, KnownDigests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    std::string templ = (std::filesystem::temp_directory_path() / "loquanta-hash-XXXXXX").string();
    const std::filesystem::path dir = ::mkdtemp(templ.data());
    std::ofstream(dir / "f") << "hello\n";
    EXPECT_EQ(sha256_file(dir / "f"), "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03");
    // `git hash-object` of the same content
    EXPECT_EQ(git_blob_sha1_file(dir / "f"), "ce013625030ba8dba906f756967f9e9ca394464a");
    EXPECT_FALSE(sha256_file(dir / "missing"));
    std::filesystem::remove_all(dir);
}
