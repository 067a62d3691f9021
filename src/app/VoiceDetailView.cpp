/*
 * Shows one voice of the store as an editable page and keeps the two in step. A widget's edit goes
 * through edit(), which finds the voice by id, changes a copy and writes it back; voicesChanged
 * runs refresh(), which loads the stored values into the widgets. The sliders share one mechanism:
 * addSlider() connects the writing half and files the reading half in readers_ for refresh() to
 * walk. build() has to run before any refresh, since that uses the widgets it creates.
 */
#include "VoiceDetailView.h"

#include "ControlSection.h"
#include "Look.h"
#include "PageScrollArea.h"
#include "ParamSlider.h"
#include "TransportCard.h"
#include "engine/VoiceEngine.h"
#include "devices/AudioDeviceList.h"
#include "voices/VoiceStore.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <cmath>

namespace {

// printf-style, always with a decimal point whatever the locale.
QString fmt(const char* format, float value) { return QString::asprintf(format, double(value)); }

}  // namespace

QString VoiceDetailView::targetPitchText(float hz) { return fmt("%.0f Hz", hz); }
// The sign is always printed, so 3 reads "+3.0 st" and 0 reads "+0.0 st".
QString VoiceDetailView::semitoneText(float semitones) { return fmt("%+.1f st", semitones); }
// Two decimals, because the Formants slider moves in steps of 0.25, which one decimal can't show.
QString VoiceDetailView::formantText(float semitones) { return fmt("%+.2f st", semitones); }
QString VoiceDetailView::centsText(float cents) { return fmt("%.0f \u00A2", cents); }
QString VoiceDetailView::hertzText(float hz) { return fmt("%.1f Hz", hz); }
// Takes a fraction of 1, so 0.35 reads "35%"; percentText() is for values already stored as
// percent.
QString VoiceDetailView::percentOfUnitText(float fraction) { return fmt("%.0f%%", fraction * 100.0f); }
QString VoiceDetailView::decibelText(float db) { return fmt("%+.1f dB", db); }
// Only the wording changes at 25 Hz; the stored value stays as it is. The slider starts at 20, so
// its lowest stretch reads "Off", while 80 reads "80 Hz".
QString VoiceDetailView::lowCutText(float hz) { return hz <= 25 ? QStringLiteral("Off") : fmt("%.0f Hz", hz); }
QString VoiceDetailView::highCutText(float hz) {
    // The upper end mirrors the low cut: 19000 and above read "Off", 2500 reads "2.5 kHz".
    return hz >= 19000 ? QStringLiteral("Off") : fmt("%.1f kHz", hz / 1000.0f);
}
QString VoiceDetailView::percentText(float percent) { return fmt("%.0f%%", percent); }

QString VoiceDetailView::pitchReadout(float detected, float target) {
    // A detected pitch of 0 means there is none to show, and dividing by it has to be avoided.
    if (detected > 0) {
        // An octave is a doubling of frequency and 12 semitones. A voice at 110 Hz with a target
        // of 175 gives 12 * log2(1.59), shown as +8.0; one at 220 Hz with a target of 110 gives
        // -12.0. The target has to be above 0, which holds whenever the row with this text is
        // visible.
        const float shift = 12.0f * std::log2(target / detected);
        return QString::asprintf("Your voice: %.0f Hz \u2192 shifting %+.1f semitones", double(detected), double(shift));
    }
    return QStringLiteral("Talk (or play a clip) and your pitch will show here.");
}

bool VoiceDetailView::resetEnabled(const Voice& voice) {
    // A custom voice has no preset to return to, and a key that Voice::factory() doesn't know is
    // treated the same way below.
    if (!voice.presetKey) return false;
    std::optional<Voice> factory = Voice::factory(*voice.presetKey);
    if (!factory) return false;
    // The factory copy takes over the voice's id and name, so neither counts as a difference: a
    // starting voice that was only renamed leaves Reset disabled.
    factory->id = voice.id;
    factory->name = voice.name;
    return *factory != voice;
}

VoiceDetailView::VoiceDetailView(VoiceStore* store, const QUuid& voiceID, VoiceEngine* engine,
                                 AudioDeviceList* devices, QWidget* parent)
    : QWidget(parent), store_(store), voiceID_(voiceID), engine_(engine), devices_(devices) {
    build();
    if (store_) connect(store_, &VoiceStore::voicesChanged, this, &VoiceDetailView::refresh);
    // A new detected pitch touches only the readout; the sliders and the name field are reloaded
    // only when the voice list changes.
    if (engine_) connect(engine_, &VoiceEngine::detectedPitchChanged, this, &VoiceDetailView::refreshReadout);
    refresh();
}

// Searches the list by id at each call, so voices moved, added or deleted above this one don't
// matter. The result is a copy, and empty once the voice is gone or there is no store.
std::optional<Voice> VoiceDetailView::voice() const {
    if (!store_) return std::nullopt;
    for (const Voice& v : store_->voices())
        if (v.id == voiceID_) return v;
    return std::nullopt;
}

// The way the page's fields and sliders write to the store. The position is looked up for this one
// edit and not kept, because it can shift between edits. If the voice is no longer in the list,
// the change is never run.
void VoiceDetailView::edit(const std::function<void(Voice&)>& change) {
    if (!store_) return;
    const QList<Voice>& list = store_->voices();
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (list[i].id != voiceID_) continue;
        Voice v = list[i];
        change(v);
        // A change that leaves the voice equal isn't stored, so a widget reporting the value
        // already there causes no write.
        if (v != list[i]) store_->setVoice(i, v);
        // Leaves at once, so the list isn't read again after the write that may have altered it.
        return;
    }
}

// The title doubles as the key in sliders_, so it has to be unique on the page. `read` and `write`
// translate between the stored field and the slider's unit and have to be inverses of each other,
// or the row would jump after an edit. The caller still has to place the returned row in a layout.
ParamSlider* VoiceDetailView::addSlider(QWidget* section, const QString& title, float min, float max,
                                        std::optional<float> step, std::function<QString(float)> format,
                                        std::function<float(const Voice&)> read,
                                        std::function<void(Voice&, float)> write) {
    auto* row = new ParamSlider(title, min, max, step, std::move(format), section);
    // `write` is copied into the handler, which outlives this call, while the inner lambda can use
    // references because edit() runs it before returning.
    connect(row, &ParamSlider::valueEdited, this, [this, write](float x) {
        edit([&](Voice& v) { write(v, x); });
    });
    sliders_.insert(title, row);
    readers_.append({row, std::move(read)});
    return row;
}

void VoiceDetailView::build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new PageScrollArea(this);
    outer->addWidget(scroll);

    auto* page = new QWidget;
    auto* centring = new QHBoxLayout(page);
    centring->setContentsMargins(0, 0, 0, 0);
    auto* column = new QWidget(page);
    column->setMaximumWidth(kMaxContentWidth);
    // With stretches of 1, 100 and 1 the column takes nearly all the width: of 510 px it gets
    // about 500. Once it reaches its maximum width, the two sides share the rest equally and keep
    // it centred.
    centring->addStretch(1);
    centring->addWidget(column, 100);
    centring->addStretch(1);
    column_ = new QVBoxLayout(column);
    auto* col = column_;
    col->setContentsMargins(24, 24, 24, 24);
    col->setSpacing(20);
    scroll->setWidget(page);

    // Header.
    auto* header = new QHBoxLayout;
    header->setSpacing(14);
    emoji_ = new QLabel(column);
    // The style sheet below selects the label by this name, so the two have to change together.
    emoji_->setObjectName("emojiTile");
    emoji_->setFixedSize(72, 72);
    emoji_->setAlignment(Qt::AlignCenter);
    QFont emojiFont = emoji_->font();
    // Sized in pixels like the tile, so a 52 px emoji keeps its proportion to the 72 px square
    // whatever the font resolution.
    emojiFont.setPixelSize(52);
    emoji_->setFont(emojiFont);
    // Derived from the text colour, so the tile is a faint shade that contrasts with the
    // background in light and dark themes alike.
    QColor tile = palette().color(QPalette::WindowText);
    tile.setAlphaF(0.08);
    emoji_->setStyleSheet(QStringLiteral("QLabel#emojiTile { background: rgba(%1,%2,%3,%4); border-radius: 16px; }")
                              .arg(tile.red()).arg(tile.green()).arg(tile.blue()).arg(tile.alphaF()));
    header->addWidget(emoji_);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    nameField_ = new QLineEdit(column);
    nameField_->setFrame(false);
    nameField_->setPlaceholderText("Voice name");
    nameField_->setFont(look::largeTitle());
    {
        // A plain field: no box of its own, just the title text.
        QPalette pal = nameField_->palette();
        pal.setColor(QPalette::Base, Qt::transparent);
        nameField_->setPalette(pal);
    }
    look::showStartWhileUnfocused(nameField_);
    // textEdited fires only for the user's typing, not for setText(), so loading a name in
    // refresh() doesn't write it back. Each keystroke is stored, an empty name included.
    connect(nameField_, &QLineEdit::textEdited, this, [this](const QString& text) {
        edit([&](Voice& v) { v.name = text; });
    });
    subtitle_ = new QLabel(column);
    look::makeSecondary(subtitle_);
    titles->addWidget(nameField_);
    titles->addWidget(subtitle_);
    header->addLayout(titles, 1);
    reset_ = new QPushButton("Reset", column);
    connect(reset_, &QPushButton::clicked, this, [this] {
        if (auto v = voice(); v && store_) store_->reset(*v);
    });
    header->addWidget(reset_, 0, Qt::AlignVCenter);
    col->addLayout(header);

    // Transport.
    transport_ = new TransportCard(voice() ? voice()->name : QString(), engine_, devices_, column);
    col->addWidget(transport_);

    // Sections.
    auto* sections = new QVBoxLayout;
    sections->setSpacing(16);
    col->addLayout(sections);

    auto* pitch = new ControlSection("Pitch", "tuningfork", column);
    autoPitch_ = new QCheckBox("Auto pitch", pitch);
    connect(autoPitch_, &QCheckBox::toggled, this, [this](bool on) {
        // A target above 0 is what switches automatic pitch on, so a starting value has to be
        // picked: a manual pitch of -300 gives 108 Hz, one of 0 or more gives 175 Hz. Switching
        // off stores 0 and leaves the manual pitch untouched, so that comes back; an earlier
        // target doesn't.
        edit([&](Voice& v) { v.targetPitch = on ? (v.pitch >= 0 ? 175.0f : 108.0f) : 0.0f; });
    });
    auto* autoBox = new QWidget(pitch);
    auto* autoCol = new QVBoxLayout(autoBox);
    autoCol->setContentsMargins(0, 0, 0, 0);
    autoCol->setSpacing(2);
    auto* autoCaption = new QLabel(
        "Shifts by whatever your voice needs to land on a target pitch, so it works for high and low voices alike.", autoBox);
    autoCaption->setWordWrap(true);
    autoCaption->setFont(look::caption());
    look::makeSecondary(autoCaption);
    // Under the box's text, as the toggle's second label line.
    autoCaption->setContentsMargins(autoPitch_->style()->pixelMetric(QStyle::PM_IndicatorWidth) +
                                        autoPitch_->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing), 0, 0, 0);
    autoCol->addWidget(autoPitch_);
    autoCol->addWidget(autoCaption);
    pitch->addRow(autoBox);

    // Holds the target slider and the readout together, so refresh() shows or hides both with one
    // call.
    targetRows_ = new QWidget(pitch);
    auto* targetCol = new QVBoxLayout(targetRows_);
    targetCol->setContentsMargins(0, 0, 0, 0);
    targetCol->setSpacing(10);
    // The range starts well above 0, so moving this slider can't switch automatic pitch off.
    targetCol->addWidget(addSlider(targetRows_, "Target pitch", 70, 320, 1.0f, targetPitchText,
                                   [](const Voice& v) { return v.targetPitch; },
                                   [](Voice& v, float x) { v.targetPitch = x; }));
    readout_ = new QLabel(targetRows_);
    readout_->setFont(look::caption());
    look::makeSecondary(readout_);
    targetCol->addWidget(readout_);
    pitch->addRow(targetRows_);
    // The voice stores pitch in hundredths of a semitone while the slider works in whole ones: 3.5
    // on the slider is stored as 350, and the range of 12 either way is 1200 in the voice.
    pitch->addRow(addSlider(pitch, "Pitch", -12, 12, 0.5f, semitoneText,
                            [](const Voice& v) { return v.pitch / 100.0f; },
                            [](Voice& v, float x) { v.pitch = x * 100.0f; }));
    pitch->addRow(addSlider(pitch, "Formants", -6, 6, 0.25f, formantText,
                            [](const Voice& v) { return v.formant; },
                            [](Voice& v, float x) { v.formant = x; }));
    sections->addWidget(pitch);

    auto* quaver = new ControlSection("Quaver", "waveform.path", column);
    quaver->addRow(addSlider(quaver, "Vibrato depth", 0, 100, std::nullopt, centsText,
                             [](const Voice& v) { return v.vibratoDepth; },
                             [](Voice& v, float x) { v.vibratoDepth = x; }));
    quaver->addRow(addSlider(quaver, "Vibrato speed", 1, 10, std::nullopt, hertzText,
                             [](const Voice& v) { return v.vibratoRate; },
                             [](Voice& v, float x) { v.vibratoRate = x; }));
    // Stored as a fraction, so the upper end of 0.6 reads "60%".
    quaver->addRow(addSlider(quaver, "Tremble depth", 0, 0.6f, std::nullopt, percentOfUnitText,
                             [](const Voice& v) { return v.tremoloDepth; },
                             [](Voice& v, float x) { v.tremoloDepth = x; }));
    quaver->addRow(addSlider(quaver, "Tremble speed", 1, 12, std::nullopt, hertzText,
                             [](const Voice& v) { return v.tremoloRate; },
                             [](Voice& v, float x) { v.tremoloRate = x; }));
    sections->addWidget(quaver);

    auto* texture = new ControlSection("Texture", "waveform.path.ecg", column);
    texture->addRow(addSlider(texture, "Grain / rasp", 0, 1, std::nullopt, percentOfUnitText,
                              [](const Voice& v) { return v.grain; },
                              [](Voice& v, float x) { v.grain = x; }));
    sections->addWidget(texture);

    auto* tone = new ControlSection("Tone", "slider.horizontal.3", column);
    tone->addRow(addSlider(tone, "Chest / body", -12, 12, std::nullopt, decibelText,
                           [](const Voice& v) { return v.body; },
                           [](Voice& v, float x) { v.body = x; }));
    tone->addRow(addSlider(tone, "Nasal / presence", -12, 12, std::nullopt, decibelText,
                           [](const Voice& v) { return v.presence; },
                           [](Voice& v, float x) { v.presence = x; }));
    tone->addRow(addSlider(tone, "Low cut", 20, 600, std::nullopt, lowCutText,
                           [](const Voice& v) { return v.lowCut; },
                           [](Voice& v, float x) { v.lowCut = x; }));
    // The top of the range lies above the 19000 Hz limit in highCutText(), so the slider can reach
    // "Off".
    tone->addRow(addSlider(tone, "High cut", 2000, 20000, std::nullopt, highCutText,
                           [](const Voice& v) { return v.highCut; },
                           [](Voice& v, float x) { v.highCut = x; }));
    sections->addWidget(tone);

    auto* room = new ControlSection("Room & Level", "square.3.layers.3d", column);
    // Stored as a percentage already, hence percentText() and not the fraction version used for
    // grain and tremble.
    room->addRow(addSlider(room, "Reverb", 0, 60, std::nullopt, percentText,
                           [](const Voice& v) { return v.reverb; },
                           [](Voice& v, float x) { v.reverb = x; }));
    room->addRow(addSlider(room, "Output gain", -12, 12, std::nullopt, decibelText,
                           [](const Voice& v) { return v.gain; },
                           [](Voice& v, float x) { v.gain = x; }));
    sections->addWidget(room);
    // Takes up spare height, so the sections stay together at the top of a tall window.
    col->addStretch(1);
}

void VoiceDetailView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Beside the sidebar of the smallest window the page is about 540 px wide; a narrower
    // side inset there keeps the transport card's button row whole.
    const int side = width() < kNarrowWidth ? 16 : 24;
    const QMargins m = column_->contentsMargins();
    // Sets the margins only when the width crosses the limit, so an ordinary resize doesn't start
    // another layout pass. The top and bottom insets keep the values from build().
    if (m.left() != side) column_->setContentsMargins(side, m.top(), side, m.bottom());
}

void VoiceDetailView::refresh() {
    const std::optional<Voice> v = voice();
    // Once the voice is deleted the whole page is disabled and keeps showing its last values; the
    // code below needs a voice to read.
    setEnabled(v.has_value());
    if (!v) return;
    if (windowTitle() != v->name) setWindowTitle(v->name);
    if (emoji_->text() != v->emoji) emoji_->setText(v->emoji);
    // While the user types here, the store already holds the same text, so the field and its
    // cursor are left alone. For a change from elsewhere the cursor is cut to the new length:
    // position 8 in a name of 5 letters becomes 5.
    if (nameField_->text() != v->name) {
        // An edit from elsewhere while the user types keeps the cursor where it was.
        const int cursor = nameField_->cursorPosition();
        const QSignalBlocker block(nameField_);
        nameField_->setText(v->name);
        // Otherwise the field shows the start of a name too long for it, not its end.
        nameField_->setCursorPosition(nameField_->hasFocus() ? qMin(cursor, int(v->name.size())) : 0);
    }
    const QString subtitle = v->presetKey ? QStringLiteral("Starting voice \u00B7 edits are saved automatically")
                                          : QStringLiteral("Custom voice");
    if (subtitle_->text() != subtitle) subtitle_->setText(subtitle);
    reset_->setVisible(v->presetKey.has_value());
    reset_->setEnabled(resetEnabled(*v));
    if (transport_) transport_->setVoiceName(v->name);

    // There is no separate flag for automatic pitch; the target alone decides.
    const bool automatic = v->targetPitch > 0;
    if (autoPitch_->isChecked() != automatic) {
        // setChecked() emits toggled, whose handler picks a starting target. Without the block,
        // loading a voice with a target of 200 Hz would overwrite it with 175 or 108.
        const QSignalBlocker block(autoPitch_);
        autoPitch_->setChecked(automatic);
    }
    targetRows_->setVisible(automatic);
    // The manual slider and the target rows replace each other, so exactly one of them is shown.
    // The key has to match the title passed to addSlider().
    sliders_.value("Pitch")->setVisible(!automatic);
    // Hidden rows are loaded too, so the manual pitch is already right when automatic pitch is
    // switched off.
    for (const auto& [row, read] : readers_) row->setValue(read(*v));
    // The readout depends on the target as well as on the detected pitch, so an edited target has
    // to update it without waiting for new sound.
    refreshReadout();
}

void VoiceDetailView::refreshReadout() {
    const std::optional<Voice> v = voice();
    if (!v) return;
    // Without an engine the pitch counts as 0, which gives the prompt to talk.
    const QString text = pitchReadout(engine_ ? engine_->detectedPitch() : 0.0f, v->targetPitch);
    if (readout_->text() != text) readout_->setText(text);
}
