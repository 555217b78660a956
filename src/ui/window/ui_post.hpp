#pragma once
// Posting work to the UI thread for a receiver that may go away: a
// PostTarget forgets its receiver when it is destroyed, so a worker that
// finishes later posts nothing instead of touching a dead object. Posted
// calls run on the receiver's thread in the order they were posted.

#include <QObject>

#include <functional>
#include <memory>
#include <mutex>

namespace loquanta::ui {

class PostTarget : public std::enable_shared_from_this<PostTarget> {
public:
    // Call on the receiver's thread.
    static std::shared_ptr<PostTarget> create(QObject* receiver);
    // Any thread. False when the receiver is gone (the call is dropped).
    bool post(std::function<void()> fn);
    bool alive() const;
    // Drops every later post (the receiver is going away).
    void forget();

private:
    explicit PostTarget(QObject* receiver) : receiver_(receiver) {}

    mutable std::mutex mutex_;  // held while posting, so the receiver cannot die in between
    QObject* receiver_;
};

}  // namespace loquanta::ui
