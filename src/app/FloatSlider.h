#pragma once

#include <QWidget>

#include <optional>

class QSlider;

// A horizontal slider over a closed float range. Underneath it is an integer slider with fine
// ticks (a round fraction of the range, about a thousandth or finer), so every position maps
// to one float. What the user sets is snapped to `step` when there is one: step × the nearest
// whole number of steps, halves away from zero; without a step the position's value is taken
// as it is. `setValue` shows a value without reporting it back.
class FloatSlider : public QWidget {
    Q_OBJECT

public:
    FloatSlider(float minimum, float maximum, std::optional<float> step, QWidget* parent = nullptr);

    float minimum() const { return minimum_; }
    float maximum() const { return maximum_; }
    std::optional<float> step() const { return step_; }

    // The value shown (last set, or last chosen by the user after snapping).
    float value() const { return value_; }
    void setValue(float value);

    // What moving the slider to `x` stores: snapped to the step, else `x` unchanged.
    static float snapped(float x, std::optional<float> step);

    // As if the user moved the slider to the position nearest `x` (tests, keyboard-free drags).
    void moveTo(float x);

    QSlider* slider() const { return slider_; }
    // The value of an integer position of the underlying slider.
    float valueAt(int position) const;
    int positionOf(float value) const;

signals:
    // The user moved the slider; `value` is already snapped.
    void valueEdited(float value);

private:
    void onSliderMoved(int position);

    float minimum_, maximum_;
    std::optional<float> step_;
    double tick_;
    float value_;
    QSlider* slider_;
};
