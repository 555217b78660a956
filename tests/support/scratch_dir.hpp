#pragma once
// A fresh temporary directory per test, removed afterwards; ScratchDataDir
// also points the application's data directory (XDG_DATA_HOME) into it.

#include <filesystem>
#include <string>

namespace loquanta::test {

class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class ScratchDataDir : public ScratchDir {
public:
    ScratchDataDir();
    ~ScratchDataDir();
    std::filesystem::path data_dir() const { return path() / "Parlino"; }

private:
    std::string old_xdg_;
    bool had_xdg_ = false;
};

void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);

}  // namespace loquanta::test
