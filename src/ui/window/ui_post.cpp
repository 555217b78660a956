#include "ui/window/ui_post.hpp"

#include "core/logging.hpp"

#include <QMetaObject>

namespace loquanta::ui {

std::shared_ptr<PostTarget> PostTarget::create(QObject* receiver) {
    std::shared_ptr<PostTarget> target(new PostTarget(receiver));
    std::weak_ptr<PostTarget> weak = target;
    // Emitted from the receiver's destructor, before Qt discards its pending calls.
    QObject::connect(receiver, &QObject::destroyed, [weak] {
        if (auto t = weak.lock()) t->forget();
    });
    return target;
}

bool PostTarget::post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (receiver_ == nullptr) return false;
    return QMetaObject::invokeMethod(
        receiver_,
        [fn = std::move(fn)] {
            try {
                fn();
            } catch (...) {
                core::get_logger("parlino.gui").debug("UI callback error:\n%s",
                                                      core::Logger::describe_exception(std::current_exception()));
            }
        },
        Qt::QueuedConnection);
}

bool PostTarget::alive() const {
    std::lock_guard lock(mutex_);
    return receiver_ != nullptr;
}

void PostTarget::forget() {
    std::lock_guard lock(mutex_);
    receiver_ = nullptr;
}

}  // namespace loquanta::ui
