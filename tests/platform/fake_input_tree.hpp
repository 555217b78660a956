#pragma once
// Input devices for tests on machines without any: a fake system root with
// dev/input/event* named pipes and their sysfs capability files. A test
// writes kernel input_event records into a pipe and the listener reads them
// as from a keyboard or mouse; closing the pipe is unplugging the device.

#include "platform/linux_common/evdev_listener.hpp"
#include "platform/linux_common/input_environment.hpp"
#include "support/scratch_dir.hpp"
#include "support/wait.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace loquanta::test {

// Capability masks of sys/class/input/eventN/device/capabilities/ev.
inline constexpr const char* KEYBOARD_CAPS = "120013";  // SYN, KEY, MSC, LED, REP
inline constexpr const char* MOUSE_CAPS = "17";         // SYN, KEY, REL, MSC
inline constexpr const char* NO_KEY_CAPS = "9";         // SYN, ABS: a device without keys or buttons

struct InputRecord {
    int type = 0;
    int code = 0;
    int value = 0;
};

// The writing end of one fake event node.
class FakeInputDevice {
public:
    explicit FakeInputDevice(std::filesystem::path node);
    ~FakeInputDevice();
    FakeInputDevice(const FakeInputDevice&) = delete;
    FakeInputDevice& operator=(const FakeInputDevice&) = delete;

    void write_records(const std::vector<InputRecord>& records);
    void write_bytes(std::string_view bytes);
    // One key or button event followed by SYN_REPORT: two records.
    void key(int code, int value);
    // Closes the writing end: the reader sees the device go away.
    void unplug();
    const std::filesystem::path& node() const { return node_; }

private:
    std::filesystem::path node_;
    int fd_ = -1;
};

// The bytes of one record, as the kernel delivers it.
std::string record_bytes(const InputRecord& record);

class FakeInputTree {
public:
    FakeInputTree();
    const std::filesystem::path& root() const { return dir_.path(); }
    platform::linux_common::InputEnvironment env() const;

    // Creates dev/input/<name> as a named pipe with its capability file.
    std::unique_ptr<FakeInputDevice> add_device(const std::string& name, const std::string& caps = KEYBOARD_CAPS);
    // Writes a file below the root, creating its folders.
    void write(const std::string& relative, const std::string& content) const;

private:
    ScratchDir dir_;
};

// Writes key events (two records each) and waits until the listener has read them.
bool feed_keys(platform::linux_common::EvdevListener& listener, FakeInputDevice& device,
               const std::vector<std::pair<int, int>>& keys);
// Writes raw records and waits until the listener has read `records_expected` of them.
bool feed_records(platform::linux_common::EvdevListener& listener, FakeInputDevice& device,
                  const std::vector<InputRecord>& records, std::size_t records_expected);

}  // namespace loquanta::test
