/*
 * Gives a test its own directory under the system temporary path and small helpers to write and
 * read files byte for byte. The derived class redirects XDG_DATA_HOME there and restores it before
 * the base class deletes the directory.
 */
#include "support/scratch_dir.hpp"

#include "core/constants.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace loquanta::test {

ScratchDir::ScratchDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "loquanta-test-XXXXXX").string();
    // mkdtemp fills in the XXXXXX inside templ itself, so afterwards templ holds the real name.
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

ScratchDataDir::ScratchDataDir() {
    if (const char* v = std::getenv("XDG_DATA_HOME")) {
        had_xdg_ = true;
        old_xdg_ = v;
    }
    ::setenv("XDG_DATA_HOME", path().c_str(), 1);
    // Must follow the setenv, which it is meant to pick up.
    core::recompute_data_dir_for_testing();
}

ScratchDataDir::~ScratchDataDir() {
    if (had_xdg_) ::setenv("XDG_DATA_HOME", old_xdg_.c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
    core::recompute_data_dir_for_testing();
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace loquanta::test
