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

#include "personal/snippets.hpp"
#include "ui/widgets/labels.hpp"

#include <QApplication>
#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QProcess>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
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
using test::screen_colour;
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

// Real pointer input through the X server.
bool xdotool(const QStringList& args) { return QProcess::execute("xdotool", args) == 0; }

// Pixels of a screen rectangle brighter than any colour of the dark theme's
// surfaces and borders (a light-grey native control would be).
int light_pixels(const QImage& screen, const QRect& global, int above = 0x50) {
    int n = 0;
    for (int y = global.top(); y <= global.bottom(); ++y)
        for (int x = global.left(); x <= global.right(); ++x)
            if (screen.pixelColor(x, y).value() > above) ++n;
    return n;
}

QRect global_rect(QWidget* w, QRect local) { return QRect(w->mapToGlobal(local.topLeft()), local.size()); }

// The screen rectangle of a radio button's or check box's indicator.
QRect indicator(QAbstractButton* b, QStyle::SubElement element) {
    QStyleOptionButton opt;
    opt.initFrom(b);
    return global_rect(b, b->style()->subElementRect(element, &opt, b));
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

    // A download in flight with its speed and Cancel, and the microphone card
    // after Test (the rig's PulseAudio when it runs).
    void download_and_microphone_on_screen() {
        fake_->download_gate.close();
        fake_->progress_script = {{0.0, 0, 145000000}, {0.3, 43500000, 145000000}};
        open();
        auto* view = fixture_.window->settings();
        auto* w = fixture_.window.get();
        auto* scroll = view->findChild<QScrollArea*>("settings_scroll");
        click(view, "download_medium.en");
        QTRY_VERIFY(view->findChild<QPushButton*>("cancel_medium.en"));
        scroll->ensureWidgetVisible(view->findChild<QWidget*>("model_row_medium.en"));
        save(w, "settings-download-cancel");
        click(view, "cancel_medium.en");
        QTRY_COMPARE(view->toast_text(), QString("Download of medium.en cancelled."));
        auto* picker = view->findChild<QWidget*>("microphone_picker");
        QVERIFY(picker);
        click(picker, "microphone_test_button");
        QTRY_VERIFY_WITH_TIMEOUT(!picker->findChild<QLabel*>("microphone_message")->text().startsWith("Looking"), 10000);
        scroll->ensureWidgetVisible(picker);
        save(w, "settings-microphone");
    }

    // A model configured by its folder is listed as the active one.
    void model_folder_row_on_screen() {
        const auto folder = std::filesystem::temp_directory_path() / "whisper-small-from-a-usb-stick";
        auto cfg = core::load_config();
        cfg->set("model", folder.string());
        core::save_config(*cfg);
        fixture_.settings_services = fake_;
        auto& w = fixture_.open(true, folder.string(), false);
        w.move(20, 40);
        w.resize(960, 700);
        if (!QTest::qWaitForWindowExposed(&w)) qWarning("window not exposed");
        w.show_settings();
        auto* view = w.settings();
        QVERIFY(view);
        auto* row = view->findChild<QWidget*>("model_row_folder");
        QVERIFY(row);
        QCOMPARE(view->findChild<QLabel*>("folder_model_label")->text(),
                 QString("Model folder: whisper-small-from-a-usb-stick"));
        view->findChild<QScrollArea*>("settings_scroll")->ensureWidgetVisible(row);
        save(&w, "settings-model-folder");
    }

    // Scrollbars, drop-downs, radio buttons and check boxes are drawn from the
    // palette; the wheel over the closed language drop-down scrolls the page
    // and leaves the language alone; hints keep their measure; a snippet's
    // "Delete" shows whole.
    void controls_follow_the_dark_theme() {
        personal::save_snippets({{{"trigger", "brb"}, {"expansion", "be right back"}, {"enabled", true}}});
        open();
        auto* w = fixture_.window.get();
        auto* view = w->settings();
        auto* scroll = view->findChild<QScrollArea*>("settings_scroll");
        auto* menu = view->findChild<QComboBox*>("language_menu");
        scroll->ensureWidgetVisible(menu, 0, 200);
        QTest::qWait(200);
        save(w, "settings-language");
        QImage screen = grab_screen();
        QVERIFY(near(screen.pixelColor(menu->mapToGlobal(QPoint(menu->width() - 40, 4))), QColor(ui::theme::SURFACE_2)));
        // The scrollbar: a dark track with a SURFACE_3 handle, no light grey.
        QScrollBar* bar = scroll->verticalScrollBar();
        QVERIFY(bar->isVisible());
        const QRect bar_rect = global_rect(bar, bar->rect());
        QCOMPARE(light_pixels(screen, bar_rect), 0);
        int handle = 0;
        for (int y = bar_rect.top(); y <= bar_rect.bottom(); ++y)
            if (near(screen.pixelColor(bar_rect.center().x(), y), QColor(ui::theme::SURFACE_3))) ++handle;
        QVERIFY2(handle >= 24, qPrintable(QString::number(handle)));

        // A real wheel turn over the closed drop-down: the page moves, the language stays.
        const int before = bar->value();
        const QPoint over = menu->mapToGlobal(menu->rect().center());
        QVERIFY(xdotool({"mousemove", "--sync", QString::number(over.x()), QString::number(over.y())}));
        QVERIFY(xdotool({"click", "5"}));
        QTRY_VERIFY(bar->value() > before);
        QTest::qWait(100);
        QCOMPARE(menu->currentText(), QString("English"));
        QVERIFY(core::load_config()->get_string("language") == "en");
        QVERIFY(!menu->hasFocus());

        // Its open list is dark too.
        QTest::mouseClick(menu, Qt::LeftButton);
        QTRY_VERIFY(menu->view()->isVisible());
        QTest::qWait(200);
        save(menu->view()->window(), "settings-language-open");
        QWidget* list = menu->view()->viewport();
        QVERIFY(near(grab_screen().pixelColor(list->mapToGlobal(QPoint(list->width() - 6, list->height() - 4))),
                     QColor(ui::theme::SURFACE)));
        QTest::keyClick(menu->view(), Qt::Key_Escape);
        QTRY_VERIFY(!menu->view()->isVisible());
        QCOMPARE(menu->currentText(), QString("English"));

        // The clean-up card's radio buttons: dark when off, teal when chosen.
        auto* off = view->findChild<QRadioButton*>("cleanup_off");
        auto* light = view->findChild<QRadioButton*>("cleanup_light");
        scroll->ensureWidgetVisible(off, 0, 120);
        QTest::qWait(200);
        screen = grab_screen();
        QVERIFY(near(screen.pixelColor(indicator(off, QStyle::SE_RadioButtonIndicator).center()), QColor(ui::theme::SURFACE_2)));
        QVERIFY(near(screen.pixelColor(indicator(light, QStyle::SE_RadioButtonIndicator).center()), QColor(ui::theme::ACCENT)));

        // A long hint breaks at its wrap width: nothing is drawn to its right.
        auto* hint = view->findChild<QLabel*>("ai_hint");
        auto* wrap = dynamic_cast<ui::WrapLabel*>(hint);
        QVERIFY(wrap && wrap->wrap_width() == 600);
        QVERIFY(hint->width() > 640);
        scroll->ensureWidgetVisible(hint, 0, 120);
        QTest::qWait(200);
        screen = grab_screen();
        QCOMPARE(light_pixels(screen, global_rect(hint, QRect(604, 0, hint->width() - 604, hint->height()))), 0);
        QVERIFY(light_pixels(screen, global_rect(hint, QRect(0, 0, 600, hint->height()))) > 100);

        auto* del = view->findChild<QPushButton*>("snippet_delete_0");
        scroll->ensureWidgetVisible(del, 0, 120);
        QTest::qWait(200);
        save(w, "settings-snippets");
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
        shoot_and_close("confirm_dialog", "dialog-confirm", "cancel_button", [](QDialog* d) {
            // Clearing the history is destructive: "Confirm" is a danger button, not teal.
            auto* confirm = d->findChild<QPushButton*>("confirm_button");
            QTest::qWait(150);
            const QColor inside = screen_colour(confirm, QPoint(6, confirm->height() / 2));
            QVERIFY2(!near(inside, QColor(ui::theme::ACCENT)) && near(inside, QColor(ui::theme::BG)), qPrintable(inside.name()));
        });
        click(view, "clear_history");
        shoot_and_close("bug_report_dialog", "dialog-bug-report", "cancel_button", [](QDialog* d) {
            d->findChild<QPlainTextEdit*>("report_message")->setPlainText("The paste lands twice in the terminal.");
            d->findChild<QLineEdit*>("report_email")->setText("me@example.org");
            QTest::qWait(150);
            auto* box = d->findChild<QCheckBox*>("include_diagnostics");
            QVERIFY(near(grab_screen().pixelColor(indicator(box, QStyle::SE_CheckBoxIndicator).center()),
                         QColor(ui::theme::ACCENT)));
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
