/*
 * Shows the page of the voice selected in the library and turns what the user does there into
 * calls on the library, the cloner and the preview player. The constructor builds the widgets once
 * and then connects the signals; setters and signal handlers mostly end in refresh(), which reads
 * the selected voice and the cloner's state again and decides which cards are visible. Showing the
 * page prepares a script and rechecks transcripts, while hiding or destroying it finishes a
 * pending sample recording and stops the preview. Errors travel through the cloner's message,
 * which showErrorIfNeeded() turns into a single alert.
 */
#include "CloneView.h"

#include "LevelBar.h"
#include "PageClock.h"
#include "PageSection.h"
#include "PlayButton.h"
#include "QualityBadge.h"
#include "SampleWindowBar.h"
#include "app/Look.h"
#include "app/PageScrollArea.h"
#include "app/TransportCard.h"
#include "cloning/CloneLibrary.h"
#include "cloning/ReadingScripts.h"
#include "engine/VoiceEngine.h"
#include "platform/core/UserDefaults.h"
#include "platform/speech/SpeechRecognizer.h"
#include "platform/ui/FileRevealer.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QToolButton>
#include <QVBoxLayout>

// The constructor takes the first entry as the initial text, so the list must never be empty.
const QStringList& CloneView::ideas() {
    static const QStringList list = {
        QStringLiteral("Hello dear, it's so lovely to hear from you. Did you remember to eat lunch today?"),
        QStringLiteral("Hey! Sorry I'm late, the traffic was absolutely terrible this morning."),
        QStringLiteral("Welcome back to the channel. Today we're going to build something really fun."),
        QStringLiteral("I'd like to order a large pizza with extra cheese, please. Oh, and some garlic bread."),
        QStringLiteral("Good evening, everyone. Thank you all so much for coming tonight."),
    };
    return list;
}

// Empty services make the main constructor fall back to the system clock and the system speech
// recognition.
CloneView::CloneView(const AppEnvironment& env, QWidget* parent) : CloneView(env, Services{}, parent) {}

// The order matters: settings and fields first, then build(), then the connections, then the first
// refresh(). The connected slots and refresh() use the widgets without null checks, so no signal
// may reach them before build() has run.
CloneView::CloneView(const AppEnvironment& env, Services services, QWidget* parent)
    : QWidget(parent),
      cloner_(env.cloner),
      library_(env.library),
      engine_(env.engine),
      devices_(env.devices),
      player_(new ClipPlayer(this)),
      clock_(services.clock ? services.clock : &PageClock::system()),
      speech_(services.speech ? services.speech : &SpeechRecognition::system()) {
    // The two settings; every other field starts afresh with each page.
    UserDefaults& defaults = UserDefaults::standard();
    // A stored value that names no model is ignored, and model_ keeps its initial value.
    if (auto raw = defaults.string(kModelKey))
        if (auto m = CloneModel::fromRawValue(*raw)) model_ = *m;
    // A setting that was never stored counts as on.
    playWhenReady_ = defaults.boolValue(kPlayWhenReadyKey).value_or(true);
    text_ = ideas().first();
    // Remembers the take that is already first, so that takesChanged() does not play an old take
    // just because a new page was opened.
    if (cloner_ && !cloner_->takes().isEmpty()) firstTakeID_ = cloner_->takes().first().id;

    readoutTimer_.setInterval(kReadoutMs);
    connect(&readoutTimer_, &QTimer::timeout, this, &CloneView::refreshReadout);

    build();

    if (library_) {
        connect(library_, &CloneLibrary::voicesChanged, this, &CloneView::refresh);
        connect(library_, &CloneLibrary::selectedIDChanged, this, &CloneView::refresh);
    }
    if (cloner_) {
        connect(cloner_, &VoiceCloner::stateChanged, this, &CloneView::refresh);
        connect(cloner_, &VoiceCloner::statusChanged, this, &CloneView::refresh);
        connect(cloner_, &VoiceCloner::takesChanged, this, &CloneView::takesChanged);
        connect(cloner_, &VoiceCloner::errorMessageChanged, this, &CloneView::showErrorIfNeeded);
    }
    if (engine_) {
        connect(engine_, &VoiceEngine::isRecordingChanged, this, &CloneView::engineRecordingChanged);
        connect(engine_, &VoiceEngine::isLiveChanged, this, &CloneView::refresh);
        connect(engine_, &VoiceEngine::clipURLChanged, this, &CloneView::refresh);
    }
    // This connection also fires from within the destructor, when disappeared() stops the player;
    // destroying_ makes refresh() return at once in that case.
    connect(player_, &ClipPlayer::playingChanged, this, &CloneView::refresh);
    refresh();
}

CloneView::~CloneView() {
    // Must be set before disappeared(): finishing a recording and stopping the player can signal
    // back into refresh() and showErrorIfNeeded(), which must not touch widgets or open an alert
    // on a page that is going away.
    destroying_ = true;
    // Only a page that is still shown has cleaning up left to do; a hidden one did it in
    // hideEvent().
    if (shown_) disappeared();
    readoutTimer_.stop();
    autoStop_.reset();
}

std::optional<ClonedVoice> CloneView::selected() const {
    if (!library_) return std::nullopt;
    return library_->selected();
}

// Searches the list on each call and returns a copy, so the result stays valid when the library
// changes but does not follow later edits. None when the voice has been removed or there is no
// library.
std::optional<ClonedVoice> CloneView::voiceByID(const QUuid& id) const {
    if (!library_) return std::nullopt;
    for (const ClonedVoice& v : library_->voices())
        if (v.id == id) return v;
    return std::nullopt;
}

QString CloneView::sampleLocation(const ClonedVoice& voice, const VoiceSample& sample) const {
    if (!library_) return {};
    return library_->sampleLocation(voice.id, sample);
}

QString CloneView::title() const {
    const auto voice = selected();
    return voice ? voice->name : QStringLiteral("Cloned Voice");
}

void CloneView::setErrorMessage(const QString& message) {
    // The message is stored in the cloner, not in the page. The alert opens from
    // errorMessageChanged, so errors raised here and errors raised by the cloner take the same
    // path. Without a cloner the message is dropped.
    if (cloner_) cloner_->setErrorMessage(message);
}

// ---- settings and view state

void CloneView::setModel(CloneModel model) {
    model_ = model;
    // Stored at once in its raw form, which the constructor of the next page reads back through
    // fromRawValue().
    UserDefaults::standard().setString(kModelKey, model.rawValue());
    refresh();
}

void CloneView::setPlayWhenReady(bool on) {
    playWhenReady_ = on;
    UserDefaults::standard().setBool(kPlayWhenReadyKey, on);
    refresh();
}

void CloneView::setText(const QString& text) {
    text_ = text;
    refresh();
}

void CloneView::setHasPermission(bool on) {
    hasPermission_ = on;
    refresh();
}

void CloneView::setScript(const QString& script) {
    script_ = script;
    refresh();
}

// None while no sample recording is pending. The id comes from the request itself, so it does not
// depend on which voice is selected now.
std::optional<QUuid> CloneView::sampleRequestVoice() const {
    if (!sampleRequest_) return std::nullopt;
    return sampleRequest_->voiceID;
}

// ---- building

void CloneView::build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new PageScrollArea(this);
    outer->addWidget(scroll_);

    auto* canvas = new QWidget;
    auto* centring = new QHBoxLayout(canvas);
    centring->setContentsMargins(0, 0, 0, 0);
    auto* columnWidget = new QWidget(canvas);
    // The column has the only stretch factor, so it takes the full width until it reaches this
    // limit; what is left goes to the two spacers. On a canvas 1000 pixels wide the column gets
    // 760 and each side 120.
    columnWidget->setMaximumWidth(760);
    columnWidget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    centring->addStretch(0);
    centring->addWidget(columnWidget, 1);
    centring->addStretch(0);
    column_ = new QVBoxLayout(columnWidget);
    column_->setContentsMargins(24, 24, 24, 24);
    column_->setSpacing(20);
    column_->setAlignment(Qt::AlignTop);

    header_ = buildHeader();
    installCard_ = buildInstallCard();
    filterCard_ = buildFilterCard();
    improveCard_ = buildImproveCard();
    sayCard_ = buildSayCard();
    takesCard_ = buildTakesCard();
    // This order is the order of the cards on the page from top to bottom. The cards are made
    // without a parent, and adding them to the layout gives them one, which then owns them.
    for (QWidget* w : {header_, static_cast<QWidget*>(installCard_), static_cast<QWidget*>(filterCard_),
                       static_cast<QWidget*>(improveCard_), static_cast<QWidget*>(sayCard_),
                       static_cast<QWidget*>(takesCard_)})
        column_->addWidget(w);
    // Takes up spare height, so that a page with few visible cards keeps them at the top instead
    // of spreading them out.
    column_->addStretch(1);
    scroll_->setWidget(canvas);
}

QWidget* CloneView::buildHeader() {
    auto* header = new QWidget;
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(14);

    auto* tile = new QLabel(QStringLiteral("\U0001F9EC"));
    QFont emoji = font();
    emoji.setPixelSize(52);
    tile->setFont(emoji);
    tile->setAlignment(Qt::AlignCenter);
    tile->setFixedSize(72, 72);
    tile->setStyleSheet(QStringLiteral("QLabel { background: rgba(128, 128, 128, 40); border-radius: 16px; }"));
    row->addWidget(tile);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    nameField_ = new QLineEdit;
    nameField_->setPlaceholderText(QStringLiteral("Voice name"));
    nameField_->setFont(look::largeTitle());
    nameField_->setFrame(false);
    nameField_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
    look::showStartWhileUnfocused(nameField_);
    // textEdited fires for typing but not for setText(), so the name that refreshHeader() writes
    // into the field never comes back here as a rename. The voice is looked up at each keystroke,
    // because the selection may have changed since the page was built.
    connect(nameField_, &QLineEdit::textEdited, this, [this](const QString& name) {
        if (auto voice = selected(); voice && library_) library_->rename(*voice, name);
    });
    texts->addWidget(nameField_);
    auto* line = new QLabel(QStringLiteral(
        "Cloned voice \u00B7 use it as a filter, or type for it to speak. Runs on this computer, English only."));
    line->setWordWrap(true);
    look::makeSecondary(line);
    texts->addWidget(line);
    row->addLayout(texts, 1);

    voiceMenu_ = new QToolButton;
    voiceMenu_->setIcon(look::symbol(QStringLiteral("ellipsis.circle")));
    voiceMenu_->setAutoRaise(true);
    voiceMenu_->setPopupMode(QToolButton::InstantPopup);
    voiceMenu_->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
    auto* menu = new QMenu(voiceMenu_);
    deleteVoice_ = menu->addAction(QStringLiteral("Delete This Voice\u2026"));
    connect(deleteVoice_, &QAction::triggered, this, &CloneView::confirmDelete);
    voiceMenu_->setMenu(menu);
    row->addWidget(voiceMenu_, 0, Qt::AlignTop);
    return header;
}

QFrame* CloneView::buildInstallCard() {
    auto* card = new QFrame;
    look::makeCard(card);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(12);
    auto* text = new QLabel(QStringLiteral(
        "Cloned voices need a one-time setup: it downloads local-voice-cloning-lab and its speech runtime. "
        "Each model downloads the first time you use it."));
    text->setWordWrap(true);
    column->addWidget(text);
    auto* row = new QHBoxLayout;
    setupButton_ = new QPushButton(QStringLiteral("Set Up Voice Cloning"));
    setupButton_->setDefault(true);
    connect(setupButton_, &QPushButton::clicked, this, [this] {
        if (cloner_) cloner_->install();
    });
    row->addWidget(setupButton_);
    setupSpinner_ = new QProgressBar;
    // An empty range makes the bar a busy indicator without a percentage, since no progress figure
    // is available here.
    setupSpinner_->setRange(0, 0);
    setupSpinner_->setTextVisible(false);
    setupSpinner_->setFixedSize(60, 8);
    row->addWidget(setupSpinner_);
    row->addStretch(1);
    column->addLayout(row);
    installStatus_ = new QLabel;
    column->addWidget(installStatus_);
    return card;
}

// The status line: the service's last progress line, caption type, monospaced, at most two lines.
void showCloneStatusLine(QLabel* label, const QString& status) {
    QFont f = look::caption();
    f.setFamily(QStringLiteral("monospace"));
    f.setStyleHint(QFont::Monospace);
    // refreshInstall() calls this again and again for the same label, so the styling is applied
    // only while the font still differs.
    if (label->font() != f) {
        label->setFont(f);
        look::makeSecondary(label);
        label->setWordWrap(true);
    }
    const QFontMetrics fm(f);
    // Two lines of text plus two spare pixels: a line spacing of 14 gives a limit of 30. Longer
    // wrapped text is cut off rather than pushing the card taller.
    label->setMaximumHeight(fm.lineSpacing() * 2 + 2);
    if (label->text() != status) label->setText(status);
    label->setVisible(!status.isEmpty());
}

PageSection* CloneView::buildFilterCard() {
    auto* card = new PageSection(QStringLiteral("Use as a filter"), QStringLiteral("wand.and.stars"), QString());
    filterHint_ = new QFrame;
    auto* hintRow = new QHBoxLayout(filterHint_);
    hintRow->setContentsMargins(10, 8, 10, 8);
    auto* icon = new QLabel;
    icon->setPixmap(look::symbol(QStringLiteral("exclamationmark.circle")).pixmap(16, 16));
    hintRow->addWidget(icon);
    auto* hint = new QLabel(QStringLiteral("Add at least 5 seconds of samples below to use this voice as a filter."));
    hint->setWordWrap(true);
    hint->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(look::warningText(palette()).name()));
    hintRow->addWidget(hint, 1);
    // The name limits the style rule to this frame. QLabel derives from QFrame, so a plain QFrame
    // rule would also draw the border and background around the icon and the text inside.
    filterHint_->setObjectName(QStringLiteral("filterHint"));
    filterHint_->setStyleSheet(QStringLiteral(
        "QFrame#filterHint { border: 1px solid rgba(255, 149, 0, 120); border-radius: 8px; background: rgba(255, 149, 0, 25); }"));
    card->content()->addWidget(filterHint_);
    return card;
}

// ---- reactions

void CloneView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous events come from the window system, for example when a minimized window is
    // restored. They do not count as arriving at the page, and shown_ keeps appeared() from
    // running twice without a hide in between.
    if (event->spontaneous() || shown_) return;
    shown_ = true;
    appeared();
    // A message raised while the page was away (a failure after the user left, or one from
    // leaving mid-recording) is shown now.
    showErrorIfNeeded();
}

void CloneView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Minimizing the window sends a spontaneous hide, which is ignored here, so a sample recording
    // or a preview goes on. Only hiding the page from within the program counts as leaving it.
    if (event->spontaneous() || !shown_) return;
    // Cleared before disappeared(), so an error raised while the recording is being finished waits
    // for the next visit instead of opening an alert over another page.
    shown_ = false;
    disappeared();
}

void CloneView::appeared() {
    // 1. Nothing without a selected voice.
    const auto voice = selected();
    if (!voice) return;
    // 2. The first script.
    if (script_.isEmpty()) script_ = ReadingScripts::next(*voice, 3, {});
    // 3. Samples whose transcript looks wrong are transcribed again, only while ready.
    if (cloner_ && cloner_->state() == VoiceCloner::State::ready) {
        // Loops over the copy that selected() returned, so changes that transcribe() causes in the
        // library cannot disturb the loop.
        for (const VoiceSample& sample : voice->samples)
            if (transcriptLooksWrong(sample)) transcribe(sample, *voice, std::nullopt);
    }
    refresh();
}

void CloneView::disappeared() {
    // Leaving the page in the middle of a recording finishes the sample, since the controls for it
    // go out of sight with the page.
    if (sampleRequest_) finishSampleRecording();
    player_->stop();
}

int CloneView::wordCount(const QString& text) {
    int words = 0;
    // Runs of spaces give empty pieces, which are not counted: "a  b" splits into three pieces but
    // counts as two words.
    for (const QString& piece : text.split(QLatin1Char(' ')))
        if (!piece.isEmpty()) ++words;
    return words;
}

bool CloneView::transcriptLooksWrong(const VoiceSample& sample) {
    // Clips of half a second or less are never judged. This also keeps a duration of zero out of
    // the division below.
    if (sample.duration <= 0.5) return false;
    const double rate = wordCount(sample.transcript) / sample.duration;
    // Speech faster than 5 words a second or slower than 0.8 is taken as a bad transcript. In a 10
    // second sample 60 words give 6.0 and 7 words give 0.7, so both are flagged, as is an empty
    // transcript. One word in 2 seconds gives 0.5 but passes, because the lower limit applies only
    // from 3 seconds on.
    return rate > 5.0 || (rate < 0.8 && sample.duration >= 3.0);
}

void CloneView::engineRecordingChanged() {
    if (!engine_) return;
    if (engine_->isRecording()) {
        // The engine also records clips that have nothing to do with this page, so only a pending
        // sample request starts the time count. A start time already set is kept.
        if (sampleRequest_ && !recordingStarted_) recordingStarted_ = clock_->now();
    } else if (sampleRequest_) {
        // Reached whenever the engine stops recording, whoever stopped it, so a sample ended from
        // elsewhere is still finished here.
        finishSampleRecording();
    }
    refresh();
}

void CloneView::takesChanged() {
    if (!cloner_) return;
    const QList<VoiceCloner::Take> takes = cloner_->takes();
    const std::optional<QUuid> first = takes.isEmpty() ? std::nullopt : std::optional<QUuid>(takes.first().id);
    const bool changed = first != firstTakeID_;
    // Updated even when automatic play is off. Otherwise, turning the setting on later would make
    // the next change of the list play a take that had been there for some time.
    firstTakeID_ = first;
    // A change that leaves the first take in place, such as removing one further down, plays
    // nothing.
    if (changed && playWhenReady_ && !takes.isEmpty()) player_->play(takes.first().url);
    refresh();
}

void CloneView::showErrorIfNeeded() {
    if (destroying_ || !cloner_) return;
    const std::optional<QString> message = cloner_->errorMessage();
    if (!message) {
        // The message was cleared elsewhere, so the open alert has nothing left to say. Closing it
        // runs the finished handler below.
        if (alert_) alert_->close();
        return;
    }
    // A page that is not on screen opens no alert: the message waits for the page to appear.
    if (!shown_) return;
    if (alert_) {
        // One alert at a time: a newer message replaces the text of the open one.
        look::setAlertTexts(alert_, QStringLiteral("Voice cloning"), *message);
        return;
    }
    auto* box = new QMessageBox(this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(QStringLiteral("Voice cloning"));
    // As the only button it also serves as the escape button, so the Esc key and close() can
    // dismiss the box.
    box->addButton(QStringLiteral("OK"), QMessageBox::RejectRole);
    look::setAlertTexts(box, QStringLiteral("Voice cloning"), *message);
    // The box stays open while the program runs on, so the handler holds guarded pointers and
    // checks them before use.
    QPointer<VoiceCloner> cloner = cloner_;
    QPointer<CloneView> self = this;
    connect(box, &QMessageBox::finished, this, [self, box, cloner] {
        // Gone for good, even before it is deleted: a later message opens a new alert.
        if (self && self->alert_ == box) self->alert_ = nullptr;
        // Comes after alert_ is reset: clearing the message can lead straight back into
        // showErrorIfNeeded(), which must then find no alert to close. Clearing it also keeps the
        // dismissed message from opening again when the page is next shown.
        if (cloner) cloner->setErrorMessage(std::nullopt);
    });
    alert_ = box;
    // open() returns at once, and the answer arrives through the finished signal.
    box->open();
}

void CloneView::showInFolder(const QString& path) {
    QPointer<VoiceCloner> cloner = cloner_;
    // The callback holds the cloner and not the page, so it can still report the failure after the
    // page has been destroyed.
    FileRevealer::shared()->reveal(path, [cloner, path] {
        // Nothing could show it: say where it is, so it can be found by hand.
        if (cloner)
            cloner->setErrorMessage(QStringLiteral("No file manager could be opened to show the file. It is at ") +
                                    path + QLatin1Char('.'));
    });
}

void CloneView::confirmDelete() {
    // A further request is dropped while a confirmation is open.
    if (confirm_) return;
    const auto voice = selected();
    auto* box = new QMessageBox(this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(QStringLiteral("Delete Voice"));
    look::setAlertTexts(box, QStringLiteral("Delete \u201C") + (voice ? voice->name : QString()) +
                                 QStringLiteral("\u201D and all its samples?"));
    QAbstractButton* remove = box->addButton(QStringLiteral("Delete"), QMessageBox::DestructiveRole);
    box->addButton(QMessageBox::Cancel);
    QPointer<CloneLibrary> library = library_;
    connect(box, &QMessageBox::buttonClicked, this, [library, remove](QAbstractButton* button) {
        // Cancel and the Esc key arrive here as another button and change nothing.
        if (button != remove || !library) return;
        // The voice selected at this moment, if any.
        if (auto now = library->selected()) library->deleteVoice(*now);
    });
    confirm_ = box;
    box->open();
}

// ---- refreshing

void CloneView::refresh() {
    if (destroying_) return;
    const QString t = title();
    // The title is compared first, so titleChanged goes out only for a real change, not at every
    // refresh. This runs before the check for a voice, so losing the selection also resets the
    // title.
    if (windowTitle() != t) {
        setWindowTitle(t);
        emit titleChanged(t);
    }
    const auto voice = selected();
    header_->setVisible(voice.has_value());
    // The refresh steps further down need a voice, so without one the cards are hidden and nothing
    // else is updated.
    if (!voice) {
        for (QWidget* w : {static_cast<QWidget*>(installCard_), static_cast<QWidget*>(filterCard_),
                           static_cast<QWidget*>(improveCard_), static_cast<QWidget*>(sayCard_),
                           static_cast<QWidget*>(takesCard_)})
            w->setVisible(false);
        readoutTimer_.stop();
        return;
    }
    // Without a cloner the page behaves as if nothing were installed and shows the setup card.
    const auto state = cloner_ ? cloner_->state() : VoiceCloner::State::notInstalled;
    // Working counts as set up, so the cards stay in place while a job runs. In any other state,
    // installing included, the setup card replaces them.
    const bool setUp = state == VoiceCloner::State::ready || state == VoiceCloner::State::working;
    refreshHeader(*voice);
    installCard_->setVisible(!setUp);
    filterCard_->setVisible(setUp);
    improveCard_->setVisible(setUp);
    sayCard_->setVisible(setUp);
    if (!setUp) {
        takesCard_->setVisible(false);
        refreshInstall();
        readoutTimer_.stop();
        return;
    }
    refreshFilter(*voice);
    refreshImprove(*voice);
    refreshSay(*voice);
    refreshTakes();
}

void CloneView::refreshHeader(const ClonedVoice& voice) {
    // While the user types, the rename comes back here through voicesChanged with the text the
    // field already holds. Skipping equal text leaves the cursor and the undo history alone.
    if (nameField_->text() != voice.name) {
        // Read before setText(), which moves the cursor to the end. With the cursor at 8 and a new
        // name of 5 characters, a focused field ends up with the cursor at 5.
        const int cursor = nameField_->cursorPosition();
        nameField_->setText(voice.name);
        // Away from the keyboard the field shows the start of a name too long for it.
        nameField_->setCursorPosition(nameField_->hasFocus() ? std::min(cursor, int(voice.name.size())) : 0);
    }
}

void CloneView::refreshInstall() {
    const bool installing = cloner_ && cloner_->state() == VoiceCloner::State::installing;
    // Disabled during the installation so that a second click cannot start another one.
    setupButton_->setEnabled(!installing);
    setupSpinner_->setVisible(installing);
    showCloneStatusLine(installStatus_, cloner_ ? cloner_->status() : QString());
}

void CloneView::refreshFilter(const ClonedVoice& voice) {
    filterCard_->setDetail(QStringLiteral("Talk Live or call in ") + voice.name +
                           QStringLiteral("'s voice: your speech is converted continuously, a fraction of a second "
                                          "behind you. Record or open a clip and Play in Voice to convert the whole thing."));
    // Always measured with the fast model, whatever model is chosen for speaking. The limit is the
    // one the hint names and includes 5.0 itself: 4.9 seconds shows the hint, 5.0 the transport
    // card.
    const bool enough = CloneModel::fast.usedSeconds(voice) >= 5.0;
    filterHint_->setVisible(!enough);
    // The transport card is made the first time there is enough sound and an engine to drive it.
    // After that it is kept and only hidden or shown, so removing samples does not destroy it.
    if (enough && !transport_ && engine_) {
        transport_ = new TransportCard(voice.name, engine_, devices_);
        filterCard_->content()->addWidget(transport_);
    }
    if (transport_) {
        transport_->setVisible(enough);
        // The card outlives a rename or a change of selection, so its name has to be brought up to
        // date here.
        if (transport_->voiceName() != voice.name) transport_->setVoiceName(voice.name);
    }
}
