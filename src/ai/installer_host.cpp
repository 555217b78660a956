/*
 * Supplies the installer host for platforms other than Windows: it can hold a file open, but it
 * reports each signature as unverified and each run as not started, so a caller that checks the
 * signature first goes no further.
 */
#include "ai/installer_host.hpp"

#ifndef _WIN32

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace loquanta::ai {

namespace {

// No code-signature check exists here, so no installer is ever run.
class NoInstallerHost : public InstallerHost {
public:
    std::shared_ptr<void> hold_against_writers(const std::filesystem::path& file, std::string& error) override {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error = std::strerror(errno);
            return nullptr;
        }
        // The descriptor sits on the heap so that a void pointer can carry it; the deleter closes
        // it and then frees the int.
        auto* held = new int(fd);
        return std::shared_ptr<void>(held, [](void* p) {
            ::close(*static_cast<int*>(p));
            delete static_cast<int*>(p);
        });
    }
    bool signature_verified(const std::filesystem::path&) override { return false; }
    InstallerRun run_and_wait(const std::filesystem::path&, const std::vector<std::string>&) override {
        return {false, -1, "installers are not run on this platform"};
    }
};

}  // namespace

std::shared_ptr<InstallerHost> make_installer_host() { return std::make_shared<NoInstallerHost>(); }

}  // namespace loquanta::ai

#endif
