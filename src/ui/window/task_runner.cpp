#include "ui/window/task_runner.hpp"

#include "core/logging.hpp"

namespace loquanta::ui {

TaskRunner::~TaskRunner() {
    std::list<Task> tasks;
    {
        std::lock_guard lock(mutex_);
        tasks.swap(tasks_);
    }
    for (Task& t : tasks)
        if (t.thread.joinable()) t.thread.join();
}

void TaskRunner::start(const std::string& name, std::function<void()> body) {
    std::lock_guard lock(mutex_);
    reap_locked();
    Task& task = tasks_.emplace_back();
    task.thread = std::thread([this, &task, name, body = std::move(body)] {
        core::set_thread_name(name);
        try {
            body();
        } catch (...) {
            core::get_logger("parlino.gui").exception("Background task %s failed:", name);
        }
        std::lock_guard done(mutex_);
        task.finished = true;
        changed_.notify_all();
    });
}

void TaskRunner::reap_locked() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->finished) {
            it->thread.join();  // it has already returned: no wait
            it = tasks_.erase(it);
        } else {
            ++it;
        }
    }
}

bool TaskRunner::wait_all(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const bool all = changed_.wait_for(lock, limit, [this] {
        for (const Task& t : tasks_)
            if (!t.finished) return false;
        return true;
    });
    if (all) reap_locked();
    return all;
}

int TaskRunner::running() const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const Task& t : tasks_) n += t.finished ? 0 : 1;
    return n;
}

}  // namespace loquanta::ui
