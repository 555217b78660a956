#pragma once
// A clipboard manager driven by command-line tools, one call per format: the
// snapshot, restore and text placement shared by the X11 (xclip) and the
// Wayland (wl-paste, wl-copy) managers. A subclass names its tools, its
// format lists and its command lines; every call is bounded by the
// manager's read time-out.
//
// The snapshot keeps at most one text format (the first of the text list that
// yields data) and any rich format that yields data; other formats are never
// captured. Each write replaces the whole clipboard with one format, so a
// restore writes the rich formats first and the text last, leaving a
// clipboard that offers text.

#include "core/logging.hpp"
#include "platform/clipboard_manager.hpp"
#include "platform/linux_common/tool_runner.hpp"

#include <optional>
#include <string>
#include <vector>

namespace loquanta::platform::linux_common {

class ToolClipboardManager : public ClipboardManager {
public:
    ToolClipboardManager(core::Logger log, double restore_delay_ms, double read_timeout_ms);

    ClipboardSnapshot save() override;
    void restore(const ClipboardSnapshot& saved) override;
    void _set_text_immediate(const std::string& text) override;

    // The formats the clipboard offers now, or nothing when the listing fails
    // or is empty.
    std::optional<std::vector<std::string>> offered_formats();

    // The format lists, in the order of trying and of the snapshot.
    virtual const std::vector<std::string>& text_formats() const = 0;
    virtual const std::vector<std::string>& rich_formats() const = 0;

protected:
    bool _place_text(const std::string& text) override;

    virtual std::string reader_tool() const = 0;
    virtual std::string writer_tool() const = 0;
    virtual std::vector<std::string> list_command() const = 0;
    virtual std::vector<std::string> read_command(const std::string& format) const = 0;
    virtual std::vector<std::string> write_command(const std::string& format) const = 0;
    // The format the dictated text is written as.
    virtual std::string text_target() const = 0;
    // Logged when the text cannot be placed because the writer is missing.
    virtual std::string missing_writer_message() const = 0;

    // One tool call bounded by the read time-out.
    ToolResult run(const std::vector<std::string>& argv, const std::optional<std::string>& input = std::nullopt,
                   Output output = Output::Capture) const;
    // Writes one format; true on status 0.
    virtual bool write_format(const std::string& format, const std::string& bytes) const;

    const core::Logger& log() const { return log_; }

private:
    core::Logger log_;
};

}  // namespace loquanta::platform::linux_common
