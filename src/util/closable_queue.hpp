#pragma once
// An unbounded FIFO shared between threads that can be closed: after close(),
// put() refuses new items and get() returns empty at once, whatever is still
// queued, so a consumer loop ends after the item it is working on.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace loquanta::util {

template <typename T>
class ClosableQueue {
public:
    // False when the queue is closed (the item is dropped).
    bool put(T item) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
        return true;
    }

    // Blocks for the next item; empty once the queue is closed.
    std::optional<T> get() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return closed_ || !items_.empty(); });
        if (closed_) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
    bool closed_ = false;
};

}  // namespace loquanta::util
