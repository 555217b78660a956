/*
 * Chooses the wording of settings texts for the system the program runs on. Each function builds a
 * new QString and decides by the compile-time flag kWindows; the per-app hint also asks at run
 * time which platform it is on. No state is shared, so the order of calls does not matter.
 */
#include "ui/settings/platform_texts.hpp"

#include "platform/factory.hpp"

namespace loquanta::ui::texts {

namespace {

#ifdef _WIN32
// As a constant rather than an #ifdef around each text, it lets both wordings be compiled in
// either build, so a syntax error in one shows up in both.
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// Decodes the literals as UTF-8, which the dash in about_text() needs.
QString u(const char* text) { return QString::fromUtf8(text); }

}  // namespace

QString per_app_modes_hint() {
    // The kWindows test comes first, so a Windows build does not ask for the platform name here.
    // Elsewhere any name other than "linux-x11" gets the extra sentence appended.
    QString hint = u("On: dictation is auto-formatted for the active app (e.g. Email is formal, Slack/Discord is casual, "
                     "Code is left untouched). Off: uses one static prompt. Modes are fully editable. Falls back safely "
                     "if the app can't be detected.");
    // Windows and X11 sessions name the focused program; elsewhere the catch-all applies.
    if (!kWindows && platform::detect_platform() != "linux-x11")
        hint += u(" On this system the active app can't be detected yet, so the \"Default\" mode applies.");
    return hint;
}

QString modes_dialog_hint() {
    if (kWindows)
        return u("Each mode maps a list of app executables (e.g. slack.exe) to a biasing prompt. The first enabled mode "
                 "that matches the active app wins; \"Default\" (empty app list) is the catch-all.");
    return u("Each mode maps a list of program names (e.g. slack) to a biasing prompt. The first enabled mode that "
             "matches the active app wins; \"Default\" (empty app list) is the catch-all.");
}

QString apps_field_label() {
    return kWindows ? u("Apps (comma-separated exe names; blank = any)")
                    : u("Apps (comma-separated program names; blank = any)");
}

QString apps_field_example() { return kWindows ? u("e.g. slack.exe, discord.exe") : u("e.g. slack, discord"); }

QString autostart_hint() {
    return kWindows ? u("Launch the background dictation runtime when you sign in to Windows.")
                    : u("Launch the background dictation runtime when you log in.");
}

QString updates_hint() {
    const QString first = u("Loquanta can check the Loquanta web site for a newer version.");
    if (kWindows)
        return first + u(" Updates are downloaded and verified (SHA-256), then the installer runs and Loquanta restarts.");
    return first + u(" When one is out, Loquanta tells you and opens the release page to get it.");
}

QString about_text() {
    return kWindows ? u("Free, private, offline voice typing for Windows. Everything runs locally \u2014 your audio never "
                        "leaves your PC.")
                    : u("Free, private, offline voice typing for your desktop. Everything runs locally \u2014 your audio "
                        "never leaves your computer.");
}

}  // namespace loquanta::ui::texts
