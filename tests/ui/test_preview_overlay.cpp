// The live preview bar's logic on the offscreen platform: the shown text,
// positions, dragging with the saved position, and the window's wiring of
// the engine's preview show/text/hide.
#include "qtest_app.hpp"
#include "window_fixture.hpp"
#include "ui/preview/preview_overlay.hpp"
#include "ui/theme/theme.hpp"
#include "ui/window/parlino_app.hpp"

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QTest>

#include <memory>

using namespace loquanta;
using ui::PreviewOverlay;

namespace {

const QString kPlaceholder = QString::fromUtf8("Listening\u2026");
const QString kEllipsis = QString::fromUtf8("\u2026");

// A mouse event on the bar at a screen position, as the window system sends it.
void send_mouse(QWidget* target, QEvent::Type type, QPoint global, Qt::MouseButtons buttons) {
    const QPointF local = target->mapFromGlobal(QPointF(global));
    QMouseEvent event(type, local, QPointF(global), Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

// Out of line, so the compiler sees the null checks (GCC warns inside Qt's inline accessors otherwise).
[[gnu::noinline]] bool shown(const QWidget* w) { return w != nullptr && w->isVisible(); }
[[gnu::noinline]] bool shown(const PreviewOverlay* bar) { return bar != nullptr && shown(bar->window()); }
[[gnu::noinline]] QString text_of(const PreviewOverlay* bar) {
    return bar != nullptr && bar->label() != nullptr ? bar->label()->text() : QString("<no bar>");
}

}  // namespace

class PreviewOverlayLogic : public QObject {
    Q_OBJECT

    test::WindowFixture fixture_;

private Q_SLOTS:
    void init() { fixture_.set_up(); }
    void cleanup() { fixture_.tear_down(); }

    void shown_text_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("max");
        QTest::addColumn<QString>("shown");
        const QString thirty = "abcdefghij klmnopqrst uvwxyz12";
        QTest::newRow("empty") << "" << 20 << kPlaceholder;
        QTest::newRow("blank") << " \t\n " << 20 << kPlaceholder;
        QTest::newRow("trimmed") << "  hello there \n" << 20 << "hello there";
        QTest::newRow("exactly the maximum") << thirty.left(20) << 20 << thirty.left(20);
        QTest::newRow("30 of 20 keeps the last 19") << thirty << 20 << kEllipsis + thirty.right(19);
        // Characters, not UTF-16 units: each emoji is one character of two units.
        QString emoji;
        for (int i = 0; i < 25; ++i) emoji += QString::fromUtf8(i % 2 ? "\U0001F600" : "\u00e9");
        QString tail;
        for (int i = 6; i < 25; ++i) tail += QString::fromUtf8(i % 2 ? "\U0001F600" : "\u00e9");
        QTest::newRow("code points") << emoji << 20 << kEllipsis + tail;
    }
    void shown_text() {
        QFETCH(QString, text);
        QFETCH(int, max);
        QFETCH(QString, shown);
        QCOMPARE(PreviewOverlay::shown_text(text, max), shown);
    }

    void parse_pos() {
        using P = std::optional<std::pair<int, int>>;
        const std::vector<std::pair<std::string, P>> cases = {
            {"100, 200", std::make_pair(100, 200)}, {" -5 , 7 ", std::make_pair(-5, 7)},
            {"100", std::nullopt},                  {"", std::nullopt},
            {"a,5", std::nullopt},                  {"1,2,3", std::nullopt},
            {"1.5,2", std::nullopt},                {",", std::nullopt},
        };
        for (const auto& [text, expected] : cases)
            QVERIFY2(PreviewOverlay::_parse_pos(text) == expected, text.c_str());
    }

    void placement() {
        const QRect screen(0, 0, 1024, 768);
        const QSize bar(600, 64);
        QCOMPARE(PreviewOverlay::placement(screen, bar, std::make_pair(100, 200)), QPoint(100, 200));
        // Beyond the screen: pulled back so that 80 by 40 pixels stay on it.
        QCOMPARE(PreviewOverlay::placement(screen, bar, std::make_pair(5000, 5000)), QPoint(944, 728));
        QCOMPARE(PreviewOverlay::placement(screen, bar, std::make_pair(-50, -9)), QPoint(0, 0));
        // No saved position: centred, 80 pixels above the bottom edge.
        QCOMPARE(PreviewOverlay::placement(screen, bar, std::nullopt), QPoint(212, 624));
        QCOMPARE(PreviewOverlay::placement(screen, QSize(), std::nullopt), QPoint(232, 624));  // 560 by 64 until known
        QCOMPARE(PreviewOverlay::placement(QRect(0, 0, 400, 100), bar, std::nullopt), QPoint(0, 0));
    }

    void shows_places_and_cuts() {
        auto cfg = core::load_config();
        cfg->set("preview_pos", "100, 200");
        PreviewOverlay bar(cfg, 0);
        QCOMPARE(bar.max_chars(), ui::PREVIEW_DEFAULT_MAX_CHARS);
        QVERIFY(bar.window() && !shown(&bar));
        QVERIFY(bar.window()->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
        QVERIFY(bar.window()->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        QVERIFY(bar.window()->windowFlags().testFlag(Qt::FramelessWindowHint));
        QVERIFY(bar.window()->testAttribute(Qt::WA_ShowWithoutActivating));
        bar.show();
        QVERIFY(shown(&bar));
        QCOMPARE(bar.window()->pos(), QPoint(100, 200));
        QCOMPARE(text_of(&bar), kPlaceholder);
        bar.set_text(QString(200, 'x'));
        QCOMPARE(text_of(&bar), kEllipsis + QString(119, 'x'));
        bar.hide();
        QVERIFY(!shown(&bar));
        bar.show();  // reused: the placeholder again
        QCOMPARE(text_of(&bar), kPlaceholder);
        bar.destroy();
        QVERIFY(bar.window() == nullptr);
        bar.show();  // after destroy every call does nothing
        bar.set_text("late");
        bar.hide();
    }

    // A running text too long for one line wraps, and the bar grows to show
    // every line of it; a short one shrinks it back.
    void grows_with_wrapped_text() {
        PreviewOverlay bar(nullptr, 200);
        bar.show();
        QWidget* w = bar.window();
        const int one_line = w->height();
        bar.set_text(QString("word ").repeated(30));
        QLabel* label = bar.label();
        QVERIFY(w->height() > one_line);
        QVERIFY(label->height() >= label->heightForWidth(label->width()));
        bar.set_text("short");
        QCOMPARE(w->height(), one_line);
    }

    // Dragging from any part of the bar moves it; the release saves "x,y".
    void drag_saves_the_position() {
        auto cfg = core::load_config();
        cfg->set("preview_pos", "50,60");
        PreviewOverlay bar(cfg, 20);
        bar.show();
        QWidget* w = bar.window();
        QCOMPARE(w->pos(), QPoint(50, 60));
        for (QWidget* part : {static_cast<QWidget*>(bar.label()), w->findChild<QWidget*>("preview_live"), w}) {
            const QPoint start = w->pos() + QPoint(8, 8);
            send_mouse(part, QEvent::MouseButtonPress, start, Qt::LeftButton);
            send_mouse(part, QEvent::MouseMove, start + QPoint(60, 30), Qt::LeftButton);
            send_mouse(part, QEvent::MouseMove, start + QPoint(110, 45), Qt::LeftButton);
            send_mouse(part, QEvent::MouseButtonRelease, start + QPoint(110, 45), Qt::NoButton);
        }
        QCOMPARE(w->pos(), QPoint(50 + 330, 60 + 135));
        QCOMPARE(cfg->get_string("preview_pos"), std::string("380,195"));
        QCOMPARE(core::load_config()->get_string("preview_pos"), std::string("380,195"));  // on disk
        // A move without a press before it does nothing.
        send_mouse(w, QEvent::MouseMove, QPoint(900, 700), Qt::NoButton);
        QCOMPARE(w->pos(), QPoint(380, 195));
    }

    // The engine's callbacks (from its threads) reach one bar made at the
    // first show with preview_max_chars, reused until quit.
    void window_drives_the_bar() {
        auto& window = fixture_.open(true, "tiny", false);
        window.controller().cfg()->set("preview_max_chars", 20);
        window.controller().ensure_engine_started();
        auto fake = fixture_.fakes.engine(1);
        QTRY_VERIFY(fake != nullptr);
        QVERIFY(window.preview_overlay() == nullptr);
        fake->fire({[](const engine::EngineCallbacks& cb) {
            cb.on_preview_show();
            cb.on_preview_text("one two three four five six seven");
        }});
        fake->join();
        QTRY_VERIFY(shown(window.preview_overlay()));
        QPointer<PreviewOverlay> bar = window.preview_overlay();
        QCOMPARE(bar->max_chars(), 20);
        QTRY_COMPARE(text_of(bar), kEllipsis + QString("four five six seven"));
        fake->fire({[](const engine::EngineCallbacks& cb) { cb.on_preview_hide(); }});
        fake->join();
        QTRY_VERIFY(!shown(bar));
        window.controller().cfg()->set("preview_max_chars", 50);  // read at the first show only
        fake->fire({[](const engine::EngineCallbacks& cb) { cb.on_preview_show(); }});
        fake->join();
        QTRY_VERIFY(shown(bar));
        QCOMPARE(window.preview_overlay(), bar.data());
        QCOMPARE(bar->max_chars(), 20);
        QCOMPARE(text_of(bar), kPlaceholder);
        QPointer<QWidget> bar_window = bar->window();
        window.quit();
        QVERIFY(bar_window.isNull());
    }
};

int main(int argc, char** argv) { return loquanta::test::run_offscreen_tests<PreviewOverlayLogic>(argc, argv); }

#include "test_preview_overlay.moc"
