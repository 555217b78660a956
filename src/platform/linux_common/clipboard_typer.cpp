#include "platform/linux_common/clipboard_typer.hpp"

#include "platform/linux_common/paste_chord.hpp"
#include "util/pyformat.hpp"

#include <algorithm>
#include <stdexcept>

namespace loquanta::platform::linux_common {

ClipboardTyper::ClipboardTyper(ChordSender send_chord, ClipboardManagerPtr clipboard)
    : send_chord_(std::move(send_chord)), clipboard_(std::move(clipboard)) {}

void ClipboardTyper::type_text(const std::string& text) {
    std::string flat = text;
    flat.erase(std::remove_if(flat.begin(), flat.end(), [](char c) { return c == '\r' || c == '\n'; }), flat.end());
    if (flat.empty()) return;
    if (!clipboard_->paste_text(flat)) throw std::runtime_error("the text could not be placed on the clipboard");
}

void ClipboardTyper::press_keys(const std::string& spec, int count) {
    const std::string chord = normalise_chord(spec);
    for (int i = 0; i < std::max(count, 1); ++i) {
        if (!send_chord_(chord)) throw std::runtime_error(util::pyformat("could not press %r", chord));
    }
}

}  // namespace loquanta::platform::linux_common
