// The Win32 clipboard operations against wine's real clipboard: which
// formats a snapshot keeps, byte-exact restore, and a clipboard that another
// program holds open.

#include "captured_log.hpp"
#include "platform/windows/win32_clipboard.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace loquanta::platform::windows {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes wide_bytes(const std::wstring& s) {
    Bytes out((s.size() + 1) * 2, 0);
    std::memcpy(out.data(), s.data(), s.size() * 2);
    return out;
}

// A small 2x1 24-bit DIB.
Bytes tiny_dib() {
    BITMAPINFOHEADER header{};
    header.biSize = sizeof header;
    header.biWidth = 2;
    header.biHeight = 1;
    header.biPlanes = 1;
    header.biBitCount = 24;
    header.biCompression = BI_RGB;
    Bytes out(sizeof header + 8, 0);
    std::memcpy(out.data(), &header, sizeof header);
    const std::uint8_t pixels[8] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0, 0};
    std::memcpy(out.data() + sizeof header, pixels, sizeof pixels);
    return out;
}

void put(UINT format, const Bytes& bytes) {
    HGLOBAL block = ::GlobalAlloc(GHND, bytes.size());
    std::memcpy(::GlobalLock(block), bytes.data(), bytes.size());
    ::GlobalUnlock(block);
    ASSERT_NE(::SetClipboardData(format, block), nullptr) << "format " << format;
}

// Replaces the clipboard with these formats, the way another program would.
void fill_clipboard(const std::map<UINT, Bytes>& formats, bool with_bitmap = false) {
    ASSERT_TRUE(::OpenClipboard(nullptr));
    ::EmptyClipboard();
    for (const auto& [format, bytes] : formats) put(format, bytes);
    if (with_bitmap) {
        HDC screen = ::GetDC(nullptr);
        ::SetClipboardData(CF_BITMAP, ::CreateCompatibleBitmap(screen, 2, 2));
        ::ReleaseDC(nullptr, screen);
    }
    ::CloseClipboard();
}

// The block of a format now on the clipboard, exactly as large as it was
// stored (wine may round GlobalSize up; compare the stored prefix).
Bytes read_format(UINT format) {
    Bytes out;
    if (!::OpenClipboard(nullptr)) return out;
    if (HANDLE h = ::GetClipboardData(format)) {
        const auto* data = static_cast<const std::uint8_t*>(::GlobalLock(h));
        if (data) out.assign(data, data + ::GlobalSize(h));
        ::GlobalUnlock(h);
    }
    ::CloseClipboard();
    return out;
}

std::set<std::string> keys_of(const ClipboardSnapshot& snapshot) {
    std::set<std::string> keys;
    for (const auto& [key, value] : snapshot) keys.insert(key);
    return keys;
}

bool starts_with(const Bytes& whole, const Bytes& prefix) {
    return whole.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

TEST(Win32Clipboard, KeepsMemoryFormatsAndSkipsHandlesSynthesisedTextAndPrivateRanges) {
    struct Row {
        unsigned format;
        bool unicode_present;
        bool kept;
    };
    const Row rows[] = {
        {CF_TEXT, true, false},        {CF_OEMTEXT, true, false},     {CF_LOCALE, true, false},
        {CF_TEXT, false, true},        {CF_UNICODETEXT, true, true},  {CF_BITMAP, false, false},
        {CF_METAFILEPICT, false, false}, {CF_PALETTE, false, false},  {CF_ENHMETAFILE, false, false},
        {CF_OWNERDISPLAY, false, false}, {CF_DSPBITMAP, false, false}, {CF_DSPMETAFILEPICT, false, false},
        {CF_DSPENHMETAFILE, false, false}, {CF_DIB, false, true},     {CF_DIBV5, false, true},
        {CF_HDROP, false, true},       {0x200, false, false},         {0x2FF, false, false},
        {0x300, false, false},         {0x3FF, false, false},         {0xC000, false, true},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Win32Clipboard::keeps_format(row.format, row.unicode_present), row.kept)
            << "format " << row.format << " unicode present " << row.unicode_present;
    }
}

TEST(Win32Clipboard, SavesAndRestoresSeveralFormatsByteForByte) {
    const UINT html = ::RegisterClipboardFormatW(L"HTML Format");
    const Bytes html_bytes = bytes_of("Version:0.9\r\nStartHTML:0\r\n<b>bold</b>");
    const Bytes text = wide_bytes(L"h\u00e9llo \U0001F600");
    const Bytes dib = tiny_dib();
    fill_clipboard({{CF_UNICODETEXT, text}, {html, html_bytes}, {CF_DIB, dib}, {0x200, bytes_of("private")},
                    {0x300, bytes_of("gdi object")}},
                   /*with_bitmap=*/true);

    Win32Clipboard clipboard;
    const ClipboardSnapshot saved = clipboard.save();
    const std::set<std::string> keys = keys_of(saved);
    for (const UINT expected : {UINT(CF_UNICODETEXT), html, UINT(CF_DIB)})
        EXPECT_TRUE(keys.contains(std::to_string(expected))) << "format " << expected;
    for (const UINT skipped : {UINT(CF_TEXT), UINT(CF_OEMTEXT), UINT(CF_LOCALE), UINT(CF_BITMAP), 0x200u, 0x300u})
        EXPECT_FALSE(keys.contains(std::to_string(skipped))) << "format " << skipped;

    ASSERT_TRUE(clipboard.set_text("dictated"));
    EXPECT_TRUE(starts_with(read_format(CF_UNICODETEXT), wide_bytes(L"dictated")));

    clipboard.restore(saved);
    EXPECT_TRUE(starts_with(read_format(CF_UNICODETEXT), text));
    EXPECT_TRUE(starts_with(read_format(html), html_bytes));
    EXPECT_TRUE(starts_with(read_format(CF_DIB), dib));
}

// The formats on the clipboard in its own order, among `wanted`.
std::vector<UINT> listed_formats(const std::set<UINT>& wanted) {
    std::vector<UINT> out;
    if (!::OpenClipboard(nullptr)) return out;
    for (UINT f = ::EnumClipboardFormats(0); f != 0; f = ::EnumClipboardFormats(f))
        if (wanted.contains(f)) out.push_back(f);
    ::CloseClipboard();
    return out;
}

TEST(Win32Clipboard, RestoreKeepsTheOrderTheFormatsWereSavedIn) {
    // Programs paste the first format they understand: rich text listed
    // before plain text must come back that way.
    const UINT rtf = ::RegisterClipboardFormatW(L"Rich Text Format");
    const UINT html = ::RegisterClipboardFormatW(L"HTML Format");
    ASSERT_TRUE(::OpenClipboard(nullptr));
    ::EmptyClipboard();
    put(rtf, bytes_of("{\\rtf1 \\b bold\\b0}"));
    put(html, bytes_of("Version:0.9\r\n<b>bold</b>"));
    put(CF_UNICODETEXT, wide_bytes(L"bold"));
    put(CF_DIB, tiny_dib());
    ::CloseClipboard();
    const std::set<UINT> wanted = {rtf, html, UINT(CF_UNICODETEXT), UINT(CF_DIB)};
    const std::vector<UINT> before = listed_formats(wanted);
    ASSERT_EQ(before, (std::vector<UINT>{rtf, html, UINT(CF_UNICODETEXT), UINT(CF_DIB)}));

    Win32Clipboard clipboard;
    const ClipboardSnapshot saved = clipboard.save();
    ASSERT_TRUE(clipboard.set_text("dictated"));
    clipboard.restore(saved);
    EXPECT_EQ(listed_formats(wanted), before);
}

TEST(Win32Clipboard, RestoringAnEmptySnapshotLeavesTheClipboardEmpty) {
    fill_clipboard({{CF_UNICODETEXT, wide_bytes(L"secret")}});
    Win32Clipboard clipboard;
    clipboard.restore({});
    ASSERT_TRUE(::OpenClipboard(nullptr));
    EXPECT_EQ(::CountClipboardFormats(), 0);
    ::CloseClipboard();

    clipboard.restore({{"13", std::string("text entry")}});  // a text value goes back as Unicode text
    EXPECT_TRUE(starts_with(read_format(CF_UNICODETEXT), wide_bytes(L"text entry")));
}

TEST(Win32Clipboard, GivesUpWhenAnotherProgramHoldsTheClipboard) {
    fill_clipboard({{CF_UNICODETEXT, wide_bytes(L"theirs")}});
    std::atomic<bool> opened{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        if (::OpenClipboard(nullptr)) {
            opened = true;
            while (!release) ::Sleep(5);
            ::CloseClipboard();
        }
    });
    while (!opened) ::Sleep(5);

    clear_captured_log();
    Win32Clipboard clipboard;
    const auto started = ::GetTickCount64();
    EXPECT_TRUE(clipboard.save().empty());
    EXPECT_FALSE(clipboard.set_text("mine"));
    const auto elapsed = ::GetTickCount64() - started;
    release = true;
    holder.join();

    EXPECT_GE(elapsed, 800u) << "25 attempts 20 ms apart, twice";
    EXPECT_TRUE(log_contains("WARNING OpenClipboard failed after retries: "));
    EXPECT_TRUE(starts_with(read_format(CF_UNICODETEXT), wide_bytes(L"theirs")));
}

}  // namespace
}  // namespace loquanta::platform::windows
