/*
 * Builds a fake device tree in a scratch folder and plays input events through named pipes.
 * FakeInputTree writes the capability file, makes the pipe and hands out a FakeInputDevice that
 * holds it open, while env() tells the listener which root to use. The feed functions write events
 * and then wait on the listener's event counter, so that a test goes on only after the input was
 * read or the wait gave up.
 */
#include "fake_input_tree.hpp"

#include <fcntl.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace loquanta::test {

namespace fs = std::filesystem;

FakeInputDevice::FakeInputDevice(fs::path node) : node_(std::move(node)) {
    // Read-write never blocks on a named pipe and keeps it open for writing
    // whether or not the listener has it open yet.
    fd_ = ::open(node_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open " + node_.string() + ": " + std::strerror(errno));
}

FakeInputDevice::~FakeInputDevice() { unplug(); }

// Resetting fd_ lets the destructor follow an explicit unplug() without closing twice, and makes
// later writes throw.
void FakeInputDevice::unplug() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void FakeInputDevice::write_bytes(std::string_view bytes) {
    if (fd_ < 0) throw std::runtime_error("device unplugged");
    // A write may take only part of the data, so the written part is cut off and the rest tried
    // again. As this descriptor is also a reading end, a missing listener causes no broken pipe;
    // the write blocks once the pipe is full.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("write failed: ") + std::strerror(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string record_bytes(const InputRecord& record) {
    // Clearing the struct leaves the timestamp at zero, so each record carries the same time.
    struct input_event ev {};
    ev.type = static_cast<__u16>(record.type);
    ev.code = static_cast<__u16>(record.code);
    ev.value = record.value;
    return std::string(reinterpret_cast<const char*>(&ev), sizeof(ev));
}

void FakeInputDevice::write_records(const std::vector<InputRecord>& records) {
    std::string bytes;
    for (const auto& record : records) bytes += record_bytes(record);
    // One joined write keeps the records together: Linux pipes take up to 4096 bytes atomically,
    // which is 170 records of 24 bytes on a 64-bit system.
    write_bytes(bytes);
}

// By the kernel's convention the value is 1 for a press, 0 for a release and 2 for a repeat.
void FakeInputDevice::key(int code, int value) { write_records({{EV_KEY, code, value}, {EV_SYN, SYN_REPORT, 0}}); }

FakeInputTree::FakeInputTree() {
    fs::create_directories(root() / "dev" / "input");
    fs::create_directories(root() / "sys" / "class" / "input");
}

platform::linux_common::InputEnvironment FakeInputTree::env() const {
    platform::linux_common::InputEnvironment env;
    env.root = root();
    return env;
}

void FakeInputTree::write(const std::string& relative, const std::string& content) const {
    // The path must be relative: joining an absolute one would replace root() and write outside
    // the scratch folder.
    const fs::path path = root() / relative;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << content;
}

std::unique_ptr<FakeInputDevice> FakeInputTree::add_device(const std::string& name, const std::string& caps) {
    // The description first, as the kernel does before the node appears.
    write("sys/class/input/" + name + "/device/capabilities/ev", caps + "\n");
    const fs::path node = root() / "dev" / "input" / name;
    // This fails if the node already exists. Unplugging closes the pipe but leaves its node in
    // place, so a name can't simply be added again.
    if (::mkfifo(node.c_str(), 0660) != 0) {
        throw std::runtime_error("mkfifo failed: " + std::string(std::strerror(errno)));
    }
    return std::make_unique<FakeInputDevice>(node);
}

bool feed_records(platform::linux_common::EvdevListener& listener, FakeInputDevice& device,
                  const std::vector<InputRecord>& records, std::size_t records_expected) {
    // The count is taken before writing, or events read in between would be missed. With 10 events
    // before and 4 expected, the wait ends at 14.
    const auto before = listener.stats().events;
    device.write_records(records);
    return wait_until([&] { return listener.stats().events >= before + records_expected; });
}

bool feed_keys(platform::linux_common::EvdevListener& listener, FakeInputDevice& device,
               const std::vector<std::pair<int, int>>& keys) {
    std::vector<InputRecord> records;
    for (const auto& [code, value] : keys) {
        records.push_back({EV_KEY, code, value});
        records.push_back({EV_SYN, SYN_REPORT, 0});
    }
    // Two keys make four records, and the SYN records are counted too.
    return feed_records(listener, device, records, records.size());
}

}  // namespace loquanta::test
