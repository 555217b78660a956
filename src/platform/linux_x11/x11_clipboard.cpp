#include "platform/linux_x11/x11_clipboard.hpp"

#include "platform/linux_common/environment_probes.hpp"
#include "platform/linux_common/key_synthesis.hpp"
#include "platform/linux_x11/active_window.hpp"
#include "platform/linux_x11/clipboard_owner.hpp"
#include "platform/linux_x11/xtest_keyboard.hpp"
#include "util/text.hpp"

#include <exception>
#include <memory>

namespace loquanta::platform::linux_x11 {

using linux_common::Output;
using linux_common::run_tool;
using linux_common::tool_present;

namespace {

constexpr double PASTE_TOOL_TIMEOUT_S = 2.0;

std::string xdotool_key_name(const std::string& token) {
    if (token == "ctrl" || token == "control") return "ctrl";
    if (token == "shift") return "shift";
    if (token == "alt") return "alt";
    if (token == "super" || token == "win" || token == "meta") return "super";
    return linux_common::x_keysym_name(token);
}

}  // namespace

core::Logger x11_log() { return core::get_logger("parlino.platform.linux_x11"); }

const std::vector<std::string>& X11_TEXT_FORMATS() {
    static const std::vector<std::string> formats{"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT"};
    return formats;
}

const std::vector<std::string>& X11_RICH_FORMATS() {
    static const std::vector<std::string> formats{"text/html", "image/png", "text/rtf", "application/x-kde4-urilist",
                                                  "text/uri-list"};
    return formats;
}

std::string xdotool_chord(const std::string& chord) {
    std::vector<std::string> names;
    for (const auto& token : linux_common::chord_tokens(chord)) names.push_back(xdotool_key_name(token));
    return util::join(names, "+");
}

bool press_x11_chord(const std::string& chord) {
    const core::Logger log = x11_log();
    if (tool_present("xdotool")) {
        const auto result = run_tool(log, {"xdotool", "key", "--clearmodifiers", xdotool_chord(chord)},
                                     std::nullopt, PASTE_TOOL_TIMEOUT_S);
        if (result.ok()) return true;
        log.warning("xdotool paste returned %s; falling back to the in-process keyboard controller.", result.status);
    }
    try {
        XTestKeyboard::press_chord(linux_common::chord_tokens(chord));
        return true;
    } catch (const std::exception& e) {
        log.error("In-process paste failed (%s). Install xdotool for a reliable paste: sudo apt install xdotool",
                  e.what());
    } catch (...) {
        log.error("In-process paste failed (unknown error). Install xdotool for a reliable paste: "
                  "sudo apt install xdotool");
    }
    return false;
}

bool x11_keys_available() { return tool_present("xdotool") || XTestKeyboard::available(); }

void X11Paster::paste() { press_x11_chord(chord()); }

X11ClipboardManager::X11ClipboardManager(double restore_delay_ms, double read_timeout_ms)
    : ToolClipboardManager(x11_log(), restore_delay_ms, read_timeout_ms) {}

std::vector<std::string> X11ClipboardManager::list_command() const {
    return {"xclip", "-selection", "clipboard", "-t", "TARGETS", "-o"};
}

std::vector<std::string> X11ClipboardManager::read_command(const std::string& format) const {
    return {"xclip", "-selection", "clipboard", "-t", format, "-o"};
}

std::vector<std::string> X11ClipboardManager::write_command(const std::string& format) const {
    return {"xclip", "-selection", "clipboard", "-t", format, "-i"};
}

bool X11ClipboardManager::write_format(const std::string& format, const std::string& bytes) const {
    const ClipboardOwnerWatch watch;
    if (!ToolClipboardManager::write_format(format, bytes)) return false;
    if (!watch.usable()) return true;  // no display of our own to ask: trust xclip's status
    if (watch.wait_for_new_owner(read_timeout_s())) return true;
    log().warning("xclip did not take the clipboard within %s seconds.", read_timeout_s());
    return false;
}

void X11ClipboardManager::_clear() {
    if (tool_present("xclip")) write_format("UTF8_STRING", "");
}

bool X11ClipboardManager::_place_text(const std::string& text) {
    const auto window = active_window();
    paste_ = linux_common::paste_for_app(window ? window->names() : std::vector<std::string>{});
    if (paste_.terminal) log().info("Pasting into the terminal %s with %s.", window->klass, paste_.chord);
    if (!ToolClipboardManager::_place_text(text)) return false;
    if (paste_.set_primary) {
        const ClipboardOwnerWatch watch("PRIMARY");
        const bool written = run({"xclip", "-selection", "primary", "-t", "UTF8_STRING", "-i"}, text,
                                 Output::Discard).ok();
        if (!written || (watch.usable() && !watch.wait_for_new_owner(read_timeout_s()))) {
            log().warning("Could not put the text in the PRIMARY selection; the terminal may paste something else.");
        }
    }
    return true;
}

void X11ClipboardManager::_send_paste() {
    if (!press_x11_chord(paste_.chord)) throw PasteNotDelivered("no key tool could send " + paste_.chord);
}

X11Clipboard::X11Clipboard(double restore_delay_ms, double read_timeout_ms)
    : ManagedClipboard(std::make_unique<X11ClipboardManager>(restore_delay_ms, read_timeout_ms)) {}

}  // namespace loquanta::platform::linux_x11
