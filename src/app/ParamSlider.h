#pragma once

#include <QWidget>

#include <functional>
#include <optional>

class FloatSlider;
class QLabel;

// One labelled slider row of the voice editor: the title in a 130 px column, the slider, and
// the value text (secondary colour; the UI font's digits are all one width, so the text does
// not jitter while dragging) in a 70 px column aligned right. The text always shows `format`
// of the value last set, so it follows edits made elsewhere.
class ParamSlider : public QWidget {
    Q_OBJECT

public:
    using Format = std::function<QString(float)>;

    static constexpr int kTitleWidth = 130;
    static constexpr int kValueWidth = 70;

    ParamSlider(const QString& title, float minimum, float maximum, std::optional<float> step,
                Format format, QWidget* parent = nullptr);

    QString title() const;
    float value() const;
    // Shows a stored value (no valueEdited).
    void setValue(float value);
    QString valueText() const;

    FloatSlider* slider() const { return slider_; }
    QLabel* valueLabel() const { return valueLabel_; }

signals:
    // The user moved the slider to `value` (already snapped to the step).
    void valueEdited(float value);

private:
    void showText(float value);

    Format format_;
    QLabel* titleLabel_;
    FloatSlider* slider_;
    QLabel* valueLabel_;
};
