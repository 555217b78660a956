// Desktop notifications against a notification service double of our own on
// the rig's session bus: what reaches the bus, at most once per cause, the
// setting that turns them off, and the fallback when no service answers.

#include "notification_double.hpp"
#include "platform/notification_center.hpp"
#include "platform/notifier.hpp"
#include "support/rig.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

namespace loquanta::platform {
namespace {

using test::NotificationDouble;

// Stands in for the tray's balloon (tested with the real tray in the window's tests).
class RecordingNotifier : public Notifier {
public:
    bool show(const Notice& notice) override {
        std::lock_guard guard(lock_);
        shown_.push_back(notice.title + ": " + notice.body);
        return true;
    }
    std::vector<std::string> shown() {
        std::lock_guard guard(lock_);
        return shown_;
    }

private:
    std::mutex lock_;
    std::vector<std::string> shown_;
};

class NotificationsTest : public ::testing::Test {
protected:
    void SetUp() override { LOQUANTA_REQUIRE_RIG("dbus"); }
    core::ConfigPtr cfg_ = std::make_shared<core::Config>(core::default_config_json());
};

TEST_F(NotificationsTest, DesktopNotifierReachesTheServiceAndReplacesItsOwnBubble) {
    NotificationDouble service;
    ASSERT_TRUE(service.ready()) << service.error();
    auto notifier = make_desktop_notifier();
    ASSERT_TRUE(notifier);
    ASSERT_TRUE(notifier->show({"model", "Model failed to load", "The model folder is incomplete."}));
    ASSERT_TRUE(notifier->show({"model", "Model failed to load", "Out of memory."}));
    ASSERT_TRUE(notifier->show({"trigger", "Dictation trigger not armed", "Try another trigger."}));
    ASSERT_TRUE(service.wait_for(3));
    const auto got = service.received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].app_name, "Loquanta");
    EXPECT_EQ(got[0].summary, "Model failed to load");
    EXPECT_EQ(got[0].body, "The model folder is incomplete.");
    EXPECT_EQ(got[0].replaces_id, 0u);
    // The same cause replaces its bubble; another cause gets its own.
    EXPECT_EQ(got[1].replaces_id, got[0].id);
    EXPECT_EQ(got[2].replaces_id, 0u);
}

TEST_F(NotificationsTest, CenterShowsEachCauseOnceUntilItChangesOrIsCleared) {
    NotificationDouble service;
    ASSERT_TRUE(service.ready()) << service.error();
    NotificationCenter center(cfg_, make_desktop_notifier());
    struct Step {
        const char* action;  // "post" or "clear"
        const char* cause;
        const char* body;
        bool queued;
    };
    const Step steps[] = {
        {"post", "microphone", "No microphone found", true},
        {"post", "microphone", "No microphone found", false},   // the same again: nothing new
        {"post", "model", "Out of memory.", true},             // another cause is independent
        {"post", "microphone", "The microphone is in use by another program", true},  // changed
        {"post", "microphone", "The microphone is in use by another program", false},
        {"clear", "microphone", "", false},                     // it worked again
        {"post", "microphone", "The microphone is in use by another program", true},
    };
    std::size_t expected = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.action) + " " + s.cause + " " + s.body);
        if (std::string(s.action) == "clear") {
            center.clear(s.cause);
            continue;
        }
        EXPECT_EQ(center.post({s.cause, "Loquanta", s.body}), s.queued);
        if (s.queued) ++expected;
    }
    center.flush();
    ASSERT_TRUE(service.wait_for(expected));
    const auto got = service.received();
    ASSERT_EQ(got.size(), expected);
    EXPECT_EQ(got[0].body, "No microphone found");
    EXPECT_EQ(got[1].body, "Out of memory.");
    EXPECT_EQ(got[3].body, "The microphone is in use by another program");
}

TEST_F(NotificationsTest, SettingTurnsThemOffLive) {
    NotificationDouble service;
    ASSERT_TRUE(service.ready()) << service.error();
    NotificationCenter center(cfg_, make_desktop_notifier());
    cfg_->set("notifications", false);
    EXPECT_FALSE(center.post({"paste", "Paste failed", "The text is on the clipboard."}));
    center.flush();
    cfg_->set("notifications", true);
    // What was held back while they were off is shown once they are on again.
    EXPECT_TRUE(center.post({"paste", "Paste failed", "The text is on the clipboard."}));
    center.flush();
    ASSERT_TRUE(service.wait_for(1));
    EXPECT_EQ(service.received().size(), 1u);
}

TEST_F(NotificationsTest, WithoutAServiceTheFallbackShowsItAtOnce) {
    // No double on the bus: the Notify call fails with "no such name" at once.
    auto fallback = std::make_shared<RecordingNotifier>();
    NotificationCenter center(cfg_, make_desktop_notifier(), fallback);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(center.post({"download", "Download failed", "You appear to be offline"}));
    center.flush();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(fallback->shown(), std::vector<std::string>{"Download failed: You appear to be offline"});
    // Once a service appears it is used again, not the fallback.
    NotificationDouble service;
    ASSERT_TRUE(service.ready()) << service.error();
    ASSERT_TRUE(center.post({"download", "Download finished", "small.en is ready."}));
    center.flush();
    EXPECT_TRUE(service.wait_for(1));
    EXPECT_EQ(fallback->shown().size(), 1u);
}

}  // namespace
}  // namespace loquanta::platform
