#include "util/files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

using namespace loquanta::util;

namespace {
fs::path temp_dir() {
    std::string templ = (fs::temp_directory_path() / "loquanta-files-XXXXXX").string();
    return ::mkdtemp(templ.data());
}
}  // namespace

TEST(Files, AtomicWriteReplacesWholeFileAndKeepsMode) {
    const fs::path dir = temp_dir();
    const fs::path file = dir / "store.json";
    ASSERT_EQ(write_file_atomic(file, "first", 0600), "");
    ASSERT_EQ(write_file_atomic(file, "second"), "");
    EXPECT_EQ(*read_file(file).data, "second");
    EXPECT_FALSE(fs::exists(dir / "store.json.tmp"));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(write_file_atomic(dir / "missing" / "x", "y"), "");
    fs::remove_all(dir);
}

TEST(Files, ReadRefusesOversizedAndMissingFiles) {
    const fs::path dir = temp_dir();
    std::ofstream(dir / "big") << std::string(2000, 'x');
    const ReadResult big = read_file(dir / "big", 1000);
    EXPECT_FALSE(big.data);
    EXPECT_NE(big.error.find("too large"), std::string::npos);
    EXPECT_FALSE(read_file(dir / "none").data);
    EXPECT_EQ(append_file(dir / "log", "a"), "");
    EXPECT_EQ(append_file(dir / "log", "b"), "");
    EXPECT_EQ(*read_file(dir / "log").data, "ab");
    EXPECT_TRUE(make_dirs(dir / "x" / "y" / "z"));
    EXPECT_TRUE(fs::is_directory(dir / "x" / "y" / "z"));
    fs::remove_all(dir);
}
