/*
 * Turns an engine line into a StatusReading by trying a fixed table of patterns in order; the
 * first one that covers the whole line builds the words from its captured groups. A reading can
 * also carry a notice to raise or the causes that are now over, and both use the constants in
 * notices, which is what lets a later line end an earlier notice. A line that no pattern covers is
 * passed through as it is.
 */
#include "ui/notify/status_words.hpp"

#include "ui/notify/notices.hpp"
#include "util/regex.hpp"

#include <functional>

namespace loquanta::ui {

namespace {

using Reader = std::function<StatusReading(const util::RegexMatch&)>;

// The reader picks groups by number, so a change to the pattern's brackets must be matched in the
// reader.
struct Rule {
    util::Regex pattern;  // matched against the whole line
    Reader read;
};

// Leaves the notice empty; readers that raise one set it on the returned value.
StatusReading words(std::string text, std::vector<std::string> ends = {}) {
    return {std::move(text), std::nullopt, std::move(ends)};
}

std::string characters(std::size_t count) {
    return count == 1 ? "1 character" : std::to_string(count) + " characters";
}

// stoull throws on no digits or on overflow; the patterns capture 1 to 12 digits, which always
// fit.
std::size_t count_of(const std::string& digits) { return static_cast<std::size_t>(std::stoull(digits)); }

const std::vector<Rule>& rules() {
    // Built on the first call and kept, so the patterns are compiled once.
    static const std::vector<Rule> table = [] {
        std::vector<Rule> r;
        // DotAll lets ".*" run across line breaks, so an error text of several lines still matches
        // as a whole.
        auto add = [&r](const char* pattern, Reader read) { r.push_back({util::Regex(pattern, util::Regex::DotAll), std::move(read)}); };
        // "Pasted 181 chars (2.10s audio, 0.84s decode, delivered=True)." becomes "Pasted 181
        // characters" and ends the paste cause that the next rule raises.
        add(R"(Pasted (\d{1,12}) chars \(.*delivered=True\)\.)", [](const util::RegexMatch& m) {
            return words(pasted_words(count_of(m.str(1))), {notices::PASTE});
        });
        add(R"(Pasted (\d{1,12}) chars \(.*delivered=False\)\.)", [](const util::RegexMatch& m) {
            StatusReading s = words("Could not paste " + characters(count_of(m.str(1))) +
                                    ": the text is on the clipboard, press Ctrl+V to paste it.");
            s.notice = notices::paste_not_delivered();
            return s;
        });
        // The reworded error has no full stop: the status line adds one here, and
        // microphone_problem adds its own.
        add(R"(Microphone error: (.*))", [](const util::RegexMatch& m) {
            const std::string said = microphone_words(m.str(1));
            StatusReading s = words(said + ".");
            s.notice = notices::microphone_problem(said);
            return s;
        });
        // Has a cause of its own, so the start of a recording, which ends MICROPHONE, does not end
        // this notice.
        add(R"(Microphone (.*) is not available \((.*)\); using the default microphone\.)",
            [](const util::RegexMatch&) {
                StatusReading s = words("Your chosen microphone is not available; using the default microphone.");
                s.notice = platform::Notice{notices::MICROPHONE_CHOICE, "Microphone changed",
                                            "Your chosen microphone is not available, so Loquanta uses the default "
                                            "microphone. Choose another one in Settings."};
                return s;
            });
        // A recording that starts shows that the microphone opened, so an earlier microphone
        // problem is over.
        add(R"(Recording started\.|Streaming started\.)", [](const util::RegexMatch&) {
            return words("Listening\u2026", {notices::MICROPHONE});
        });
        add(R"((?:Recording|Command) stopped \(.*\)\. Queued\.)", [](const util::RegexMatch&) {
            return words("Transcribing\u2026");
        });
        // The digits stay text, since only "1" needs the singular.
        add(R"(Streaming stopped \((\d{1,12}) words\)\.)", [](const util::RegexMatch& m) {
            return words(m.str(1) == "1" ? "Typed 1 word" : "Typed " + m.str(1) + " words");
        });
        add(R"(No audio captured\.)", [](const util::RegexMatch&) {
            return words("No sound was recorded. Check your microphone.");
        });
        add(R"(Discarded short (?:recording|command) \(.*\)\.)", [](const util::RegexMatch&) {
            return words("The recording was too short; nothing was pasted.");
        });
        add(R"(Empty transcript \(.*\); nothing pasted\.)", [](const util::RegexMatch&) {
            return words("No speech was heard; nothing was pasted.");
        });
        add(R"(Hallucination filter dropped .*)", [](const util::RegexMatch&) {
            return words("Only noise was heard; nothing was pasted.");
        });
        add(R"(Loquanta ready \(.*\)\. Trigger: .*)", [](const util::RegexMatch&) {
            return words("Ready. Press your trigger to dictate.", {notices::TRIGGER});
        });
        add(R"(Dictation resumed\.)", [](const util::RegexMatch&) {
            return words("Ready. Press your trigger to dictate.", {notices::TRIGGER});
        });
        add(R"(Dictation paused \(triggers disarmed\)\.)", [](const util::RegexMatch&) { return words("Paused"); });
        add(R"(Could not re-arm the trigger\.)", [](const util::RegexMatch&) {
            return words("Could not register the trigger. Try changing it.");
        });
        // The first ".*" is greedy, so the name shown starts after the last " -> " that fits:
        // "Voice command: a -> b -> c (x)." gives "Command: c".
        add(R"(Voice command: .* -> (.*) \(.*\)\.)", [](const util::RegexMatch& m) {
            return words("Command: " + m.str(1));
        });
        add(R"(Command not recognized: (.*) \(.*\)\.)", [](const util::RegexMatch& m) {
            return words("Command not recognized: " + m.str(1));
        });
        add(R"(AI cleanup applied \(.*\)\.)", [](const util::RegexMatch&) { return words("Cleaned up the text"); });
        add(R"(AI edit done \(.*\)\.)", [](const util::RegexMatch&) { return words("Edited the selected text"); });
        // A device other than these two matches no rule here, and its line is shown unchanged.
        // "Loaded 'tiny' on CUDA (x" gives "Loaded tiny on the GPU".
        add(R"(Loaded '(.*)' on (CPU|CUDA) \(.*)", [](const util::RegexMatch& m) {
            return words("Loaded " + m.str(1) + (m.str(2) == "CPU" ? " on the CPU" : " on the GPU"), {notices::MODEL});
        });
        add(R"(Warmup transcription complete\.)", [](const util::RegexMatch&) { return words("Model ready"); });
        return r;
    }();
    return table;
}

}  // namespace

// Searches for known phrases anywhere in the error, in either case. The missing-device phrases are
// tried first, so an error holding phrases of both kinds reads "No microphone found". The results
// carry no full stop, because callers add it.
std::string microphone_words(const std::string& error) {
    static const util::Regex none(
        R"(no (?:default )?input device|no microphone|invalid device|invalid number of channels)",
        util::Regex::IgnoreCase);
    static const util::Regex busy(R"(device unavailable|busy|in use)", util::Regex::IgnoreCase);
    if (none.search(error)) return "No microphone found";
    if (busy.search(error)) return "The microphone is in use by another program";
    return "The microphone could not be opened";
}

std::string pasted_words(std::size_t count) { return "Pasted " + characters(count); }

StatusReading read_status(const std::string& engine_line) {
    for (const Rule& rule : rules()) {
        // The end check makes the match cover the whole line: "No audio captured. Again" has text
        // left over after the pattern, so that rule is passed by.
        if (auto m = rule.pattern.match_at(engine_line); m && m->end() == engine_line.size()) return rule.read(*m);
    }
    // An unknown line raises no notice and ends no cause.
    return words(engine_line);
}

}  // namespace loquanta::ui
