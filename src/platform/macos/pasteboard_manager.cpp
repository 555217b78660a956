#include "platform/macos/pasteboard_manager.hpp"

#include "core/logging.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace loquanta::platform::macos {

namespace {

core::Logger mac_log() { return core::get_logger("parlino.platform.macos"); }

// A snapshot is a map, but the pasteboard's types carry an order (the richest
// first, which is what a reader picks). The order travels in the snapshot
// under a key no type identifier can have; the snapshot stays opaque to
// callers, who only hand it back to restore.
const std::string TYPE_ORDER_KEY;

std::vector<std::string> restore_order(const ClipboardSnapshot& saved) {
    std::vector<std::string> order;
    if (auto it = saved.find(TYPE_ORDER_KEY); it != saved.end()) {
        if (const auto* listed = std::get_if<std::string>(&it->second)) {
            std::size_t start = 0;
            while (start < listed->size()) {
                const auto end = listed->find('\n', start);
                std::string type = listed->substr(start, end == std::string::npos ? std::string::npos : end - start);
                if (saved.count(type) != 0 && std::find(order.begin(), order.end(), type) == order.end()) {
                    order.push_back(std::move(type));
                }
                if (end == std::string::npos) break;
                start = end + 1;
            }
        }
    }
    for (const auto& [type, value] : saved) {
        if (type != TYPE_ORDER_KEY && std::find(order.begin(), order.end(), type) == order.end()) order.push_back(type);
    }
    return order;
}

}  // namespace

PasteboardManager::PasteboardManager(MacBridgePtr bridge, double restore_delay_ms, double read_timeout_ms)
    : ClipboardManager(restore_delay_ms, read_timeout_ms), bridge_(std::move(bridge)) {}

ClipboardSnapshot PasteboardManager::save() {
    std::lock_guard lock(mutex_);
    ClipboardSnapshot snapshot;
    std::vector<std::vector<std::string>> items;
    try {
        items = bridge_->pasteboard_item_types();
    } catch (const BridgeUnavailable& error) {
        mac_log().warning("NSPasteboard unavailable for snapshot: %s", error.what());
        return snapshot;
    } catch (...) {
        mac_log().exception("NSPasteboard snapshot error:");
        return snapshot;
    }
    if (items.empty()) return snapshot;
    std::string order;
    try {
        for (const auto& type : items.front()) {
            if (type.empty() || snapshot.count(type) != 0) continue;
            std::optional<Bytes> data;
            try {
                data = bridge_->pasteboard_item_data(0, type);
            } catch (const BridgeUnavailable&) {
                throw;
            } catch (...) {
                data.reset();  // a type that raised counts as one without data
            }
            // A type whose owner only promises its data lazily reports none:
            // writing such a type back would corrupt it, so it is left out.
            if (!data) continue;
            snapshot.emplace(type, ClipboardBytes(data->begin(), data->end()));
            if (!order.empty()) order += '\n';
            order += type;
        }
    } catch (...) {
        mac_log().exception("NSPasteboard snapshot error:");
    }
    if (!snapshot.empty()) snapshot.emplace(TYPE_ORDER_KEY, order);
    return snapshot;
}

void PasteboardManager::restore(const ClipboardSnapshot& saved) {
    const std::vector<std::string> types = restore_order(saved);
    if (types.empty()) return;
    std::lock_guard lock(mutex_);
    try {
        bridge_->pasteboard_clear_contents();
        bridge_->pasteboard_declare_types(types);
        for (const auto& type : types) {
            const ClipboardValue& value = saved.at(type);
            try {
                if (const auto* bytes = std::get_if<ClipboardBytes>(&value)) {
                    bridge_->pasteboard_set_data(Bytes(bytes->begin(), bytes->end()), type);
                } else {
                    bridge_->pasteboard_set_string(std::get<std::string>(value), type);
                }
            } catch (const BridgeUnavailable&) {
                throw;
            } catch (...) {
                // One type that cannot be written back is skipped; the others still are.
            }
        }
    } catch (...) {
        mac_log().exception("NSPasteboard restore error:");
    }
}

void PasteboardManager::_set_text_immediate(const std::string& text) { _place_text(text); }

bool PasteboardManager::_place_text(const std::string& text) {
    std::lock_guard lock(mutex_);
    try {
        bridge_->pasteboard_clear_contents();
        return bridge_->pasteboard_set_string(text, PLAIN_TEXT_TYPE);
    } catch (const BridgeUnavailable& error) {
        throw std::runtime_error(facility_unavailable(PASTEBOARD_FACILITY, error.what()));
    }
}

void PasteboardManager::_clear() {
    std::lock_guard lock(mutex_);
    try {
        bridge_->pasteboard_clear_contents();
    } catch (...) {
        // Clearing is best effort, also without the bridge.
    }
}

void PasteboardManager::_send_paste() {
    std::lock_guard lock(mutex_);
    if (!paster_) paster_ = std::make_unique<MacPaster>(bridge_);
    paster_->paste();
}

MacClipboard::MacClipboard(MacBridgePtr bridge)
    : ManagedClipboard(std::make_unique<PasteboardManager>(std::move(bridge))) {}

}  // namespace loquanta::platform::macos
