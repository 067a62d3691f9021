/*
 * Builds the card's widgets once, then redraws them from snapshots of the engine. An engine change
 * signal runs refresh(), which has stateOf() copy the engine's values into a State and passes that
 * to apply(), which sets the widgets. Clicks travel the other way: a handler calls one engine
 * operation and leaves the labels alone, so a button's text and icon change when the engine
 * reports the change. The engine may be null, so handlers test the pointer first, and refresh()
 * then shows a default State.
 */
#include "TransportCard.h"

#include "CallsPanel.h"
#include "DevicePickers.h"
#include "LevelMeter.h"
#include "Look.h"
#include "engine/VoiceEngine.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// The label alternates between "Talk Live" and "Stop Live"; while both fit this width, switching
// doesn't shift the buttons beside it.
constexpr int kLiveMinWidth = 110;
// The segments take the row's spare width up to this cap; past it, the stretch at the end of the
// row takes the rest.
constexpr int kDelayMaxWidth = 420;

void setTextIfChanged(QAbstractButton* b, const QString& text) {
    if (b->text() != text) b->setText(text);
}

// A filled button in `fill` with light text (the prominent style), or the plain look.
void tint(QPushButton* b, const QColor& fill) {
    // Starts from the application's palette, not the button's own, so nothing from an earlier tint
    // carries over when the colour switches between idle and live.
    QPalette pal = QApplication::palette(b);
    pal.setColor(QPalette::Button, fill);
    pal.setColor(QPalette::ButtonText, Qt::white);
    b->setPalette(pal);
}

}  // namespace

QString TransportCard::exportNote(const QString& path) {
    return QStringLiteral("Exported to ") + path + QStringLiteral(" (no file manager could be opened to show it).");
}

QString TransportCard::delayLabel(CloneLatency latency) {
    return latency.title() + " (" + latency.delay() + ")";
}

// Reads everything in one go, so the label, icon and enabled state that apply() derives all come
// from the same moment. The clip and the clone are reduced to present or absent, which is all the
// card needs of them.
TransportCard::State TransportCard::stateOf(const VoiceEngine& e) {
    State s;
    s.isLive = e.isLive();
    s.isRecording = e.isRecording();
    s.isPlaying = e.isPlaying();
    s.isExporting = e.isExporting();
    s.isConverting = e.isConverting();
    s.isStreamStarting = e.isStreamStarting();
    s.hasClip = e.clipURL().has_value();
    s.clipDuration = e.clipDuration();
    s.hasClone = e.clone().has_value();
    s.callMode = e.callMode();
    s.bypass = e.bypass();
    s.cloneLatency = e.cloneLatency();
    s.exportNotShown = e.exportNotShown();
    return s;
}

// The order of the tests decides the text, because several flags can be set at once. With isLive,
// callMode, hasClone and isStreamStarting set and bypass off, the call mode line wins and the
// loading line isn't reached.
QString TransportCard::status(const State& s, const QString& name) {
    if (s.isExporting && !s.hasClone) return QStringLiteral("Exporting\u2026");
    // Reached only with a clone, so an export that also has isConverting set reads "Converting and
    // exporting" and not the re-speaking line below.
    if (s.isExporting) return QStringLiteral("Converting and exporting\u2026");
    if (s.isConverting) return "Re-speaking the clip in " + name + "'s voice\u2026";
    if (s.isRecording) return QStringLiteral("Recording your normal voice \u2014 play it back to hear it in any voice.");
    if (s.isLive && s.callMode && s.bypass)
        return QStringLiteral("In call mode with your natural voice. Turn off Natural voice to change it again.");
    if (s.isLive && s.callMode) return "In call mode: apps using the system mic now hear " + name + ".";
    // Has to stay above the next test, which also matches while the stream is starting and would
    // hide the loading text.
    if (s.isLive && s.hasClone && s.isStreamStarting) return "Loading " + name + "'s voice\u2026";
    if (s.isLive && s.hasClone)
        return "Live as " + name + ": your speech comes out in their voice " + s.cloneLatency.delay() + " behind you.";
    if (s.isLive) return QStringLiteral("Live \u2014 use headphones to avoid feedback. Tweak the sliders while you talk.");
    if (s.isPlaying) return "Playing clip as " + name + ".";
    // One decimal is enough here: a duration of 3.14 reads "Clip ready (3.1 s)".
    if (s.hasClip)
        return QString::asprintf("Clip ready (%.1f s). Switch voices and press Play to compare.", s.clipDuration);
    if (!s.hasClone) return QStringLiteral("Talk Live to hear yourself transformed, or Record a clip and play it back in any voice.");
    return "Talk Live to speak as " + name + ", or Record a clip and Play in Voice to convert it.";
}

TransportCard::TransportCard(const QString& voiceName, VoiceEngine* engine, AudioDeviceList* devices,
                             QWidget* parent)
    : QFrame(parent), voiceName_(voiceName), engine_(engine) {
    setObjectName("transportCard");
    look::makeCard(this);
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(8, 12, 8, 12);
    col->setSpacing(14);

    // Buttons.
    // Spacing 12 between the controls, none added around the spacer, so the row still fits
    // beside the sidebar of the smallest window.
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(0);
    live_ = new QPushButton(this);
    live_->setMinimumWidth(kLiveMinWidth);
    live_->setIconSize(QSize(16, 16));
    record_ = new QPushButton(this);
    record_->setIconSize(QSize(16, 16));
    natural_ = new QPushButton("Natural voice", this);
    natural_->setIcon(look::symbol("person.wave.2"));
    natural_->setIconSize(QSize(16, 16));
    // Qt flips the check mark on a click before the engine hears of it; apply() later sets it to
    // the engine's bypass value if the two differ.
    natural_->setCheckable(true);
    natural_->setToolTip("Turn the effect off without stopping Live, so a call stays connected");
    play_ = new QPushButton(this);
    play_->setIconSize(QSize(16, 16));
    for (QPushButton* b : {live_, record_, natural_, play_}) b->setMinimumHeight(32);
    {
        // Set once, since apply() changes only this button's text, icon and enabled state. Naming
        // no colour group makes the red apply to the disabled look as well.
        QPalette pal = record_->palette();
        pal.setColor(QPalette::ButtonText, QColor(0xd7, 0x26, 0x1e));
        record_->setPalette(pal);
    }
    menuButton_ = new QToolButton(this);
    menuButton_->setAutoRaise(true);
    // The button has no action of its own, so a press opens the menu at once.
    menuButton_->setPopupMode(QToolButton::InstantPopup);
    menuButton_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    menuButton_->setIconSize(QSize(18, 18));
    menuButton_->setToolTip("Open or export audio");
    // The button shows only an icon, so this is the text a screen reader can announce.
    menuButton_->setAccessibleName("Open or export audio");
    // setMenu() doesn't take ownership; the parent given here is what deletes the menu.
    auto* menu = new QMenu(menuButton_);
    open_ = menu->addAction("Open Audio File\u2026");
    export_ = menu->addAction("Export Clip in This Voice\u2026");
    menuButton_->setMenu(menu);
    // The layout's own spacing is 0, so the gaps are added by hand: three of 12 px between the
    // four buttons, then at least 4 px before the menu button.
    for (QPushButton* b : {live_, record_, natural_, play_}) {
        if (b != live_) buttons->addSpacing(12);
        buttons->addWidget(b);
    }
    buttons->addStretch(1);
    buttons->addSpacing(4);
    buttons->addWidget(menuButton_);
    col->addLayout(buttons);

    // engine_ is a QPointer that turns null when the engine is destroyed, so these handlers test
    // it at each click and not once at connection.
    connect(live_, &QPushButton::clicked, this, [this] {
        if (engine_) engine_->toggleLive();
    });
    connect(record_, &QPushButton::clicked, this, [this] {
        if (engine_) engine_->toggleRecording();
    });
    // Uses clicked, which setChecked() doesn't emit. With toggled, the setChecked() in apply()
    // would send the engine's own value back to it.
    connect(natural_, &QPushButton::clicked, this, [this](bool on) {
        if (engine_) engine_->setBypass(on);
    });
    connect(play_, &QPushButton::clicked, this, [this] {
        if (!engine_) return;
        // Asks the engine at the moment of the click, not the button's label, whether this is a
        // stop or a start.
        if (engine_->isPlaying()) {
            engine_->stopPlayback();
        } else {
            engine_->startPlayback();
        }
    });
    connect(open_, &QAction::triggered, this, [this] {
        if (engine_) engine_->openClip();
    });
    connect(export_, &QAction::triggered, this, [this] {
        // A second export while one runs would write the same file; the item is disabled then,
        // and a trigger that slips through (a shortcut, a queued click) is dropped here.
        if (engine_ && !engine_->isExporting()) engine_->exportClip(voiceName_);
    });

    // Meter and pickers.
    meter_ = new LevelMeter(engine_ ? engine_->meter() : nullptr, false, this);
    col->addWidget(meter_);
    pickers_ = new DevicePickers(engine_, devices, this);
    col->addWidget(pickers_);

    // Delay of a cloned voice.
    delayRow_ = new QWidget(this);
    delayRow_->setToolTip("Shorter delay, or clearer words on fast speech");
    auto* delay = new QHBoxLayout(delayRow_);
    delay->setContentsMargins(0, 0, 0, 0);
    delay->setSpacing(12);
    auto* delayIcon = new QLabel(delayRow_);
    delayIcon->setPixmap(look::symbol("timer").pixmap(16, 16));
    auto* delayTitle = new QLabel("Delay", delayRow_);
    auto* segments = new QWidget(delayRow_);
    segments->setMaximumWidth(kDelayMaxWidth);
    segments->setAccessibleName("Delay");
    auto* segmentRow = new QHBoxLayout(segments);
    segmentRow->setContentsMargins(0, 0, 0, 0);
    segmentRow->setSpacing(0);
    delayGroup_ = new QButtonGroup(this);
    // Checking one segment unchecks the others, and a click on the checked one leaves it checked,
    // so a choice is always shown once one is made.
    delayGroup_->setExclusive(true);
    for (CloneLatency::Case c : CloneLatency::allCases()) {
        auto* b = new QPushButton(delayLabel(c), segments);
        b->setCheckable(true);
        b->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        // The button's id is the integer value of its case. The click handler below turns it back
        // into a case, and apply() uses the same number to find the segment to check.
        delayGroup_->addButton(b, int(c));
        segmentRow->addWidget(b);
    }
    // idClicked comes only from a click, so showing the engine's latency in apply() doesn't set it
    // again.
    connect(delayGroup_, &QButtonGroup::idClicked, this, [this](int id) {
        if (engine_) engine_->setCloneLatency(CloneLatency(CloneLatency::Case(id)));
    });
    delay->addWidget(delayIcon);
    delay->addWidget(delayTitle);
    delay->addWidget(segments, 1);
    delay->addStretch(0);
    col->addWidget(delayRow_);

    calls_ = new CallsPanel(engine_, devices, this);
    col->addWidget(calls_);

    status_ = new QLabel(this);
    // The text can contain the voice's name, which the user types; as plain text a name such as
    // <b>Bob</b> is shown letter by letter and not as markup.
    status_->setTextFormat(Qt::PlainText);
    status_->setWordWrap(true);
    status_->setFont(look::callout());
    look::makeSecondary(status_);
    col->addWidget(status_);

    // Said only when revealing an exported file failed; the path can be selected and copied.
    exportNote_ = new QLabel(this);
    exportNote_->setTextFormat(Qt::PlainText);
    exportNote_->setWordWrap(true);
    exportNote_->setFont(look::callout());
    exportNote_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    exportNote_->hide();
    col->addWidget(exportNote_);

    if (engine_) {
        // The loop needs all listed signals to have the same type, so one with other parameters
        // has to be connected separately. A field added to State needs its change signal here too,
        // or the card shows the old value until another signal arrives.
        for (auto signal : {&VoiceEngine::isLiveChanged, &VoiceEngine::isRecordingChanged,
                            &VoiceEngine::isPlayingChanged, &VoiceEngine::isExportingChanged,
                            &VoiceEngine::isConvertingChanged, &VoiceEngine::isStreamStartingChanged,
                            &VoiceEngine::clipURLChanged, &VoiceEngine::clipDurationChanged,
                            &VoiceEngine::cloneChanged, &VoiceEngine::callModeChanged,
                            &VoiceEngine::bypassChanged, &VoiceEngine::cloneLatencyChanged,
                            &VoiceEngine::exportNotShownChanged})
            connect(engine_, signal, this, &TransportCard::refresh);
    }
    // Comes last because apply() uses every widget created above, and the buttons get their first
    // text and icons from it.
    refresh();
}

void TransportCard::setVoiceName(const QString& name) {
    // The voice page calls this on every change of the voice list, so an unchanged name returns
    // without a redraw.
    if (voiceName_ == name) return;
    voiceName_ = name;
    refresh();
}

QList<QAbstractButton*> TransportCard::delaySegments() const { return delayGroup_->buttons(); }

// Without an engine the default State applies: nothing live, no clip, Play and Export disabled,
// and the status line that invites the user to Talk Live.
void TransportCard::refresh() { apply(engine_ ? stateOf(*engine_) : State{}); }

// Sets every changing part from the given state and calls nothing on the engine, so the result
// doesn't depend on what was shown before.
void TransportCard::apply(const State& s) {
    setTextIfChanged(live_, s.isLive ? "Stop Live" : "Talk Live");
    live_->setIcon(look::symbol(s.isLive ? "stop.fill" : "mic.fill"));
    tint(live_, s.isLive ? QColor(0xd7, 0x26, 0x1e) : palette().color(QPalette::Highlight));

    setTextIfChanged(record_, s.isRecording ? "Stop" : "Record");
    record_->setIcon(look::symbol(s.isRecording ? "stop.circle.fill" : "record.circle"));
    // Export is disabled during a recording in turn, so from these controls neither can be started
    // while the other runs.
    record_->setEnabled(!s.isExporting);

    if (natural_->isChecked() != s.bypass) natural_->setChecked(s.bypass);

    // Converting takes precedence over playing in the label; the button is disabled then. While a
    // clip plays the button stays enabled, because it is also the way to stop.
    setTextIfChanged(play_, s.isConverting ? "Converting\u2026" : s.isPlaying ? "Stop" : "Play in Voice");
    play_->setIcon(look::symbol(s.isPlaying ? "stop.fill" : "play.fill"));
    play_->setEnabled(s.hasClip && !s.isRecording && !s.isConverting);

    // Only the icon and the export item change during an export; the menu still opens, so another
    // audio file can be chosen.
    menuButton_->setIcon(look::symbol(s.isExporting ? "hourglass" : "square.and.arrow.up"));
    export_->setEnabled(s.hasClip && !s.isRecording && !s.isExporting);

    meter_->setActive(s.isLive || s.isRecording || s.isPlaying);

    delayRow_->setVisible(s.hasClone);
    // button() returns null for an id no segment has, and the condition then skips the update.
    if (QAbstractButton* b = delayGroup_->button(int(CloneLatency::Case(s.cloneLatency))); b && !b->isChecked())
        b->setChecked(true);

    const QString text = status(s, voiceName_);
    if (status_->text() != text) status_->setText(text);

    // The path is read only when there is one; otherwise the empty text clears the last note
    // before the label is hidden.
    const QString note = s.exportNotShown ? exportNote(*s.exportNotShown) : QString();
    if (exportNote_->text() != note) exportNote_->setText(note);
    exportNote_->setVisible(s.exportNotShown.has_value());
}
