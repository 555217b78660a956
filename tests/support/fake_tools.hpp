#pragma once
// Fake command-line tools for a test: a scratch folder put first on PATH
// (followed only by the system's /usr/bin and /bin), so the code under test
// finds our scripts instead of any real tool. PATH is restored afterwards.

#include "support/scratch_dir.hpp"

#include <filesystem>
#include <string>

namespace loquanta::test {

class FakeTools {
public:
    FakeTools();
    ~FakeTools();
    FakeTools(const FakeTools&) = delete;
    FakeTools& operator=(const FakeTools&) = delete;

    std::filesystem::path bin() const { return dir_.path() / "bin"; }
    // A scratch folder of the test's own beside the tools.
    const std::filesystem::path& dir() const { return dir_.path(); }

    // Writes an executable shell script `name` with `body` (after "#!/bin/sh").
    void add(const std::string& name, const std::string& body) const;
    void remove(const std::string& name) const;

private:
    ScratchDir dir_;
    std::string old_path_;
};

}  // namespace loquanta::test
