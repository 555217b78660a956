/*
 * Reads the three macOS grants through the bridge, asks the user for missing ones and sums up the
 * result for diagnostics. A query that throws counts as not granted, except that input monitoring
 * then falls back on the accessibility result. mac_diagnostics() builds on check() and adds
 * whether the frameworks opened, with a hint for each thing that is missing.
 */
#include "platform/macos/mac_permissions.hpp"

#include "core/logging.hpp"
#include "util/text.hpp"

#include <utility>

namespace loquanta::platform::macos {

namespace {

core::Logger mac_log() { return core::get_logger("parlino.platform.macos"); }

// False means either that the grant is missing or that the system could not be asked.
bool accessibility_granted(MacBridge& bridge) {
    try {
        return bridge.ax_is_process_trusted();
    } catch (...) {
        return false;
    }
}

}  // namespace

MacPermissions::MacPermissions(MacBridgePtr bridge) : bridge_(std::move(bridge)) {}

PermissionMap MacPermissions::check() {
    const bool accessibility = accessibility_granted(*bridge_);
    // Starting value for when the check gives no answer. With accessibility granted, an empty
    // result leaves this true, while an answer other than IOHID_ACCESS_GRANTED turns it false.
    bool input_monitoring = accessibility;
    try {
        if (auto access = bridge_->iohid_check_access(IOHID_REQUEST_LISTEN_EVENT)) {
            input_monitoring = *access == IOHID_ACCESS_GRANTED;
        }
    } catch (...) {
        // Without IOHIDCheckAccess the Accessibility grant stands in for it.
    }
    bool mic = false;
    try {
        // Only the authorised status counts; a user who has not been asked yet reads as false,
        // just like one who refused.
        mic = bridge_->av_audio_authorization_status() == AV_AUTHORIZED;
    } catch (...) {
    }
    return {{"accessibility", accessibility}, {"input_monitoring", input_monitoring}, {"mic", mic}};
}

bool MacPermissions::all_ok() {
    const auto granted = check();
    return granted.at("accessibility") && granted.at("input_monitoring") && granted.at("mic");
}

// Names are matched without regard to case, and each permission has several aliases. An unknown
// name is only logged.
void MacPermissions::request(const std::string& name) {
    const std::string which = util::to_lower(name);
    if (which == "accessibility" || which == "accessibility_post" || which == "post") {
        try {
            bridge_->ax_prompt_for_trust();
        } catch (...) {
        }
        // The pane opens whether or not the prompt could be shown, since a failed prompt is
        // ignored.
        open_accessibility_pane();
    } else if (which == "input_monitoring" || which == "listen" || which == "listenevent") {
        bool asked = false;
        try {
            asked = bridge_->iohid_request_access(IOHID_REQUEST_LISTEN_EVENT);
        } catch (...) {
        }
        if (!asked) open_input_monitoring_pane();
        open_input_monitoring_pane();
    } else if (which == "mic" || which == "microphone") {
        bool asked = false;
        try {
            asked = bridge_->av_request_audio_access();
        } catch (...) {
        }
        // asked tells that the request was made, not that the user agreed, so the pane opens only
        // when no request could be made.
        if (!asked) open_microphone_pane();
    } else {
        mac_log().warning("Unknown permission '%s' requested.", name);
    }
}

void MacPermissions::open_accessibility_pane() { bridge_->open_url(ACCESSIBILITY_PANE); }
void MacPermissions::open_input_monitoring_pane() { bridge_->open_url(INPUT_MONITORING_PANE); }
void MacPermissions::open_microphone_pane() { bridge_->open_url(MICROPHONE_PANE); }

util::Json mac_diagnostics(const MacBridgePtr& bridge) {
    util::Json map = util::Json::object();
    map["session"] = "macos";
    // Starts with all three grants false, so the map and the hints below are complete even if the
    // check throws.
    PermissionMap granted = {{"accessibility", false}, {"input_monitoring", false}, {"mic", false}};
    bool bridge_loaded = false;
    try {
        granted = MacPermissions(bridge).check();
        // Runs after the grants are stored, so a throw here keeps them and leaves bridge_loaded
        // false.
        bridge_loaded = bridge->appkit_available() && bridge->quartz_available();
    } catch (...) {
    }
    for (const auto& [key, value] : granted) map[key] = value;
    // Posting the keystroke takes both the grant and the loaded frameworks. If only the microphone
    // grant is missing, this is true and hints holds one entry.
    map["can_paste"] = granted["accessibility"] && bridge_loaded;
    map["framework_bridge"] = bridge_loaded;
    util::Json hints = util::Json::array();
    if (!bridge_loaded) {
        hints.push_back("The macOS framework bridge could not be loaded, so Loquanta cannot paste or hear triggers. "
                        "Its dependencies (Cocoa, Quartz, AVFoundation, ApplicationServices) ship with macOS: "
                        "reinstall Loquanta's macOS build.");
    }
    if (!granted["accessibility"]) {
        hints.push_back("Grant Accessibility so Loquanta can paste (System Settings -> Privacy & Security -> "
                        "Accessibility).");
    }
    if (!granted["input_monitoring"]) {
        hints.push_back("Grant Input Monitoring so Loquanta hears your trigger (System Settings -> Privacy & "
                        "Security -> Input Monitoring).");
    }
    if (!granted["mic"]) {
        hints.push_back("Grant Microphone so Loquanta can record (System Settings -> Privacy & Security -> "
                        "Microphone).");
    }
    map["hints"] = std::move(hints);
    return map;
}

}  // namespace loquanta::platform::macos
