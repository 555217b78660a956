// What one paste cycle costs beyond its settle times, on a real X server and
// a real Wayland compositor: the snapshot, placing the text, the paste chord
// and the restore, each timed on its own and as the whole cycle.
//
//   bench_paste_cycle [rounds]
// Uses the rig's Xvfb and sway (LOQUANTA_RIG_X11_DISPLAY,
// LOQUANTA_RIG_WAYLAND_DISPLAY, LOQUANTA_RIG_WAYLAND_RUNTIME_DIR), else the
// session's own DISPLAY or WAYLAND_DISPLAY. The chord goes to whatever window
// has the focus, so run it on a test display.

#include "platform/linux_wayland/wayland_clipboard.hpp"
#include "platform/linux_x11/x11_clipboard.hpp"
#include "util/process.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace loquanta::platform;

namespace {

using Clock = std::chrono::steady_clock;

double time_ms(const std::function<void()>& work) {
    const auto t0 = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

const char* env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

struct Figures {
    std::vector<double> save, place, chord, restore, cycle;
};

void run(const char* label, linux_common::ToolClipboardManager& manager, Paster& paster, int rounds) {
    // Settle times of the cycle: 30 ms before the chord, then max(restore floor, 150 ms).
    const double settle_ms = 30.0 + std::max(manager.restore_floor_s(), 0.15) * 1000.0;
    const std::string previous = "the user's own clipboard: naïve ☕";
    const std::string dictated = "Dictated text with ümlauts, 世界 and ✓ ";
    manager._set_text_immediate(previous);

    Figures f;
    for (int i = 0; i < rounds; ++i) {
        ClipboardSnapshot snap;
        f.save.push_back(time_ms([&] { snap = manager.save(); }));
        f.place.push_back(time_ms([&] { manager._set_text_immediate(dictated); }));
        f.chord.push_back(time_ms([&] { paster.paste(); }));
        f.restore.push_back(time_ms([&] { manager.restore(snap); }));
        f.cycle.push_back(time_ms([&] { manager.paste_text(dictated); }));
    }
    const double cycle = median(f.cycle);
    std::printf("%-8s rounds %d | snapshot %.1f ms | set text %.1f ms | chord %.1f ms | restore %.1f ms\n", label,
                rounds, median(f.save), median(f.place), median(f.chord), median(f.restore));
    std::printf("%-8s paste cycle %.1f ms = settle %.0f ms + %.1f ms of tool calls (snapshot had %zu formats)\n",
                label, cycle, settle_ms, cycle - settle_ms, manager.save().size());
    // Starting any process costs something; on a busy machine it is most of it.
    std::vector<double> bare;
    for (int i = 0; i < rounds; ++i) bare.push_back(time_ms([] { loquanta::util::run_process({"true"}); }));
    std::printf("%-8s a bare process start (true) takes %.1f ms: the tool calls cost %.1f of them\n", label,
                median(bare), (cycle - settle_ms) / std::max(median(bare), 0.01));
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    const std::string x11 = env_or("LOQUANTA_RIG_X11_DISPLAY", env_or("DISPLAY", ""));
    const std::string wayland = env_or("LOQUANTA_RIG_WAYLAND_DISPLAY", env_or("WAYLAND_DISPLAY", ""));
    const std::string runtime = env_or("LOQUANTA_RIG_WAYLAND_RUNTIME_DIR", env_or("XDG_RUNTIME_DIR", ""));
    bool ran = false;

    if (!x11.empty()) {
        ::setenv("DISPLAY", x11.c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        linux_x11::X11ClipboardManager manager;  // default delays: 200 ms restore floor
        linux_x11::X11Paster paster;
        run("X11", manager, paster, rounds);
        ran = true;
    }
    if (!wayland.empty()) {
        ::unsetenv("DISPLAY");
        ::setenv("WAYLAND_DISPLAY", wayland.c_str(), 1);
        if (!runtime.empty()) ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        linux_wayland::WaylandClipboardManager manager;
        linux_wayland::WaylandPaster paster;
        run("Wayland", manager, paster, rounds);
        ran = true;
    }
    if (!ran) {
        std::fprintf(stderr, "no X11 display and no Wayland compositor (start tests/rig/start and source its env)\n");
        return 1;
    }
    return 0;
}
