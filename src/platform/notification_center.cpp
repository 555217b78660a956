#include "platform/notification_center.hpp"

#include "core/logging.hpp"

namespace loquanta::platform {

NotificationCenter::NotificationCenter(core::ConfigPtr cfg, NotifierPtr primary, NotifierPtr fallback)
    : cfg_(std::move(cfg)), primary_(std::move(primary)), fallback_(std::move(fallback)) {
    thread_ = std::thread([this] { run(); });
}

NotificationCenter::~NotificationCenter() {
    {
        std::lock_guard guard(lock_);
        closing_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool NotificationCenter::enabled() const { return !cfg_ || cfg_->get_bool("notifications", true); }

bool NotificationCenter::post(const Notice& notice) {
    if (!enabled()) return false;
    const std::string text = notice.title + '\n' + notice.body;
    {
        std::lock_guard guard(lock_);
        if (closing_) return false;
        auto it = last_.find(notice.cause);
        if (it != last_.end() && it->second == text) return false;
        last_[notice.cause] = text;
        queue_.push_back(notice);
    }
    wake_.notify_all();
    return true;
}

void NotificationCenter::clear(const std::string& cause) {
    std::lock_guard guard(lock_);
    last_.erase(cause);
}

void NotificationCenter::set_fallback(NotifierPtr fallback) {
    std::lock_guard guard(lock_);
    fallback_ = std::move(fallback);
}

void NotificationCenter::flush() {
    std::unique_lock guard(lock_);
    idle_.wait(guard, [this] { return (queue_.empty() && !busy_) || !thread_.joinable(); });
}

void NotificationCenter::run() {
    core::set_thread_name("notifications");
    core::Logger log = core::get_logger("parlino.notify");
    std::unique_lock guard(lock_);
    for (;;) {
        wake_.wait(guard, [this] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) break;  // closing with nothing left
        Notice notice = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        NotifierPtr fallback = fallback_;
        guard.unlock();
        bool shown = false;
        try {
            shown = primary_ && primary_->show(notice);
            if (!shown && fallback) shown = fallback->show(notice);
        } catch (...) {
            shown = false;
        }
        if (!shown) log.info("Notification not shown (no notification service): %s: %s", notice.title, notice.body);
        guard.lock();
        busy_ = false;
        if (queue_.empty()) idle_.notify_all();
    }
    busy_ = false;
    idle_.notify_all();
}

}  // namespace loquanta::platform
