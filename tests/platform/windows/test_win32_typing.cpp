// Typing, key presses and the paste keystroke through SendInput into a real
// EDIT control, read back with GetWindowTextW.

#include "captured_log.hpp"
#include "platform/windows/paste_keystroke.hpp"
#include "platform/windows/send_input.hpp"
#include "platform/windows/win32_clipboard.hpp"
#include "platform/windows/windows_typer.hpp"
#include "win32_fixture.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace loquanta::platform::windows {
namespace {

using namespace std::chrono_literals;

// The parts of a keyboard INPUT that the tests compare. Time and extra info are left out, so the
// defaulted comparison ignores them.
struct KeyEvent {
    WORD vk;
    WORD scan;
    DWORD flags;
    bool operator==(const KeyEvent&) const = default;
};

std::vector<KeyEvent> keys_of(const std::vector<INPUT>& events) {
    std::vector<KeyEvent> out;
    for (const auto& e : events) {
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_EQ(e.type, static_cast<DWORD>(INPUT_KEYBOARD));
        out.push_back({e.ki.wVk, e.ki.wScan, e.ki.dwFlags});
    }
    return out;
}

TEST(SendInputRecords, UnicodeEventsUseSurrogatePairsAndDropLineBreaks) {
    constexpr DWORD U = KEYEVENTF_UNICODE;
    constexpr DWORD UP = KEYEVENTF_UNICODE | KEYEVENTF_KEYUP;
    // With KEYEVENTF_UNICODE the virtual key is 0 and the scan field carries one UTF-16 unit. Both
    // \r and \n vanish without leaving an event.
    EXPECT_EQ(keys_of(unicode_key_events("a\r\nb")),
              (std::vector<KeyEvent>{{0, 'a', U}, {0, 'a', UP}, {0, 'b', U}, {0, 'b', UP}}));
    // U+1F600 lies above 0xFFFF and needs two units: 0x1F600 - 0x10000 = 0xF600, whose upper ten
    // bits give 0xD800 + 0x3D = 0xD83D and whose lower ten give 0xDC00 + 0x200 = 0xDE00. Each unit
    // gets its own press and release.
    EXPECT_EQ(keys_of(unicode_key_events("\xC3\xA9\xF0\x9F\x98\x80")),  // é and 😀 (U+1F600)
              (std::vector<KeyEvent>{{0, 0xE9, U}, {0, 0xE9, UP}, {0, 0xD83D, U}, {0, 0xD83D, UP}, {0, 0xDE00, U},
                                     {0, 0xDE00, UP}}));
    EXPECT_TRUE(unicode_key_events("").empty());
}

TEST(SendInputRecords, KeySpecsThroughTheKeyTable) {
    struct Row {
        const char* spec;
        // nullopt means the spec holds an unknown key; an empty list means it was readable but
        // named no key, as with " + ".
        std::optional<std::vector<WORD>> keys;
    };
    const Row rows[] = {
        {"ctrl+backspace", std::vector<WORD>{17, 8}},
        {"Shift + F12", std::vector<WORD>{16, 123}},
        {"ctrl+pageup", std::nullopt},  // only "page_up" is known
        {"page_down", std::vector<WORD>{34}},
        {"win+a", std::vector<WORD>{91, 65}},
        {"ENTER", std::vector<WORD>{13}},
        {"f24", std::vector<WORD>{135}},
        {"f25", std::nullopt},
        {"7", std::vector<WORD>{'7'}},
        {" + ", std::vector<WORD>{}},
    };
    for (const auto& row : rows) EXPECT_EQ(parse_key_spec(row.spec), row.keys) << row.spec;

    // Keys are released in the reverse order of their presses, so Ctrl is still down for the whole
    // of the Backspace stroke.
    EXPECT_EQ(keys_of(chord_events({VK_CONTROL, VK_BACK})),
              (std::vector<KeyEvent>{{VK_CONTROL, 0, 0}, {VK_BACK, 0, 0}, {VK_BACK, 0, KEYEVENTF_KEYUP},
                                     {VK_CONTROL, 0, KEYEVENTF_KEYUP}}));
}

class Typing : public ::testing::Test {
protected:
    // googletest builds a new fixture object for each test, so the shared window is emptied and
    // focused again every time.
    EditWindow& target = fresh_edit_window();
    WindowsTyper typer;
};

TEST_F(Typing, TypesUnicodeTextIntoARealEditControl) {
    // The literal is split before the b because b is a hex digit and would otherwise be read as
    // part of the \x80 escape. The trailing line break must not arrive.
    typer.type_text("a\xC3\xA9\xF0\x9F\x98\x80" "b\r\n");
    EXPECT_TRUE(target.wait_for_text(L"a\u00e9\U0001F600b", 3s)) << "got " << target.text().size() << " units";
}

TEST_F(Typing, PressesKeysAndIgnoresUnknownSpecs) {
    target.set_text(L"abcd");
    target.focus();
    // Moves the caret behind "abcd" so that the two Backspaces remove d and c.
    typer.press_keys("end");
    typer.press_keys("backspace", 2);
    EXPECT_TRUE(target.wait_for_text(L"ab", 3s));

    clear_captured_log();
    typer.press_keys("ctrl+pageup");
    EXPECT_TRUE(log_contains("WARNING Unknown key spec 'ctrl+pageup'; ignoring."));
    EXPECT_EQ(target.text(), L"ab");
}

TEST_F(Typing, SendPastePastesTheClipboardEvenWithModifiersHeld) {
    Win32Clipboard clipboard;
    ASSERT_TRUE(clipboard.set_text("pasted \xE2\x9C\x93"));
    // Ctrl and Shift still down from the trigger: Ctrl+Shift+V would not paste.
    send_inputs({key_input(VK_CONTROL, false), key_input(VK_SHIFT, false)});
    // Injected keys take effect with a delay. The high bit of GetAsyncKeyState means the key is
    // down now, so send_paste starts only once Shift really counts as held.
    ASSERT_TRUE(wait_until([] { return (::GetAsyncKeyState(VK_SHIFT) & 0x8000) != 0; }, 2s));
    clear_captured_log();
    send_paste(nullptr);
    EXPECT_TRUE(target.wait_for_text(L"pasted \u2713", 3s));
    // The test never releases Shift itself, so this shows that send_paste did.
    EXPECT_FALSE(::GetAsyncKeyState(VK_SHIFT) & 0x8000);
    EXPECT_TRUE(log_contains("INFO paste target: hwnd="));
    EXPECT_TRUE(log_contains("modifiers_held=ctrl,shift"));
    EXPECT_FALSE(log_contains("INFO paste target title=")) << "window titles only at debug level";
}

}  // namespace
}  // namespace loquanta::platform::windows
