/*
 * Puts a title, a slider and a value text in one row and keeps the text in step with the slider.
 * User edits arrive through the slider's valueEdited, refresh the text and are passed on; values
 * set by code go through setValue(), which refreshes the text itself.
 */
#include "ParamSlider.h"

#include "FloatSlider.h"
#include "Look.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>

#include <utility>

ParamSlider::ParamSlider(const QString& title, float minimum, float maximum,
                         std::optional<float> step, Format format, QWidget* parent)
    : QWidget(parent),
      format_(std::move(format)),
      titleLabel_(new QLabel(title, this)),
      slider_(new FloatSlider(minimum, maximum, step, this)),
      valueLabel_(new QLabel(this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    titleLabel_->setFixedWidth(kTitleWidth);
    titleLabel_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    valueLabel_->setFixedWidth(kValueWidth);
    valueLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    look::makeSecondary(valueLabel_);
    row->addWidget(titleLabel_);
    row->addWidget(slider_, 1);
    row->addWidget(valueLabel_);
    slider_->setAccessibleName(title);
    // Text first, then the signal, so a listener that reads valueText() gets the new text.
    connect(slider_, &FloatSlider::valueEdited, this, [this](float v) {
        showText(v);
        emit valueEdited(v);
    });
    showText(slider_->value());
}

QString ParamSlider::title() const { return titleLabel_->text(); }
float ParamSlider::value() const { return slider_->value(); }
QString ParamSlider::valueText() const { return valueLabel_->text(); }

void ParamSlider::setValue(float value) {
    slider_->setValue(value);
    showText(value);
}

void ParamSlider::showText(float value) {
    // Calling an empty std::function throws, so a row without a format shows no text instead.
    const QString text = format_ ? format_(value) : QString();
    if (valueLabel_->text() != text) valueLabel_->setText(text);
}
