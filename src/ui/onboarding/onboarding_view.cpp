/*
 * Runs the first-run set-up as a chain of pages in one widget: welcome, hardware scan, model
 * choice, download and, where it applies, the GPU runtime, ending in a callback to the owner. Each
 * step builds its page through new_page, which also raises a serial number. Background tasks work
 * on captured copies and shared pointers and hand results back through page_poster, which drops
 * them once the page has changed. The scan result is kept so that a cancelled or failed download
 * can return to the choice.
 */
#include "ui/onboarding/onboarding_view.hpp"

#include "asr/speed_estimate.hpp"
#include "core/logging.hpp"
#include "models/catalog.hpp"
#include "ui/icon/brand_icon.hpp"
#include "ui/notify/notices.hpp"
#include "ui/theme/theme.hpp"
#include "ui/widgets/buttons.hpp"
#include "ui/widgets/card.hpp"
#include "ui/widgets/dot_rating.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/widgets/microphone_picker.hpp"
#include "ui/widgets/stat_row.hpp"
#include "ui/window/task_runner.hpp"
#include "ui/window/ui_post.hpp"
#include "util/pyformat.hpp"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>
#include <mutex>
#include <optional>

namespace loquanta::ui {

namespace {

core::Logger log() { return core::get_logger("parlino.gui"); }

QString qs(const std::string& s) { return QString::fromStdString(s); }

QLabel* label(QWidget* parent, const QString& text, const char* role, const QString& colour,
              const char* name = nullptr) {
    return text_label(parent, text, role, colour, name);
}

// A muted hint, centred in its column at a fixed wrap width.
QLabel* centred_hint(QWidget* parent, const QString& text, int wrap, const char* name = nullptr) {
    auto* l = hint_label(parent, text, theme::TEXT_MUTED, wrap);
    l->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    l->setFixedWidth(wrap);
    if (name) l->setObjectName(name);
    return l;
}

// The spacing is added to the column itself, so a zero above or below leaves no item behind.
void add_centred(QVBoxLayout* column, QWidget* w, int above = 0, int below = 0) {
    if (above) column->addSpacing(above);
    column->addWidget(w, 0, Qt::AlignHCenter);
    if (below) column->addSpacing(below);
}

QProgressBar* progress_bar(QWidget* parent, int width, int height, const char* name) {
    auto* bar = new QProgressBar(parent);
    bar->setObjectName(name);
    bar->setFixedSize(width, height);
    bar->setTextVisible(false);
    // The corner radius is half the height, which gives round ends: a bar 16 px high gets 8 px.
    // The integer fills both uses of the third placeholder.
    bar->setStyleSheet(QString("QProgressBar { background: %1; border: none; border-radius: %3px; }"
                               "QProgressBar::chunk { background: %2; border-radius: %3px; }")
                           .arg(theme::SURFACE_2, theme::ACCENT)
                           .arg(height / 2));
    return bar;
}

// Buttons side by side, 6 px on both sides of each.
QHBoxLayout* button_row(std::initializer_list<QPushButton*> buttons) {
    // The row has no parent yet. The caller hands it to a widget with setLayout, which takes
    // ownership of the layout and makes the buttons children of that widget.
    auto* row = new QHBoxLayout();
    row->setSpacing(0);
    for (auto* b : buttons) {
        row->addSpacing(6);
        row->addWidget(b);
        row->addSpacing(6);
    }
    return row;
}

// A model row: pressing anywhere on it (its labels pass presses on) selects the model.
class ModelRow : public QFrame {
public:
    ModelRow(QWidget* parent, std::function<void()> on_press) : QFrame(parent), on_press_(std::move(on_press)) {}

protected:
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && on_press_) on_press_();
        QFrame::mousePressEvent(event);
    }

private:
    std::function<void()> on_press_;
};

// By property, not by object name: model ids hold dots, which a selector reads as a class.
void set_row_look(QFrame* row, const char* border) {
    // The selector matches only frames whose model_row property is true, so model_row must set
    // that property for the look to apply. Labels are QFrames too and would otherwise get the
    // border as well.
    row->setStyleSheet(QString("QFrame[model_row=\"true\"] { background: %1; border: 2px solid %2; border-radius: %3px; }")
                           .arg(theme::SURFACE, border)
                           .arg(theme::RADIUS));
}

// Hands a download's progress to the UI thread. The hub client reports every
// few kilobytes from several workers: the reports are folded into the meter
// on the reporting thread and only the latest reading waits for the UI, with
// at most one post in flight, so the UI never falls behind and never misses
// the last reading.
class ProgressForwarder : public std::enable_shared_from_this<ProgressForwarder> {
public:
    using Sink = std::function<void(const onboarding::DownloadMeter::Shown&)>;
    ProgressForwarder(std::function<void(std::function<void()>)> post, Sink sink)
        : post_(std::move(post)), sink_(std::move(sink)) {}

    void report(double fraction, std::uint64_t done, std::uint64_t total, const std::string& description) {
        {
            // Several workers may report at once, and the meter has no lock of its own. Updating
            // it and replacing the pending reading under one lock keeps the readings in order, so
            // an older one cannot overwrite a newer one.
            std::lock_guard lock(mutex_);
            auto shown = meter_.update(fraction, done, total, description);
            // A reading without detail means "keep the line as it is". If it replaces one that
            // still waits with a detail, that text would never be shown, so it is carried over.
            if (!shown.detail && pending_) shown.detail = pending_->detail;
            pending_ = std::move(shown);
            // A post is already on its way and will pick up the reading just stored. If the page
            // has gone and that post was dropped, posted_ stays true, so later reports only update
            // the stored reading and queue nothing more.
            if (posted_) return;
            posted_ = true;
        }
        // The forwarder lives as long as a post holds it.
        post_([self = shared_from_this()] { self->deliver(); });
    }

private:
    void deliver() {
        std::optional<onboarding::DownloadMeter::Shown> shown;
        {
            // Taking the reading and clearing posted_ happen under one lock. A report that comes
            // before this is part of the reading taken; one that comes after finds posted_ false
            // and posts again, so the last reading always has a post to carry it.
            std::lock_guard lock(mutex_);
            shown.swap(pending_);
            posted_ = false;
        }
        // The sink runs after the lock is released, so workers can go on reporting while the
        // widgets are updated.
        if (shown) sink_(*shown);
    }

    std::function<void(std::function<void()>)> post_;
    Sink sink_;
    std::mutex mutex_;
    onboarding::DownloadMeter meter_;
    std::optional<onboarding::DownloadMeter::Shown> pending_;
    bool posted_ = false;
};

}  // namespace

// The configuration is read through cfg_ in the last initialiser because the parameter has been
// moved from by then; cfg_ must therefore be initialised before download_root_. The root is
// resolved once here and used for the whole flow. The body creates post_ and grid_ before
// show_welcome, since new_page puts its page into grid_.
OnboardingView::OnboardingView(QWidget* parent, core::ConfigPtr cfg, std::shared_ptr<OnboardingServices> services,
                               TaskRunner& tasks, Done done)
    : QWidget(parent),
      cfg_(std::move(cfg)),
      services_(std::move(services)),
      tasks_(tasks),
      done_(std::move(done)),
      download_root_(core::resolve_download_root(*cfg_)) {
    setObjectName("onboarding_view");
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QString("QWidget#onboarding_view { background: %1; }").arg(theme::BG));
    post_ = PostTarget::create(this);
    grid_ = new QGridLayout(this);
    grid_->setContentsMargins(0, 0, 0, 0);
    grid_->setRowStretch(0, 1);
    grid_->setColumnStretch(0, 1);
    show_welcome();
}

// Tasks may still be running and hold the post target through their own shared pointer. Telling it
// to forget the view is what lets them end later without reaching a destroyed widget.
OnboardingView::~OnboardingView() { post_->forget(); }

// Returns a function that workers use to run code on the current page. The serial is read when
// this is called, so call it after new_page: taken earlier, it would belong to the page before and
// every post would be dropped. For example, a poster made at serial 3 does nothing once the view
// is at serial 4, even if the new page shows the same step.
std::function<void(std::function<void()>)> OnboardingView::page_poster() {
    const int serial = page_serial_;
    auto target = post_;
    OnboardingView* view = this;  // the target drops every post once the view is gone
    return [target, serial, view](std::function<void()> fn) {
        target->post([view, serial, fn = std::move(fn)] {
            // The comparison is made when the post runs and not when it is queued, so a result
            // that was already waiting during a page change is dropped too.
            if (view->page_serial_ == serial) fn();
        });
    };
}

// Replaces the current page and returns the column that the caller fills; the column's
// parentWidget is the parent for the new page's widgets. A centred page keeps its column at its
// natural size in the middle, while an uncentred one lets it fill the view.
QVBoxLayout* OnboardingView::new_page(Step step, const char* name, bool centred) {
    if (page_) {
        page_->hide();
        page_->deleteLater();  // the button that brought us here lives on it
    }
    step_ = step;
    // From here on, posts made for the previous page are dropped. The widget pointers below belong
    // to that page and are cleared with it, so handlers that test them find null and not a widget
    // awaiting deletion.
    ++page_serial_;
    bar_ = nullptr;
    percent_ = nullptr;
    detail_ = nullptr;
    gpu_log_ = nullptr;
    row_widgets_.clear();
    auto* page = new QWidget(this);
    page->setObjectName(name);
    page->setAttribute(Qt::WA_StyledBackground, true);
    // The rule names the page, so the transparent background is not inherited by the buttons,
    // cards and fields placed on it.
    page->setStyleSheet(QString("QWidget#%1 { background: transparent; }").arg(name));
    grid_->addWidget(page, 0, 0);
    page_ = page;
    page->show();
    auto* page_grid = new QGridLayout(page);
    page_grid->setContentsMargins(0, 0, 0, 0);
    page_grid->setRowStretch(0, 1);
    page_grid->setColumnStretch(0, 1);
    auto* column_host = new QWidget(page);
    column_host->setObjectName("column");
    auto* column = new QVBoxLayout(column_host);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    if (centred) page_grid->addWidget(column_host, 0, 0, Qt::AlignCenter);
    else page_grid->addWidget(column_host, 0, 0);
    return column;
}

// Step 1.
void OnboardingView::show_welcome() {
    QVBoxLayout* column = new_page(Step::Welcome, "welcome_page");
    QWidget* host = column->parentWidget();
    auto* icon = new QLabel(host);
    icon->setPixmap(make_header_icon(96));
    add_centred(column, icon, 10, 14);
    add_centred(column, label(host, "Welcome to Loquanta", "title", theme::TEXT, "welcome_title"));
    const std::string tagline =
        "Free, private, offline voice typing for " + onboarding::system_family() + ".";
    add_centred(column, label(host, qs(tagline), "h3", theme::ACCENT, "tagline"), 4, 18);

    auto* chips = new QHBoxLayout();
    chips->setSpacing(0);
    const char* chip_texts[3][3] = {{"1", "Press your trigger", "A key combo or mouse button."},
                                    {"2", "Speak naturally", "Loquanta records your microphone."},
                                    {"3", "It types for you", "Transcribed locally, pasted in place."}};
    for (const auto& chip_text : chip_texts) {
        auto* chip = new QFrame(host);
        chip->setObjectName(QString("chip_%1").arg(chip_text[0]));
        chip->setFixedSize(180, 130);
        // The selector carries the chip's own object name. A plain QFrame rule would also match
        // the labels inside, as QLabel is a QFrame, and draw a border round each of them.
        chip->setStyleSheet(QString("QFrame#%1 { background: %2; border: 1px solid %3; border-radius: %4px; }")
                                .arg(chip->objectName(), theme::SURFACE, theme::BORDER)
                                .arg(theme::RADIUS));
        auto* inner = new QVBoxLayout(chip);
        inner->setContentsMargins(10, 16, 10, 8);
        inner->setSpacing(0);
        inner->addWidget(label(chip, chip_text[0], "h1", theme::ACCENT), 0, Qt::AlignHCenter);
        inner->addSpacing(2);
        inner->addWidget(label(chip, chip_text[1], "body_bold", theme::TEXT), 0, Qt::AlignHCenter);
        inner->addSpacing(4);
        auto* line = hint_label(chip, chip_text[2], theme::TEXT_MUTED, 150);
        line->setFixedWidth(150);  // so that the wrapped height is known
        line->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        line->setStyleSheet(line->styleSheet() + " background: transparent;");
        inner->addWidget(line, 0, Qt::AlignHCenter);
        inner->addStretch(1);
        chips->addSpacing(10);
        chips->addWidget(chip);
        chips->addSpacing(10);
    }
    column->addLayout(chips);
    column->addSpacing(22);
    add_centred(column,
                centred_hint(host,
                             "Everything runs on your PC. Your voice never leaves the machine. We'll scan your "
                             "hardware and pick the best model for you next.",
                             520),
                0, 14);
    // Before anything else: does Loquanta hear the user?
    add_centred(column, new MicrophonePicker(host, cfg_, tasks_), 0, 18);
    auto* start = accent_button(host, QString::fromUtf8("Get started  \u2192"), [this] { start_scan(); });
    start->setObjectName("get_started_button");
    start->setFixedSize(220, 46);
    add_centred(column, start);
}

// Step 2: detection, recommendations and their measured speed, off the UI thread.
void OnboardingView::start_scan() {
    QVBoxLayout* column = new_page(Step::Scanning, "scanning_page");
    QWidget* host = column->parentWidget();
    auto* spinner = label(host, QString::fromUtf8("\u25D3"), "huge", theme::ACCENT, "spinner");
    add_centred(column, spinner, 20, 10);
    add_centred(column, label(host, QString::fromUtf8("Scanning your hardware\u2026"), "h1", theme::TEXT));
    add_centred(column,
                centred_hint(host, "Detecting your GPU, CPU, and memory to recommend the best speech model.", 420), 8);
    // The timer belongs to the label, so it stops when the page goes.
    auto* timer = new QTimer(spinner);
    // The lambda is copied into the connection, so the frame index lives in a shared integer. It
    // runs 0 to 3 and wraps, one full turn in 4 * 180 = 720 ms.
    auto frame = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, spinner, [spinner, frame] {
        static const char* frames[] = {"\u25D0", "\u25D3", "\u25D1", "\u25D2"};
        *frame = (*frame + 1) % 4;
        spinner->setText(QString::fromUtf8(frames[*frame]));
    });
    timer->start(180);

    // The task gets its own share of the services, so they outlive the view if it closes during
    // the scan. The poster is made after new_page and so belongs to the scanning page.
    auto services = services_;
    auto post = page_poster();
    OnboardingView* self = this;  // posts run only while the view lives
    tasks_.start("onboarding-scan", [services, post, self] {
        ScanResult scan;
        // Both calls share one handler, so a failure in either replaces the hardware with the
        // fallback. Recommendations are then asked for again to match it, first from the services
        // and, if that throws too, straight from models::recommend_models.
        try {
            scan.hardware = services->detect_hardware();
            scan.recommendations = services->recommend_models(scan.hardware);
        } catch (const std::exception& e) {
            log().warning("Hardware detection failed: %s", e.what());
            scan.hardware = models::fallback_hardware();
            try {
                scan.recommendations = services->recommend_models(scan.hardware);
            } catch (...) {
                scan.recommendations = models::recommend_models(scan.hardware);
            }
        }
        std::vector<std::string> ids;
        for (const auto& r : scan.recommendations) ids.push_back(r.model_id);
        try {
            // Without recommendations there is nothing to measure. If the estimate throws, speeds
            // stays empty, so order_by_speed leaves the rows as they were and no row shows a
            // speed.
            if (!ids.empty()) scan.speeds = services->estimate_speeds(ids);
        } catch (const std::exception& e) {
            log().info("No speed estimate: %s", e.what());
        }
        // A posted function may be copied on its way to the UI thread; the shared pointer lets the
        // copies refer to one result, which is moved out when the post runs.
        auto result = std::make_shared<ScanResult>(std::move(scan));
        post([self, result] {
            self->show_choice(std::move(*result));
        });
    });
}

// Step 3.
void OnboardingView::show_choice(ScanResult scan) {
    scan_ = scan;
    hardware_ = scan.hardware;
    speeds_ = scan.speeds;
    rows_ = onboarding::order_by_speed(scan.recommendations, speeds_);
    gpu_present_ = scan.hardware.gpu.present;
    // The first recommendation is selected on each visit, also when coming back from a download.
    // It is the top row as well, because order_by_speed never moves the first one. With no
    // recommendations the configured model is used.
    selected_ = scan.recommendations.empty() ? cfg_->get_string("model") : scan.recommendations.front().model_id;

    // This page is not centred: the model list should take all the height the window can give.
    QVBoxLayout* column = new_page(Step::Choice, "choice_page", false);
    QWidget* host = column->parentWidget();
    const models::HardwareInfo& hw = *hardware_;

    auto* header = new QVBoxLayout();
    header->setContentsMargins(8, 4, 8, 8);
    header->setSpacing(0);
    header->addWidget(label(host, "Here's your PC", "h1", theme::TEXT), 0, Qt::AlignLeft);
    header->addSpacing(8);
    auto* card = new Card(host);
    card->setObjectName("hardware_card");
    auto* stats = new QVBoxLayout();
    stats->setContentsMargins(18, 16, 18, 16);
    stats->setSpacing(8);
    // An empty name from the scan is replaced by a direct query, so the System row is not left
    // without a value on that account.
    const std::string system = hw.os.empty() ? models::os_name() : hw.os;
    struct Stat {
        const char* icon;
        const char* name;
        std::string value;
        const char* colour;
        const char* object;
    };
    // The system row shows a desktop computer: the fonts we rely on have no window glyph.
    for (const Stat& s : {Stat{"\U0001F3AE", "GPU", onboarding::gpu_text(hw.gpu),
                               hw.gpu.present ? theme::OK : theme::TEXT_MUTED, "stat_gpu"},
                          Stat{"\U0001F9E0", "CPU", onboarding::cpu_text(hw.cpu), theme::TEXT, "stat_cpu"},
                          Stat{"\U0001F4BE", "Memory", onboarding::memory_text(hw.ram_gb), theme::TEXT, "stat_memory"},
                          Stat{"\U0001F5A5", "System", system, theme::TEXT, "stat_system"}}) {
        auto* row = new StatRow(card, s.name, qs(s.value), s.colour, QString::fromUtf8(s.icon));
        row->setObjectName(s.object);
        stats->addWidget(row);
    }
    card->grid()->addLayout(stats, 0, 0);
    header->addWidget(card);
    column->addLayout(header);

    auto* heading = label(host, "Choose your speech model", "h2", theme::TEXT);
    heading->setContentsMargins(8, 12, 8, 2);
    column->addWidget(heading, 0, Qt::AlignLeft);

    auto* scroll = new QScrollArea(host);
    scroll->setObjectName("model_list");
    // The list body follows the width of the view, so only the height needs scrolling when there
    // are more rows than fit.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setStyleSheet("QScrollArea { background: transparent; }");
    auto* list = new QWidget(scroll);
    list->setObjectName("model_list_body");
    list->setStyleSheet("QWidget#model_list_body { background: transparent; }");
    auto* list_column = new QVBoxLayout(list);
    list_column->setContentsMargins(4, 0, 4, 0);
    list_column->setSpacing(0);
    for (const auto& rec : rows_) {
        list_column->addSpacing(5);
        list_column->addWidget(model_row(list, rec));
        list_column->addSpacing(5);
    }
    // The stretch takes up spare height, which keeps a short list at the top instead of spreading
    // its rows apart.
    list_column->addStretch(1);
    scroll->setWidget(list);
    scroll->viewport()->setAutoFillBackground(false);
    // The stretch factor gives the list the space that the hardware card and the footer leave
    // over.
    column->addWidget(scroll, 1);

    auto* footer = new QHBoxLayout();
    footer->setContentsMargins(8, 8, 8, 2);
    auto* later = hint_label(host, "You can change or add models later in Settings.", theme::TEXT_FAINT);
    later->setWordWrap(false);
    footer->addWidget(later, 0, Qt::AlignLeft | Qt::AlignVCenter);
    footer->addStretch(1);
    // The label starts empty and serves both steps of the folder route: it shows "Checking" and
    // "Copying" while a task runs, and the reason if one fails.
    folder_error_ = label(host, "", "small", theme::DANGER, "folder_error");
    folder_error_->setWordWrap(true);
    footer->addWidget(folder_error_, 0, Qt::AlignVCenter);
    auto* folder = secondary_button(host, QString::fromUtf8("Use a model folder\u2026"), [this] { use_model_folder(); });
    folder->setObjectName("use_model_folder_button");
    folder->setFixedHeight(46);
    footer->addWidget(folder);
    footer->addSpacing(8);
    // Qt reads a single ampersand in a button text as a keyboard shortcut mark, so it is doubled
    // to show one.
    auto* go = accent_button(host, QString::fromUtf8("Download && continue  \u2192"), [this] { start_download(); });
    go->setObjectName("download_continue_button");
    go->setFixedSize(230, 46);
    footer->addWidget(go);
    column->addLayout(footer);
    // This has to come after the rows are built, as it works through row_widgets_, which model_row
    // fills.
    mark_selection();
}

// Builds one selectable row and registers it in row_widgets_ for mark_selection. An id that the
// catalog does not know still gets a row: the id stands in for the label, both ratings are passed
// as nullopt, the size reads "?" and the language falls to "Multilingual".
QFrame* OnboardingView::model_row(QWidget* parent, const models::ModelRecommendation& rec) {
    const models::ModelInfo* m = models::get_model(rec.model_id);
    const std::string id = rec.model_id;
    // The press handler keeps its own copy of the id, so it does not depend on the recommendation
    // that was passed in by reference.
    auto* row = new ModelRow(parent, [this, id] { select_model(id); });
    row->setObjectName(qs("model_row_" + id));
    row->setProperty("model_row", true);
    auto* grid = new QGridLayout(row);
    grid->setContentsMargins(0, 0, 16, 14);
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(2);
    grid->setColumnStretch(1, 1);

    auto* dot = label(row, QString::fromUtf8("\u25CB"), "h2", theme::TEXT_FAINT);
    dot->setObjectName(qs("model_dot_" + id));
    dot->setFixedWidth(24);
    dot->setContentsMargins(0, 0, 0, 0);
    auto* dot_box = new QVBoxLayout();
    dot_box->setContentsMargins(16, 14, 8, 14);
    dot_box->addWidget(dot, 0, Qt::AlignTop);
    // The dot spans all three grid rows, beside the title, the reason and the details.
    grid->addLayout(dot_box, 0, 0, 3, 1);

    auto* title = new QHBoxLayout();
    title->setContentsMargins(0, 14, 0, 0);
    title->setSpacing(0);
    title->addWidget(label(row, qs(m ? m->label : id), "h3", theme::TEXT));
    title->addSpacing(8);
    auto* tier = new Badge(row, qs(std::string(theme::tier_label(rec.tier))), theme::tier_color(rec.tier),
                           rec.tier == "recommended" ? theme::ON_ACCENT : theme::ON_TIER);
    tier->setObjectName(qs("tier_" + id));
    title->addWidget(tier);
    title->addSpacing(8);
    title->addStretch(1);
    if (services_->is_downloaded(id, download_root_)) {
        auto* installed = new Badge(row, "Installed", theme::OK, theme::ON_OK);
        installed->setObjectName(qs("installed_" + id));
        title->addWidget(installed);
    }
    grid->addLayout(title, 0, 1);

    auto* reason = hint_label(row, qs(rec.reason), theme::TEXT_MUTED, 520);
    reason->setFixedWidth(520);
    reason->setMinimumHeight(reason->heightForWidth(520));  // nested grids would otherwise give it one line
    reason->setStyleSheet(reason->styleSheet() + " background: transparent;");
    grid->addWidget(reason, 1, 1);

    auto* spec = new QHBoxLayout();
    spec->setContentsMargins(0, 4, 0, 0);
    spec->setSpacing(6);
    spec->addWidget(label(row, "Accuracy", "small", theme::TEXT_FAINT));
    spec->addWidget(new DotRating(row, m ? std::optional<int>(m->quality) : std::nullopt, 5, theme::ACCENT));
    spec->addSpacing(8);
    spec->addWidget(label(row, "Speed", "small", theme::TEXT_FAINT));
    spec->addWidget(new DotRating(row, m ? std::optional<int>(m->speed) : std::nullopt, 5, theme::INFO));
    spec->addSpacing(8);
    const std::string line = util::pyformat(
        "\u00b7  %s download  \u00b7  %s", onboarding::size_text(m ? std::optional<int>(m->disk_mb) : std::nullopt),
        m && m->languages == "en" ? "English" : "Multilingual");
    spec->addWidget(label(row, qs(line), "small", theme::TEXT_MUTED));
    // Only measured models get a speed text. The dots before it come from the catalog, so a row
    // may show dots without a measured figure.
    if (auto it = speeds_.find(id); it != speeds_.end()) {
        spec->addSpacing(8);
        spec->addWidget(label(row, qs("\u00b7  " + asr::format_speed_estimate(it->second)), "small", theme::INFO,
                              ("speed_" + id).c_str()));
    }
    spec->addStretch(1);
    grid->addLayout(spec, 2, 1);

    // The id is the key that mark_selection compares with selected_. Without this entry a press
    // would still change the selection, but the row would not show it.
    row_widgets_[id] = {row, dot};
    return row;
}

void OnboardingView::select_model(const std::string& model_id) {
    selected_ = model_id;
    mark_selection();
}

// Restyles all rows and not just the two that changed, so exactly the row whose id equals
// selected_ is marked. If selected_ is a configured model or a folder path that has no row, none
// is marked.
void OnboardingView::mark_selection() {
    for (auto& [id, w] : row_widgets_) {
        if (!w.frame || !w.dot) continue;
        const bool on = id == selected_;
        set_row_look(w.frame, on ? theme::ACCENT : theme::BORDER);
        w.dot->setText(QString::fromUtf8(on ? "\u25C9" : "\u25CB"));
        w.dot->setStyleSheet(QString("color: %1; background: transparent;").arg(on ? theme::ACCENT : theme::TEXT_FAINT));
    }
}

// Step 4.
void OnboardingView::start_download() {
    const models::ModelInfo* m = models::get_model(selected_);
    QVBoxLayout* column = new_page(Step::Download, "download_page");
    QWidget* host = column->parentWidget();
    // A model already on disk is only checked (the download step finds its
    // files and ends at once): "one-time download" would say otherwise.
    bool on_disk = false;
    // This check only picks the wording of the page. If it throws, the page says "Downloading",
    // and the task makes its own check before it fetches anything.
    try {
        on_disk = services_->is_downloaded(selected_, download_root_);
    } catch (...) {
    }
    const std::string name = m ? m->label : selected_;
    add_centred(column, label(host, qs((on_disk ? "Checking " : "Downloading ") + name), "h1", theme::TEXT, "download_title"),
                20, 4);
    add_centred(column,
                centred_hint(host,
                             on_disk ? QString::fromUtf8("Already on your PC — checking its files before you continue.")
                                     : QString("This is a one-time download. It stays on your PC for fully offline use "
                                               "afterward."),
                             440, "download_hint"),
                0, 18);
    bar_ = progress_bar(host, 440, 16, "download_bar");
    // A thousand steps let the bar move in tenths of a percent, finer than the whole percent
    // printed below it.
    bar_->setRange(0, 1000);
    bar_->setValue(0);
    add_centred(column, bar_, 0, 8);
    percent_ = label(host, QString::fromUtf8("Starting\u2026"), "body_bold", theme::ACCENT, "download_percent");
    add_centred(column, percent_);
    detail_ = label(host, "", "small", theme::TEXT_FAINT, "download_detail");
    add_centred(column, detail_, 2);
    // The flag is shared by the button, the task and the view, so it stays valid for the task even
    // after the page or the view is gone. It is atomic because the UI thread sets it while the
    // download reads it.
    auto cancel_flag = std::make_shared<std::atomic<bool>>(false);
    cancel_download_ = cancel_flag;
    auto* cancel = secondary_button(host, "Cancel", nullptr);
    cancel->setObjectName("cancel_download_button");
    cancel->setFixedWidth(120);
    // The handler is connected separately because it needs the button itself. It only raises the
    // flag and leaves the page up: the way back to the choice is the task's answer to the
    // Cancelled stop, so the button is disabled and reads "Cancelling" until then.
    connect(cancel, &QPushButton::clicked, cancel, [cancel, cancel_flag] {
        *cancel_flag = true;
        cancel->setEnabled(false);
        cancel->setText(QString::fromUtf8("Cancelling\u2026"));
    });
    add_centred(column, cancel, 16);

    auto services = services_;
    auto post = page_poster();
    OnboardingView* self = this;  // posts run only while the view lives
    // Progress goes through the same page-bound poster as the results, so late reports from a
    // worker never touch another page's bar.
    auto forwarder = std::make_shared<ProgressForwarder>(
        post, [self](const onboarding::DownloadMeter::Shown& shown) { self->on_progress(shown); });
    const std::string id = selected_;
    const auto root = download_root_;
    tasks_.start("onboarding-download", [services, post, forwarder, self, id, root, cancel_flag] {
        try {
            if (services->is_downloaded(id, root)) {
                // With a total of 0 the meter uses the description as the detail, so the page
                // shows 100% and "ready". No finished notice is sent in this branch, since nothing
                // was downloaded.
                forwarder->report(1.0, 0, 0, "ready");
            } else {
                services->download_model(
                    id, root,
                    [forwarder](double f, std::uint64_t d, std::uint64_t t, const std::string& desc) {
                        forwarder->report(f, d, t, desc);
                    },
                    [cancel_flag] { return cancel_flag->load(); });
                post([self, id] {
                    if (self->notify_) self->notify_(notices::download_finished(id));
                });
            }
            // The full bar stays in view for a moment before the flow moves on.
            post([self] {
                // The timer is tied to the view, so it does not fire after the view is destroyed.
                // It is not tied to the page serial as posts are, which is why the step is checked
                // again when it fires.
                QTimer::singleShot(400, self, [self] {
                    if (self->step_ == Step::Download) self->after_download();
                });
            });
        } catch (const models::DownloadStopped& e) {
            // A cancel is the user's own choice, so it sends no notice and shows no failure page.
            // The other stop reasons, such as being offline, go on to the failure page below.
            if (e.reason() == models::DownloadStopped::Reason::Cancelled) {
                // Back to the choice, with nothing left on disk.
                post([self] {
                    if (self->scan_) self->show_choice(*self->scan_);
                });
                return;
            }
            // The text is copied out because the exception is gone by the time the post runs on
            // the UI thread.
            const std::string error = e.what();
            post([self, id, error] {
                if (self->notify_) self->notify_(notices::download_failed(id, error));
                self->show_failed(QString::fromStdString(error));
            });
        } catch (const std::exception& e) {
            const std::string error = e.what();
            post([self, id, error] {
                if (self->notify_) self->notify_(notices::download_failed(id, error));
                self->show_failed(QString::fromStdString(error));
            });
        }
    });
}

// Runs on the UI thread for each reading that the forwarder delivers. A fraction of 0.4567 sets
// the bar to 457 of 1000, while the label shows the meter's rounded-down 45%. Without a detail the
// previous line stays.
void OnboardingView::on_progress(const onboarding::DownloadMeter::Shown& shown) {
    if (!bar_ || !percent_ || !detail_) return;
    bar_->setValue(static_cast<int>(shown.fraction * 1000.0 + 0.5));
    percent_->setText(QString("%1%").arg(shown.percent));
    if (shown.detail) detail_->setText(qs(*shown.detail));
}

// Step 5.
void OnboardingView::show_failed(const QString& error) {
    QVBoxLayout* column = new_page(Step::DownloadFailed, "failed_page");
    QWidget* host = column->parentWidget();
    add_centred(column, label(host, "Download failed", "h1", theme::DANGER, "failed_title"), 20, 6);
    add_centred(column,
                centred_hint(host,
                             QString("Loquanta couldn't finish downloading the model:\n\n%1\n\nCheck your internet "
                                     "connection and try again.")
                                 .arg(error),
                             460, "failed_message"),
                0, 20);
    // Back rebuilds the choice page from the stored scan, so the hardware is not scanned and the
    // speeds are not measured a second time.
    auto* back = secondary_button(host, "Back", [this] {
        if (scan_) show_choice(*scan_);
    });
    back->setObjectName("back_button");
    back->setFixedWidth(120);
    auto* retry = accent_button(host, "Retry", [this] { start_download(); });
    retry->setObjectName("retry_button");
    retry->setFixedWidth(120);
    auto* row = button_row({back, retry});
    // add_centred takes a widget and not a layout, so the button row gets a host widget of its
    // own.
    auto* row_host = new QWidget(host);
    row_host->setLayout(row);
    add_centred(column, row_host);
}

// Step 6: the model is on disk; keep the choice before anything else can fail.
void OnboardingView::after_download() {
    cfg_->set("model", selected_);
    core::save_config_keys(*cfg_, {"model"});
    // Without a GPU the runtime is not even asked about. Where the runtime is already present
    // there is nothing to install, so finish gets false in both cases: it tells whether this flow
    // enabled the GPU, not whether one can be used.
    if (!gpu_present_ || services_->gpu_runtime_present()) {
        finish(false);
        return;
    }
    if (services_->can_install_gpu_runtime()) show_gpu_offer();
    else show_gpu_unavailable();
}

// The GPU pages' top: the icon, a heading and a hint that names the GPU ("%s").
QVBoxLayout* OnboardingView::gpu_page(Step step, const char* name, const char* heading, const std::string& text,
                                      const char* text_name) {
    QVBoxLayout* column = new_page(step, name);
    QWidget* host = column->parentWidget();
    auto* icon = new QLabel(host);
    icon->setPixmap(make_header_icon(64));
    add_centred(column, icon, 8, 8);
    add_centred(column, label(host, heading, "h1", theme::TEXT));
    const std::string gpu =
        hardware_ && hardware_->gpu.name && !hardware_->gpu.name->empty() ? *hardware_->gpu.name : "your NVIDIA GPU";
    // The text is used as a format string with the GPU name as its one argument. A caller's text
    // must therefore hold exactly one %s, and a literal percent sign in it would have to be
    // doubled. With no name known, it reads "We detected your NVIDIA GPU".
    add_centred(column, centred_hint(host, qs(util::pyformat(text, gpu)), 480, text_name), 8, 18);
    return column;
}

// Step 7.
void OnboardingView::show_gpu_offer() {
    QVBoxLayout* column = gpu_page(Step::GpuOffer, "gpu_offer_page", "Enable GPU acceleration?",
                                   "We detected %s. Installing the NVIDIA runtime lets Loquanta transcribe much faster "
                                   "on your GPU. This downloads a few hundred MB of CUDA libraries (one time). You can "
                                   "skip this and run on CPU instead.",
                                   "gpu_offer_message");
    QWidget* host = column->parentWidget();
    // Skipping changes no device setting; it only ends the flow with the model that after_download
    // has already saved.
    auto* skip = secondary_button(host, "Skip (use CPU)", [this] { finish(false); });
    skip->setObjectName("skip_gpu_button");
    skip->setFixedWidth(150);
    auto* enable = accent_button(host, QString::fromUtf8("Enable GPU  \u26A1"), [this] { start_gpu_install(); });
    enable->setObjectName("enable_gpu_button");
    enable->setFixedWidth(180);
    auto* row_host = new QWidget(host);
    row_host->setLayout(button_row({skip, enable}));
    add_centred(column, row_host);
}

// Instead of step 7 where this build cannot install the runtime: say so, and
// what the user can do, rather than offer a button that can only fail.
void OnboardingView::show_gpu_unavailable() {
    // The system name is joined in before gpu_page formats the text, so the %s is still free for
    // the GPU name.
    const std::string text = "We detected %s, but this version of Loquanta for " + onboarding::system_family() +
                             " can't set up GPU acceleration itself, so transcription runs on the CPU. If dictation "
                             "feels slow, choose a lighter model later in Settings.";
    QVBoxLayout* column =
        gpu_page(Step::GpuUnavailable, "gpu_unavailable_page", "Running on the CPU", text, "gpu_unavailable_message");
    QWidget* host = column->parentWidget();
    auto* finish_button = accent_button(host, QString::fromUtf8("Finish setup  \u2192"), [this] { finish(false); });
    finish_button->setObjectName("finish_button");
    finish_button->setFixedWidth(200);
    add_centred(column, finish_button);
}

// Step 8.
void OnboardingView::start_gpu_install() {
    QVBoxLayout* column = new_page(Step::GpuInstalling, "gpu_installing_page");
    QWidget* host = column->parentWidget();
    add_centred(column, label(host, QString::fromUtf8("Installing GPU runtime\u2026"), "h1", theme::TEXT), 16, 4);
    add_centred(column, centred_hint(host, "Downloading the NVIDIA CUDA libraries. This can take a couple of minutes.", 440),
                0, 14);
    auto* busy = progress_bar(host, 440, 14, "gpu_bar");
    busy->setRange(0, 0);  // indeterminate: Qt animates it
    add_centred(column, busy, 0, 12);
    gpu_log_ = new QPlainTextEdit(host);
    gpu_log_->setObjectName("gpu_log");
    gpu_log_->setReadOnly(true);
    gpu_log_->setFixedSize(520, 160);
    gpu_log_->setFont(theme::font("mono"));
    gpu_log_->setStyleSheet(QString("QPlainTextEdit { background: %1; color: %2; border: 1px solid %3; }")
                                .arg(theme::SURFACE_2, theme::TEXT_MUTED, theme::BORDER));
    add_centred(column, gpu_log_);

    auto services = services_;
    auto post = page_poster();
    OnboardingView* self = this;  // posts run only while the view lives
    tasks_.start("onboarding-gpu", [services, post, self] {
        std::pair<bool, std::string> result;
        try {
            result = services->install_gpu_runtime([post, self](const std::string& line) {
                // The line arrives by reference, so it is turned into a QString of its own before
                // it is posted; the installer may have reused the original by the time the post
                // runs.
                const QString text = QString::fromStdString(line);
                post([self, text] {
                    if (!self->gpu_log_) return;
                    self->gpu_log_->appendPlainText(text);
                    // Moving the scroll bar to its maximum after each line keeps the newest output
                    // in view.
                    self->gpu_log_->verticalScrollBar()->setValue(self->gpu_log_->verticalScrollBar()->maximum());
                });
            });
        } catch (const std::exception& e) {
            // The exception becomes an ordinary failed result, so the code below has one path for
            // both kinds of failure.
            result = {false, util::pyformat("GPU runtime install failed: %s", e.what())};
        }
        const QString message = QString::fromStdString(result.second);
        const bool ok = result.first;
        // The pair was split into a flag and a QString above, so the posted function owns what it
        // needs and nothing refers back to the task's locals.
        post([self, ok, message] {
            self->show_gpu_result(ok, message);
        });
    });
}

void OnboardingView::show_gpu_result(bool ok, const QString& message) {
    // The device setting is written only after a successful install. After a failure the earlier
    // value stays, and the set-up can still be finished.
    if (ok) {
        cfg_->set("device", "auto");
        core::save_config_keys(*cfg_, {"device"});
    }
    QVBoxLayout* column = new_page(Step::GpuResult, "gpu_result_page");
    QWidget* host = column->parentWidget();
    add_centred(column,
                label(host, QString::fromUtf8(ok ? "GPU enabled \u2713" : "GPU not enabled"), "h1",
                      ok ? theme::OK : theme::WARN, "gpu_result_title"),
                20, 6);
    add_centred(column, centred_hint(host, message, 480, "gpu_result_message"), 0, 20);
    // The button passes the install result on, so finish can tell the owner whether the GPU was
    // enabled.
    auto* finish_button = accent_button(host, QString::fromUtf8("Finish setup  \u2192"), [this, ok] { finish(ok); });
    finish_button->setObjectName("finish_button");
    finish_button->setFixedWidth(200);
    add_centred(column, finish_button);
}

// Lets the user pick a folder, checks it in a task and, if it is usable, goes on to
// adopt_model_folder. The choice page stays up throughout, so the model rows and the download
// button still work during the check; if the user starts a download, the page serial changes and
// the answer is dropped.
void OnboardingView::use_model_folder() {
    if (step_ != Step::Choice) return;
    QPointer<OnboardingView> self(this);
    const auto folder = folder_hooks_.pick ? folder_hooks_.pick(this) : std::nullopt;
    // The view may be gone or on another step by the time the pick returns. The pointer has to be
    // tested first, because step_ is a member and cannot be read once the view is destroyed. No
    // folder, whether by cancelling or because no pick hook is set, ends the attempt quietly.
    if (!self || !folder || step_ != Step::Choice) return;
    if (folder_error_) folder_error_->setText(QString::fromUtf8("Checking the folder\u2026"));
    auto post = page_poster();
    OnboardingView* view = this;  // posts run only while the page lives
    tasks_.start("model-folder-check", [post, view, folder = *folder] {
        // An empty string means that the folder can be used; otherwise the string is the reason
        // shown to the user.
        const std::string error = check_model_folder(folder);
        post([view, folder, error] {
            if (!error.empty()) {
                if (view->folder_error_)
                    view->folder_error_->setText(qs("That folder is not a usable Whisper model: " + error));
                return;
            }
            if (view->folder_error_) view->folder_error_->clear();
            view->adopt_model_folder(folder);
        });
    });
}

// Decides how a checked folder is used: where it is, or as a copy under the download root. Without
// a choose_use hook it is used in place, while a hook that returns nothing leaves the choice page
// as it was. The view and the step are tested again after the hook for the same reason as after
// the pick.
void OnboardingView::adopt_model_folder(const std::filesystem::path& folder) {
    QPointer<OnboardingView> self(this);
    const auto use = folder_hooks_.choose_use ? folder_hooks_.choose_use(this, folder) : std::optional(FolderUse::InPlace);
    if (!self || !use || step_ != Step::Choice) return;
    if (*use == FolderUse::InPlace) {
        // From here selected_ holds a folder path and not a catalog id, and after_download and
        // finish save that path under the model key.
        selected_ = folder.string();
        after_download();
        return;
    }
    if (folder_error_) folder_error_->setText(QString::fromUtf8("Copying the folder\u2026"));
    auto post = page_poster();
    OnboardingView* view = this;
    tasks_.start("model-folder-copy", [post, view, folder, root = download_root_] {
        // The copy is made in the capture list, which is evaluated on the task's thread while the
        // function to post is being built. Only the finished result crosses to the UI thread;
        // moving the call into the body would run the copy there and freeze the window.
        post([view, result = try_copy_model_folder(folder, root)] {
            if (!result.error.empty()) {
                if (view->folder_error_) view->folder_error_->setText(qs(result.error));
                return;
            }
            // The copy's path is selected and not the folder the user picked, so the original is
            // no longer needed by the saved setting.
            view->selected_ = result.copy.string();
            view->after_download();
        });
    });
}

// Ends the flow once: saves the settings, then tells the owner. The step is set first, so a second
// click or a nested call returns at the guard, and the delayed download timer and the folder steps
// find that their step has passed.
void OnboardingView::finish(bool gpu_enabled) {
    if (step_ == Step::Finished) return;
    step_ = Step::Finished;
    cfg_->set("model", selected_);
    cfg_->set("first_run_done", true);
    // Both keys are saved before the callback runs, so an error in the callback cannot bring the
    // set-up back at the next start through a missing first_run_done.
    core::save_config_keys(*cfg_, {"model", "first_run_done"});
    // The callback gets a local copy of the name, which stays valid even if the callback changes
    // the selection or destroys the view.
    const std::string model = selected_;
    if (!done_) return;
    // finish is called from button handlers, and an exception must not escape into Qt's event
    // loop. It is logged instead, and the view stays in the finished step.
    try {
        done_(model, gpu_enabled);
    } catch (const std::exception& e) {
        log().warning("Finishing the first-run set-up failed: %s", e.what());
    } catch (...) {
        log().warning("Finishing the first-run set-up failed.");
    }
}

}  // namespace loquanta::ui
