#pragma once
// Trigger capture for the picker's tests: every recorder reports from a
// thread of its own, as the platform recorders do. `press` hands the next
// input to the running recorder; the board counts recorders alive and running.

#include "platform/trigger_recorder.hpp"
#include "ui/trigger_picker/trigger_picker.hpp"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace loquanta::test {

struct RecorderBoard {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> presses;
    int made = 0, alive = 0, running = 0, reported = 0;
    std::string fail_start;  // non-empty: start throws this

    void press(const std::string& trigger) {
        std::lock_guard lock(mutex);
        presses.push_back(trigger);
        changed.notify_all();
    }
    int count(const int RecorderBoard::*field) {
        std::lock_guard lock(mutex);
        return this->*field;
    }
};

class FakeRecorder final : public platform::TriggerRecorder {
public:
    FakeRecorder(std::shared_ptr<RecorderBoard> board, platform::DetectCallback on_detect,
                 platform::StatusCallback on_status)
        : board_(std::move(board)), reporter_("linux-x11", std::move(on_detect), std::move(on_status)) {
        std::lock_guard lock(board_->mutex);
        ++board_->made;
        ++board_->alive;
    }
    ~FakeRecorder() override {
        stop();
        std::lock_guard lock(board_->mutex);
        --board_->alive;
    }
    void start() override {
        if (!board_->fail_start.empty()) throw std::runtime_error(board_->fail_start);
        {
            std::lock_guard lock(board_->mutex);
            ++board_->running;
        }
        thread_ = std::thread([this] { run(); });
    }
    void stop() override {
        {
            std::lock_guard lock(board_->mutex);
            stop_ = true;
            board_->changed.notify_all();
        }
        if (thread_.joinable()) thread_.join();
    }

private:
    void run() {
        reporter_.report_status(std::string(platform::RECORDER_PROMPT));
        std::unique_lock lock(board_->mutex);
        board_->changed.wait(lock, [this] { return stop_ || !board_->presses.empty(); });
        if (!stop_) {
            const std::string trigger = board_->presses.front();
            board_->presses.pop_front();
            lock.unlock();
            reporter_.report_detection(trigger);  // then it stops itself
            lock.lock();
            ++board_->reported;
        }
        --board_->running;
        board_->changed.notify_all();
    }

    std::shared_ptr<RecorderBoard> board_;
    platform::RecorderReporter reporter_;
    bool stop_ = false;  // guarded by the board's mutex
    std::thread thread_;
};

inline ui::TriggerCapture fake_capture(const std::shared_ptr<RecorderBoard>& board, bool presses_reach_window) {
    ui::TriggerCapture capture;
    capture.make_recorder = [board](platform::DetectCallback on_detect, platform::StatusCallback on_status) {
        return std::make_unique<FakeRecorder>(board, std::move(on_detect), std::move(on_status));
    };
    capture.presses_reach_window = presses_reach_window;
    return capture;
}

}  // namespace loquanta::test
