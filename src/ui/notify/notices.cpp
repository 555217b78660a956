/*
 * Builds each notice from a cause, a title and a body, so that callers supply only the varying
 * part, such as an error or a model name. input_access_missing reads the platform diagnostics for
 * the flag that trigger_not_armed takes to choose between its two bodies.
 */
#include "ui/notify/notices.hpp"

#include "platform/factory.hpp"

namespace loquanta::ui::notices {

platform::Notice trigger_not_armed(bool input_access_missing) {
    if (input_access_missing)
        return {TRIGGER, "Dictation trigger not armed",
                std::string("Loquanta cannot read your keyboard and mouse. ") + INPUT_GROUP_FIX};
    return {TRIGGER, "Dictation trigger not armed",
            "Loquanta could not register your trigger. Open Loquanta and choose another one with Change trigger."};
}

platform::Notice microphone_problem(const std::string& words) {
    // The full stop is added here, so the words come without one.
    return {MICROPHONE, "Microphone problem", words + "."};
}

platform::Notice model_failed(const std::string& error) {
    return {MODEL, "The speech model failed to load",
            error.empty() ? std::string("Open Loquanta to retry or choose another model.")
                          : error + "\nOpen Loquanta to retry or choose another model."};
}

platform::Notice paste_not_delivered() {
    return {PASTE, "Could not paste your text",
            "Your text is on the clipboard: press Ctrl+V where you want it."};
}

platform::Notice download_finished(const std::string& model) {
    // The model name is part of the cause, so notices for two models stay apart, while a failure
    // and a later success of one model share a cause.
    return {std::string(DOWNLOAD) + ":" + model, "Download finished", "The model " + model + " is ready to use."};
}

platform::Notice download_failed(const std::string& model, const std::string& error) {
    return {std::string(DOWNLOAD) + ":" + model, "Download failed",
            "The model " + model + " could not be downloaded: " + error};
}

bool input_access_missing() {
    try {
        const util::Json d = platform::diagnostics();
        const auto readable = d.find("input_readable");
        // Access counts as missing only on an explicit false; an absent or non-boolean entry, or
        // an exception, gives the general trigger advice.
        if (readable == d.end() || !readable->is_boolean()) return false;
        return !readable->get<bool>();
    } catch (...) {
        return false;
    }
}

}  // namespace loquanta::ui::notices
