#include "ui/history/history_services.hpp"

#include "personal/history.hpp"

namespace loquanta::ui {

namespace {

class StoreHistoryServices final : public HistoryServices {
public:
    std::vector<util::Json> load(int limit) override { return personal::HistoryStore().load(limit); }
    bool update_edit(const std::string& id, const std::string& edited) override {
        return personal::HistoryStore().update_edit(id, edited);
    }
    personal::LearnResult learn(const std::string& original, const std::string& edited) override {
        return personal::learn(original, edited);
    }
};

}  // namespace

std::shared_ptr<HistoryServices> make_history_services() { return std::make_shared<StoreHistoryServices>(); }

}  // namespace loquanta::ui
