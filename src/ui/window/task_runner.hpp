#pragma once
// Named background threads that the owner can wait for with a deadline.
// Long work started from the UI goes through here: `run_async` runs the work
// off the UI thread and hands its result to the receiver on the UI thread,
// or drops it when the receiver was destroyed meanwhile.

#include "ui/window/ui_post.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace loquanta::ui {

class TaskRunner {
public:
    TaskRunner() = default;
    ~TaskRunner();  // joins every thread
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    // Starts `body` on a thread with this name; exceptions are logged and swallowed.
    void start(const std::string& name, std::function<void()> body);
    // Waits until every thread has finished, at most `limit`; true when all did
    // (they are joined then).
    bool wait_all(std::chrono::milliseconds limit);
    int running() const;

    template <typename T>
    void run_async(QObject* receiver, const std::string& name, std::function<T()> work,
                   std::function<void(T)> done) {
        auto target = PostTarget::create(receiver);
        start(name, [target, work = std::move(work), done = std::move(done)] {
            auto result = std::make_shared<T>(work());
            target->post([done, result] { done(std::move(*result)); });
        });
    }

private:
    struct Task {
        std::thread thread;
        bool finished = false;
    };
    void reap_locked();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::list<Task> tasks_;
};

}  // namespace loquanta::ui
