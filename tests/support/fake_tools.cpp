/*
 * Replaces the process-wide PATH while the object lives and writes shell scripts into the folder
 * it puts first.
 */
#include "support/fake_tools.hpp"

#include <cstdlib>

namespace loquanta::test {

namespace fs = std::filesystem;

FakeTools::FakeTools() : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    fs::create_directories(bin());
    ::setenv("PATH", (bin().string() + ":/usr/bin:/bin").c_str(), 1);
}

FakeTools::~FakeTools() { ::setenv("PATH", old_path_.c_str(), 1); }

void FakeTools::add(const std::string& name, const std::string& body) const {
    const fs::path exe = bin() / name;
    write_text(exe, "#!/bin/sh\n" + body + "\n");
    fs::permissions(exe, fs::perms::owner_all);
}

void FakeTools::remove(const std::string& name) const {
    // With an error code passed in, a tool that is already gone raises no exception.
    std::error_code ec;
    fs::remove(bin() / name, ec);
}

}  // namespace loquanta::test
