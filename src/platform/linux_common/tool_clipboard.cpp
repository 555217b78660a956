#include "platform/linux_common/tool_clipboard.hpp"

#include "platform/linux_common/environment_probes.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <utility>
#include <variant>

namespace loquanta::platform::linux_common {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

std::string as_bytes(const ClipboardValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    const auto& bytes = std::get<ClipboardBytes>(value);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

ToolClipboardManager::ToolClipboardManager(core::Logger log, double restore_delay_ms, double read_timeout_ms)
    : ClipboardManager(restore_delay_ms, read_timeout_ms), log_(std::move(log)) {}

ToolResult ToolClipboardManager::run(const std::vector<std::string>& argv, const std::optional<std::string>& input,
                                     Output output) const {
    return run_tool(log_, argv, input, read_timeout_s(), output);
}

bool ToolClipboardManager::write_format(const std::string& format, const std::string& bytes) const {
    return run(write_command(format), bytes, Output::Discard).ok();
}

std::optional<std::vector<std::string>> ToolClipboardManager::offered_formats() {
    const ToolResult listing = run(list_command());
    if (!listing.ok() || listing.output.empty()) return std::nullopt;
    std::vector<std::string> formats;
    const std::string text = util::sanitize_utf8(listing.output);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = util::strip(std::string_view(text).substr(start, end - start));
        if (!line.empty()) formats.push_back(std::move(line));
        start = end + 1;
    }
    if (formats.empty()) return std::nullopt;
    return formats;
}

ClipboardSnapshot ToolClipboardManager::save() {
    ClipboardSnapshot snapshot;
    if (!tool_present(reader_tool())) return snapshot;
    // Without a listing every format is tried; with one, only offered formats
    // are read (a clipboard owner may answer any request with its own data).
    const auto offered = offered_formats();
    auto try_read = [&](const std::string& format) {
        if (offered && !contains(*offered, format)) return false;
        const ToolResult read = run(read_command(format));
        if (!read.ok() || read.output.empty()) return false;
        snapshot[format] = ClipboardBytes(read.output.begin(), read.output.end());
        return true;
    };
    for (const auto& format : text_formats()) {
        if (try_read(format)) break;
    }
    for (const auto& format : rich_formats()) try_read(format);
    return snapshot;
}

void ToolClipboardManager::restore(const ClipboardSnapshot& saved) {
    if (saved.empty() || !tool_present(writer_tool())) return;
    // Rich formats in the order of the list (the order they were captured in),
    // then anything else the snapshot holds, and the text last of all.
    std::vector<std::string> order;
    for (const auto& format : rich_formats())
        if (saved.count(format)) order.push_back(format);
    for (const auto& [format, value] : saved)
        if (!contains(order, format) && !contains(text_formats(), format)) order.push_back(format);
    for (const auto& format : text_formats())
        if (saved.count(format)) order.push_back(format);
    for (const auto& format : order) write_format(format, as_bytes(saved.at(format)));
}

void ToolClipboardManager::_set_text_immediate(const std::string& text) { _place_text(text); }

bool ToolClipboardManager::_place_text(const std::string& text) {
    if (!tool_present(writer_tool())) {
        log_.warning("%s", missing_writer_message());
        return false;
    }
    if (write_format(text_target(), text)) return true;
    log_.warning("Could not place the text on the clipboard (%s failed); nothing is pasted.", writer_tool());
    return false;
}

}  // namespace loquanta::platform::linux_common
