// The settings view and its dialogs as a person sees them, on the rig's Xvfb
// with a window manager: screenshots of the view's top and bottom and of
// each dialog as PNG artefacts, and pixel probes of the screen itself.
#include "dialog_driver.hpp"
#include "fake_settings_services.hpp"
#include "qtest_app.hpp"
#include "window_fixture.hpp"
#include "ui/settings/settings_view.hpp"
#include "ui/theme/theme.hpp"
#include "ui/window/parlino_app.hpp"

#include <QApplication>
#include <QDir>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

using namespace loquanta;
using test::grab_screen;
using test::near;
using test::when_dialog;

namespace {

void save(QWidget* top, const QString& name) {
    QTest::qWait(150);  // let the window system paint
    test::save(top, name);
}

// Saves the dialog's picture, then closes it with the named button.
void shoot_and_close(const QString& dialog, const QString& file, const QString& button,
                     std::function<void(QDialog*)> before = {}) {
    when_dialog(dialog, [file, button, before](QDialog* d) {
        QVERIFY(QTest::qWaitForWindowExposed(d));
        if (before) before(d);
        save(d, file);
        auto* b = d->findChild<QPushButton*>(button);
        QTRY_VERIFY(b && b->isEnabled());
        b->click();
    });
}

}  // namespace

class SettingsScreen : public QObject {
    Q_OBJECT

    test::WindowFixture fixture_;
    std::shared_ptr<test::FakeSettingsServices> fake_;

    void open() {
        fixture_.settings_services = fake_;
        auto& w = fixture_.open(true, "small.en", false);
        w.move(20, 40);
        w.resize(960, 700);
        if (!QTest::qWaitForWindowExposed(&w)) qWarning("window not exposed");
        w.show_settings();
        QVERIFY(w.settings());
        QTRY_VERIFY(w.settings()->findChild<QWidget*>("gpu_holder")->layout()->count() > 0);  // the probe arrived
    }
    void click(QWidget* root, const char* name) {
        auto* b = root->findChild<QPushButton*>(name);
        QVERIFY2(b, name);
        b->click();
    }

private Q_SLOTS:
    void initTestCase() {
        LOQUANTA_QREQUIRE_RIG("x11_display");
        LOQUANTA_QREQUIRE_RIG("wm");
    }
    void init() {
        fixture_.set_up();
        fake_ = std::make_shared<test::FakeSettingsServices>();
        fake_->downloaded = {"small.en", "base.en"};
        fake_->gpu_installer = true;
        fake_->ai_result = {true, "Smart AI editing is ready."};
    }
    void cleanup() { fixture_.tear_down(); }

    void view_top_and_bottom() {
        open();
        auto* view = fixture_.window->settings();
        QVERIFY(view);
        auto* w = fixture_.window.get();
        save(w, "settings-top");
        // The view's background on screen is the theme's, under the top bar.
        const QPoint probe = view->mapToGlobal(QPoint(view->width() - 30, 8));
        QVERIFY(near(grab_screen().pixelColor(probe), QColor(ui::theme::BG)));
        auto* scroll = view->findChild<QScrollArea*>("settings_scroll");
        const int middle = scroll->verticalScrollBar()->maximum() / 2;
        scroll->verticalScrollBar()->setValue(middle);
        save(w, "settings-middle");
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        save(w, "settings-bottom");
        // The active model's row is drawn with the accent border.
        scroll->ensureWidgetVisible(view->findChild<QWidget*>("model_row_small.en"));
        QTest::qWait(150);
        auto* row = view->findChild<QWidget*>("model_row_small.en");
        QVERIFY(near(grab_screen().pixelColor(row->mapToGlobal(QPoint(row->width() / 2, 0))), QColor(ui::theme::ACCENT)));
        save(w, "settings-models");
    }

    void each_dialog() {
        open();
        auto* view = fixture_.window->settings();
        QVERIFY(view);
        shoot_and_close("snippet_dialog", "dialog-snippet", "cancel_button", [](QDialog* d) {
            d->findChild<QLineEdit*>("snippet_trigger")->setText("brb");
            d->findChild<QPushButton*>("save_button")->click();  // shows the validation text
        });
        click(view, "add_snippet");
        shoot_and_close("confirm_dialog", "dialog-confirm", "cancel_button");
        click(view, "clear_history");
        shoot_and_close("bug_report_dialog", "dialog-bug-report", "cancel_button", [](QDialog* d) {
            d->findChild<QPlainTextEdit*>("report_message")->setPlainText("The paste lands twice in the terminal.");
            d->findChild<QLineEdit*>("report_email")->setText("me@example.org");
        });
        click(view, "report_bug");
        when_dialog("modes_dialog", [](QDialog* d) {
            QVERIFY(QTest::qWaitForWindowExposed(d));
            save(d, "dialog-modes");
            shoot_and_close("mode_edit_dialog", "dialog-mode-edit", "cancel_button");
            d->findChild<QPushButton*>("mode_edit_0")->click();
            d->findChild<QPushButton*>("done_button")->click();
        });
        click(view, "manage_modes");
        QPointer<ui::SettingsView> guard(view);
        shoot_and_close("gpu_install_dialog", "dialog-gpu-install", "close_button");
        click(view, "enable_gpu");
        // The install ends in a fresh settings view; the AI set-up from there.
        QTRY_VERIFY(guard.isNull());
        view = fixture_.window->settings();
        QTRY_VERIFY(view->findChild<QPushButton*>("enable_ai"));
        shoot_and_close("ai_setup_dialog", "dialog-ai-setup", "close_button");
        click(view, "enable_ai");
        QTRY_VERIFY(fixture_.window->settings() != nullptr);
    }
};

int main(int argc, char** argv) { return loquanta::test::run_screen_tests<SettingsScreen>(argc, argv); }

#include "test_settings_screen.moc"
