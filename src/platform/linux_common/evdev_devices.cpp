/*
 * Finds the event device nodes under dev/input, opens those that report keys or buttons, and reads
 * which keys a device has down. A caller lists the nodes, passes each one to open_key_device and
 * owns the descriptor it gets back, which pressed_keys can then query. Failures come back as
 * values: an error text, a descriptor of -1 or an empty optional.
 */
#include "platform/linux_common/evdev_devices.hpp"

#include "util/files.hpp"
#include "util/text.hpp"

#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace loquanta::platform::linux_common {

namespace {

constexpr int bits_per_long = static_cast<int>(sizeof(unsigned long) * 8);

// With 64-bit words, bit 272 (BTN_LEFT) is bit 16 of word 4, since 272 / 64 = 4 and 272 % 64 = 16.
bool test_bit(const unsigned long* bits, int bit) {
    return ((bits[bit / bits_per_long] >> (bit % bits_per_long)) & 1UL) != 0;
}

// The event types from sysfs: a hexadecimal bit mask ("120013"); with more
// than one word, the last holds the lowest bits.
std::optional<unsigned long> sysfs_event_types(const InputEnvironment& env, const std::filesystem::path& node) {
    const auto path = env.under_root("/sys/class/input") / node.filename() / "device" / "capabilities" / "ev";
    const auto read = util::read_file(path, 4096);
    if (!read.data) return std::nullopt;
    const auto words = util::split_whitespace(*read.data);
    if (words.empty()) return std::nullopt;
    try {
        std::size_t used = 0;
        // Only the last word is needed, as EV_KEY is bit 1: "120013" ends in binary 0011, so that
        // device has keys.
        const unsigned long value = std::stoul(words.back(), &used, 16);
        if (used != words.back().size()) return std::nullopt;
        return value;
    } catch (...) {
        return std::nullopt;
    }
}

bool has_key_events(const InputEnvironment& env, const std::filesystem::path& node, int fd) {
    // The size rounds up so that bit EV_MAX itself fits: (31 + 64) / 64 gives one 64-bit word.
    unsigned long types[(EV_MAX + bits_per_long) / bits_per_long] = {};
    if (::ioctl(fd, EVIOCGBIT(0, sizeof(types)), types) >= 0) return test_bit(types, EV_KEY);
    const auto from_sysfs = sysfs_event_types(env, node);
    return from_sysfs && ((*from_sysfs >> EV_KEY) & 1UL) != 0;
}

}  // namespace

bool is_event_node_name(const std::string& name) { return util::starts_with(name, "event"); }

NodeListing list_event_nodes(const InputEnvironment& env) {
    NodeListing listing;
    std::error_code ec;
    std::filesystem::directory_iterator it(env.under_root("/dev/input"), ec);
    if (ec) {
        listing.error = ec.message();
        return listing;
    }
    for (const auto& entry : it) {
        if (is_event_node_name(entry.path().filename().string())) listing.nodes.push_back(entry.path());
    }
    // Paths sort as text, so event10 comes before event2.
    std::sort(listing.nodes.begin(), listing.nodes.end());
    return listing;
}

OpenedNode open_key_device(const InputEnvironment& env, const std::filesystem::path& node) {
    OpenedNode opened;
    // The listener reads until EAGAIN, so a blocking descriptor would hang its thread.
    const int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        opened.error = std::strerror(errno);
        return opened;
    }
    if (!has_key_events(env, node, fd)) {
        ::close(fd);
        return opened;
    }
    opened.fd = fd;
    return opened;
}

std::optional<std::vector<int>> pressed_keys(int fd) {
    unsigned long keys[(KEY_MAX + bits_per_long) / bits_per_long] = {};
    if (::ioctl(fd, EVIOCGKEY(sizeof(keys)), keys) < 0) return std::nullopt;
    std::vector<int> down;
    for (int code = 0; code <= KEY_MAX; ++code) {
        if (test_bit(keys, code)) down.push_back(code);
    }
    return down;
}

}  // namespace loquanta::platform::linux_common
