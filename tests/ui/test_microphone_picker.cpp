// The microphone picker against the rig's PulseAudio: two microphones (two
// sources of their own, reached through ALSA's pulse plugin as PortAudio
// sees them), the level meter following sound played into the chosen one,
// and the fallback to the default when that one is removed mid-run.
#include "qtest_app.hpp"
#include "support/child_process.hpp"
#include "support/scratch_dir.hpp"
#include "ui/widgets/microphone_picker.hpp"
#include "ui/window/task_runner.hpp"

#include <QComboBox>
#include <QPushButton>
#include <QTest>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>

using namespace loquanta;
namespace fs = std::filesystem;

namespace {

// pactl's answer (its first line) or "" on failure.
std::string pactl(const std::string& args) {
    std::string out;
    if (FILE* p = ::popen(("pactl " + args + " 2>/dev/null").c_str(), "r")) {
        char line[256];
        if (std::fgets(line, sizeof line, p)) out = line;
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace

class MicrophonePickerTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::ScratchDataDir> data_;
    std::unique_ptr<ui::TaskRunner> tasks_;
    std::vector<std::string> modules_;
    fs::path tone_;

    bool lit(ui::MicrophonePicker& p) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 4000) {
            if (p.level() > 0.2) return true;
            QTest::qWait(20);
        }
        return false;
    }

private Q_SLOTS:
    void initTestCase() {
        LOQUANTA_QREQUIRE_RIG("pulse");
        data_ = std::make_unique<test::ScratchDataDir>();
        // Two microphones: null sinks whose monitors are sources, each named
        // as an ALSA device before PortAudio first looks.
        std::string alsa;
        for (const char* name : {"h37mic_a", "h37mic_b"}) {
            const std::string id = pactl(std::string("load-module module-null-sink sink_name=") + name +
                                         " rate=16000 channels=1 format=s16le");
            QVERIFY2(!id.empty(), "pactl load-module failed");
            modules_.push_back(id);
            alsa += std::string("pcm.loquanta_") + name + " { type pulse; device \"" + name + ".monitor\" }\n";
        }
        const fs::path conf = data_->path() / "microphones.asoundrc";
        std::ofstream(conf) << alsa;
        qputenv("ALSA_CONFIG_PATH", qgetenv("ALSA_CONFIG_PATH") + ":" + QByteArray::fromStdString(conf.string()));
        // A loud 440 Hz tone, 8 s, 16 kHz mono s16le, played raw with pacat.
        tone_ = data_->path() / "tone.raw";
        std::ofstream out(tone_, std::ios::binary);
        for (int i = 0; i < 16000 * 8; ++i) {
            const auto v = static_cast<std::int16_t>(20000 * std::sin(2 * M_PI * 440 * i / 16000.0));
            out.write(reinterpret_cast<const char*>(&v), sizeof v);
        }
    }
    void cleanupTestCase() {
        for (const auto& id : modules_) pactl("unload-module " + id);
    }
    void init() { tasks_ = std::make_unique<ui::TaskRunner>(); }
    void cleanup() { tasks_.reset(); }

    void chosen_microphone_is_metered_and_falls_back_when_removed() {
        auto cfg = core::load_config();
        auto picker = std::make_unique<ui::MicrophonePicker>(nullptr, cfg, *tasks_);
        picker->show();
        QTest::mouseClick(picker->findChild<QPushButton*>("microphone_test_button"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(picker->offered().size() >= 3, 10000);
        const auto offered = picker->offered();
        QCOMPARE(offered.front(), std::string());  // the system's default comes first
        QVERIFY(std::find(offered.begin(), offered.end(), "loquanta_h37mic_a") != offered.end());
        QVERIFY(std::find(offered.begin(), offered.end(), "loquanta_h37mic_b") != offered.end());

        auto* combo = picker->findChild<QComboBox*>("microphone_combo");
        combo->setCurrentIndex(combo->findData(QString("loquanta_h37mic_b")));
        QCOMPARE(cfg->get_string("input_device"), std::string("loquanta_h37mic_b"));
        QCOMPARE(core::load_config()->get_string("input_device"), std::string("loquanta_h37mic_b"));
        QTest::qWait(300);
        QVERIFY(picker->level() < 0.05);  // nothing played yet
        {
            // Sound into the other microphone does not move the meter...
            test::ChildProcess play({"/usr/bin/pacat", "--playback", "--device=h37mic_a", "--format=s16le", "--rate=16000",
                                     "--channels=1", "--raw", tone_.string()},
                                    data_->path() / "pacat-a.log");
            QTest::qWait(800);
            QVERIFY2(picker->level() < 0.05, qPrintable(QString::number(picker->level())));
        }
        test::ChildProcess play({"/usr/bin/pacat", "--playback", "--device=h37mic_b", "--format=s16le", "--rate=16000",
                                 "--channels=1", "--raw", tone_.string()},
                                data_->path() / "pacat-b.log");
        QVERIFY2(lit(*picker), qPrintable("the meter stayed dark while the chosen microphone heard a tone: " + picker->message() + " / " + QString::fromStdString(play.output())));

        // Unplugged mid-run: the picker says so and meters the default instead.
        pactl("unload-module " + modules_.back());
        modules_.pop_back();
        QTRY_VERIFY_WITH_TIMEOUT(picker->message().contains("not available"), 8000);
        QCOMPARE(cfg->get_string("input_device"), std::string("loquanta_h37mic_b"));  // remembered for next time
    }
};

int main(int argc, char** argv) { return test::run_offscreen_tests<MicrophonePickerTest>(argc, argv); }

#include "test_microphone_picker.moc"
