#include "platform/linux_x11/xtest_keyboard.hpp"

#include "platform/linux_common/key_synthesis.hpp"
#include "platform/linux_common/paste_chord.hpp"
#include "platform/linux_x11/xlib_loader.hpp"
#include "util/pyformat.hpp"
#include "util/text.hpp"

#include <stdexcept>

namespace loquanta::platform::linux_x11 {

namespace {

// Why the controller cannot work on this display; empty when it can.
std::string unusable_reason(const XlibEntryPoints& libs, const DisplayConnection& display) {
    if (!libs.xtest_error.empty()) return libs.xtest_error;
    if (!display.get()) return "cannot open the X display (is DISPLAY set?)";
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!libs.query_xtest(display.get(), &event_base, &error_base, &major, &minor))
        return "the X server has no XTest extension";
    return {};
}

KeySym token_keysym(const XlibEntryPoints& libs, const std::string& token) {
    const std::string name = XTestKeyboard::keysym_name(token);
    // A single character is its own key symbol (Latin-1 directly, the rest
    // through the Unicode range of key symbols).
    const std::u32string chars = util::to_u32(name);
    if (chars.size() == 1) {
        const char32_t cp = chars[0];
        if (cp >= 0x20 && cp < 0x7f) return libs.string_to_keysym(name.c_str());
        if (cp >= 0xa0 && cp <= 0xff) return static_cast<KeySym>(cp);
        if (cp > 0xff) return static_cast<KeySym>(0x01000000 | cp);
    }
    KeySym sym = libs.string_to_keysym(name.c_str());
    if (sym == NoSymbol && !name.empty()) {
        // "f5" and "return" are spelled "F5" and "Return" in the X tables.
        std::string capitalised = name;
        capitalised[0] = static_cast<char>(capitalised[0] >= 'a' && capitalised[0] <= 'z' ? capitalised[0] - 32
                                                                                            : capitalised[0]);
        sym = libs.string_to_keysym(capitalised.c_str());
    }
    return sym;
}

}  // namespace

std::string XTestKeyboard::keysym_name(const std::string& token) {
    if (token == "ctrl" || token == "control") return "Control_L";
    if (token == "shift") return "Shift_L";
    if (token == "alt") return "Alt_L";
    if (token == "super" || token == "win" || token == "meta") return "Super_L";
    return linux_common::x_keysym_name(token);
}

bool XTestKeyboard::available(std::string* reason) {
    const XlibEntryPoints& libs = xlib();
    if (!libs.xtest_error.empty()) {
        if (reason) *reason = libs.xtest_error;
        return false;
    }
    const DisplayConnection display;
    const std::string why = unusable_reason(libs, display);
    if (reason) *reason = why;
    return why.empty();
}

void XTestKeyboard::press_chord(const std::vector<std::string>& tokens) {
    const XlibEntryPoints& libs = xlib();
    if (!libs.xtest_error.empty()) throw std::runtime_error(libs.xtest_error);
    const DisplayConnection display;
    if (const std::string why = unusable_reason(libs, display); !why.empty()) throw std::runtime_error(why);

    std::vector<std::string> modifiers;
    for (const auto& token : tokens)
        if (linux_common::is_chord_modifier(token)) modifiers.push_back(token);
    const std::string main = linux_common::chord_main_key(tokens);

    // Resolve every key before pressing any, so a bad token leaves no key down.
    auto keycode_of = [&](const std::string& token) {
        const KeySym sym = token_keysym(libs, token);
        const KeyCode code = sym == NoSymbol ? 0 : libs.keysym_to_keycode(display.get(), sym);
        if (code == 0) throw std::runtime_error("no key on this keyboard for " + util::py_repr(token));
        return static_cast<unsigned int>(code);
    };
    std::vector<unsigned int> modifier_codes;
    for (const auto& token : modifiers) modifier_codes.push_back(keycode_of(token));
    const unsigned int main_code = keycode_of(main);

    for (unsigned int code : modifier_codes) libs.fake_key_event(display.get(), code, True, CurrentTime);
    libs.fake_key_event(display.get(), main_code, True, CurrentTime);
    libs.fake_key_event(display.get(), main_code, False, CurrentTime);
    for (auto it = modifier_codes.rbegin(); it != modifier_codes.rend(); ++it)
        libs.fake_key_event(display.get(), *it, False, CurrentTime);
    libs.sync(display.get(), False);
}

}  // namespace loquanta::platform::linux_x11
