#pragma once
// LevelMeter: a row of cells lit from the left by the microphone level,
// green, then amber, then red. It paints itself, so a level update costs one
// repaint request however often it arrives.

#include <QColor>
#include <QWidget>

#include <optional>
#include <vector>

namespace loquanta::ui {

class LevelMeter : public QWidget {
public:
    static constexpr int kCellWidth = 8;
    static constexpr int kCellHeight = 20;
    static constexpr int kGap = 1;

    explicit LevelMeter(QWidget* parent, int segments = 24);
    // Empty means 0; clamped to 0..1; lit cells = round-half-even(level x segments).
    void set_level(std::optional<double> level);
    int segments() const { return segments_; }
    int lit() const { return lit_; }
    QColor cell_colour(int index) const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    int segments_;
    int lit_ = 0;
};

}  // namespace loquanta::ui
