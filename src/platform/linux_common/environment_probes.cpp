#include "platform/linux_common/environment_probes.hpp"

#include "platform/linux_common/evdev_devices.hpp"
#include "platform/linux_common/evdev_library.hpp"
#include "util/files.hpp"
#include "util/process.hpp"
#include "util/pyformat.hpp"
#include "util/text.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>

namespace loquanta::platform::linux_common {

namespace {

namespace fs = std::filesystem;

struct PasswdEntry {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

struct GroupEntry {
    std::string name;
    gid_t gid = 0;
    std::vector<std::string> members;
};

PasswdEntry to_entry(const passwd& pw) { return {pw.pw_name ? pw.pw_name : "", pw.pw_uid, pw.pw_gid}; }

GroupEntry to_entry(const group& gr) {
    GroupEntry entry{gr.gr_name ? gr.gr_name : "", gr.gr_gid, {}};
    for (char** member = gr.gr_mem; member != nullptr && *member != nullptr; ++member) {
        entry.members.emplace_back(*member);
    }
    return entry;
}

// The account databases: the system's (with its name services) at the real
// root, the etc/passwd and etc/group files below any other root.
class Accounts {
public:
    explicit Accounts(const InputEnvironment& env) : env_(env) {}

    std::optional<PasswdEntry> user_by_uid(uid_t uid) const {
        if (env_.is_system_root()) {
            passwd pw{}, *found = nullptr;
            std::vector<char> buf(16384);
            if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
            return to_entry(pw);
        }
        for (const auto& entry : _passwd_file()) {
            if (entry.uid == uid) return entry;
        }
        return std::nullopt;
    }

    std::optional<PasswdEntry> user_by_name(const std::string& name) const {
        if (env_.is_system_root()) {
            passwd pw{}, *found = nullptr;
            std::vector<char> buf(16384);
            if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
                return std::nullopt;
            }
            return to_entry(pw);
        }
        for (const auto& entry : _passwd_file()) {
            if (entry.name == name) return entry;
        }
        return std::nullopt;
    }

    std::vector<GroupEntry> groups() const {
        std::vector<GroupEntry> all;
        if (env_.is_system_root()) {
            // The group enumeration is one per process.
            static std::mutex enumeration;
            std::lock_guard lock(enumeration);
            ::setgrent();
            group gr{}, *found = nullptr;
            std::vector<char> buf(65536);
            while (::getgrent_r(&gr, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
                all.push_back(to_entry(gr));
            }
            ::endgrent();
            return all;
        }
        FILE* file = std::fopen(env_.under_root("/etc/group").c_str(), "re");
        if (file == nullptr) return all;
        group gr{}, *found = nullptr;
        std::vector<char> buf(65536);
        while (::fgetgrent_r(file, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
            all.push_back(to_entry(gr));
        }
        std::fclose(file);
        return all;
    }

private:
    std::vector<PasswdEntry> _passwd_file() const {
        std::vector<PasswdEntry> all;
        FILE* file = std::fopen(env_.under_root("/etc/passwd").c_str(), "re");
        if (file == nullptr) return all;
        passwd pw{}, *found = nullptr;
        std::vector<char> buf(16384);
        while (::fgetpwent_r(file, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
            all.push_back(to_entry(pw));
        }
        std::fclose(file);
        return all;
    }

    const InputEnvironment& env_;
};

bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

std::string current_user_name(const InputEnvironment& env) {
    if (auto entry = Accounts(env).user_by_uid(::getuid()); entry && !entry->name.empty()) return entry->name;
    for (const char* name : {"USER", "LOGNAME"}) {
        const std::string value = env_or_empty(name);
        if (!value.empty()) return value;
    }
    return "?";
}

std::vector<std::string> user_groups(const InputEnvironment& env) {
    const Accounts accounts(env);
    const std::string user = current_user_name(env);
    std::set<std::string> names;
    const auto groups = accounts.groups();
    for (const auto& group : groups) {
        if (std::find(group.members.begin(), group.members.end(), user) != group.members.end()) {
            names.insert(group.name);
        }
    }
    if (auto entry = accounts.user_by_name(user)) {
        for (const auto& group : groups) {
            if (group.gid == entry->gid) {
                names.insert(group.name);
                break;
            }
        }
    }
    return {names.begin(), names.end()};
}

bool in_input_group(const InputEnvironment& env) {
    const auto groups = user_groups(env);
    return std::find(groups.begin(), groups.end(), "input") != groups.end();
}

bool input_devices_readable(const InputEnvironment& env) {
    const auto listing = list_event_nodes(env);
    return std::any_of(listing.nodes.begin(), listing.nodes.end(),
                       [](const fs::path& node) { return ::access(node.c_str(), R_OK) == 0; });
}

bool uinput_accessible(const InputEnvironment& env) {
    const fs::path node = env.under_root("/dev/uinput");
    return path_exists(node) && ::access(node.c_str(), W_OK) == 0;
}

bool ydotoold_running(const InputEnvironment& env) {
    const std::string socket = env_or_empty("YDOTOOL_SOCKET");
    if (!socket.empty() && path_exists(socket)) return true;
    if (path_exists(env.under_root(util::pyformat("/run/user/%d/.ydotool_socket", ::getuid())))) return true;
    if (path_exists(env.under_root("/tmp/.ydotool_socket"))) return true;
    std::error_code ec;
    fs::directory_iterator it(env.under_root("/proc"), ec);
    if (ec) return false;
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        const auto comm = util::read_file(entry.path() / "comm", 4096);
        if (comm.data && util::strip(*comm.data) == "ydotoold") return true;
    }
    return false;
}

bool tool_present(const std::string& name) { return util::find_executable(name).has_value(); }

util::Json base_diagnostics(const InputEnvironment& env) {
    const std::string session = env_or_empty("XDG_SESSION_TYPE");
    const bool readable = input_devices_readable(env);
    const auto groups = user_groups(env);
    util::Json map = util::Json::object();
    map["session"] = session.empty() ? std::string("unknown") : session;
    map["evdev_installed"] = evdev_available(env.evdev_library);
    map["input_readable"] = readable;
    map["in_input_group"] = std::find(groups.begin(), groups.end(), "input") != groups.end();
    map["user_groups"] = groups;
    map["uinput_accessible"] = uinput_accessible(env);
    map["ydotoold_running"] = ydotoold_running(env);
    const auto hint = readable ? std::nullopt : input_access_hint(env);
    map["input_hint"] = hint ? util::Json(*hint) : util::Json(nullptr);
    return map;
}

std::optional<std::string> input_access_hint(const InputEnvironment& env) {
    if (input_devices_readable(env)) return std::nullopt;
    return util::pyformat(
        "Cannot read /dev/input. Add your user to the 'input' group (sudo usermod -aG input %s) and re-login, "
        "or add a udev rule.",
        current_user_name(env));
}

std::string executable_name_of(long pid) {
    if (pid <= 0) return {};
    const std::filesystem::path proc = std::filesystem::path("/proc") / std::to_string(pid);
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(proc / "exe", ec);
    if (!ec && !target.filename().empty()) return target.filename().string();
    std::ifstream comm(proc / "comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

}  // namespace loquanta::platform::linux_common
