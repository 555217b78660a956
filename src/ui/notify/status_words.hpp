#pragma once
// The engine's status lines are written for the log: they carry durations,
// counts and flags ("Pasted 181 chars (2.10s audio, 0.84s decode,
// delivered=True)."). People read the words instead: this turns one engine
// line into the status line the window and the trays show, and says which
// notice it raises or which condition it ends. The figures stay in the log.

#include "platform/notifier.hpp"

#include <optional>
#include <string>
#include <vector>

namespace loquanta::ui {

struct StatusReading {
    std::string words;                     // the status line for people
    std::optional<platform::Notice> notice;  // what a user away from the window must know
    std::vector<std::string> ends;         // causes whose condition is over
};

StatusReading read_status(const std::string& engine_line);

// "Pasted 1 character", "Pasted 181 characters".
std::string pasted_words(std::size_t characters);

// PortAudio's (and our capture layer's) error text in words a user
// understands: "No microphone found", "The microphone is in use by another
// program", or a general sentence.
std::string microphone_words(const std::string& error);

}  // namespace loquanta::ui
