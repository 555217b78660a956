#pragma once
// What the history view needs of the personal stores: the history file and
// learning from an edit. Tests give the view a scripted implementation.

#include "personal/learn.hpp"
#include "util/json.hpp"

#include <memory>
#include <string>
#include <vector>

namespace loquanta::ui {

class HistoryServices {
public:
    virtual ~HistoryServices() = default;
    // Up to `limit` records, newest first; empty on failure.
    virtual std::vector<util::Json> load(int limit) = 0;
    virtual bool update_edit(const std::string& id, const std::string& edited) = 0;
    // Corrections and terms derived from the edit (and stored); empty on failure.
    virtual personal::LearnResult learn(const std::string& original, const std::string& edited) = 0;
};

// The data directory's "history.jsonl" and learned stores.
std::shared_ptr<HistoryServices> make_history_services();

}  // namespace loquanta::ui
