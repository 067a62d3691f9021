/*
 * Shows either the call switches, when a virtual cable is listed, or an offer to install one. The
 * engine and the device list hold the real state; their change signals and the panel's own actions
 * all lead to one refresh that redraws from them. Installing and removing run on a worker thread,
 * and their results come back to the application's thread. After an install the device list is
 * polled until the cable appears or the looks run out. Work that can outlast the panel holds
 * guarded pointers instead of the panel itself.
 */
#include "CallsPanel.h"

#include "CallHelp.h"
#include "Look.h"
#include "devices/AudioDeviceList.h"
#include "devices/VirtualMic.h"
#include "engine/VoiceEngine.h"
#include "platform/core/LocalizedError.h"

#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>
#include <utility>

namespace {

const QString kInstallFailed = QStringLiteral("Couldn't install the virtual mic: ");
const QString kRemoveFailed = QStringLiteral("Couldn't remove the virtual mic: ");
const QString kNotLoaded = QStringLiteral(
    "The virtual mic was installed but the sound server hasn't loaded it yet. Try logging out and back in.");

// Compares with the current name only, so a cable listed under the former name doesn't count. An
// update from the former driver therefore keeps waiting until the renamed cable shows up.
bool ownCableListed(const AudioDeviceList* devices) {
    if (!devices) return false;
    const std::optional<AudioDevice> cable = devices->virtualCable();
    return cable && cable->name == AudioDeviceList::kOwnCableName;
}

}  // namespace

QString CallsPanel::callCaption(const QString& cable, bool hearMyself) {
    QString text = "While Talk Live is on, " + cable +
                   " becomes your computer's microphone and carries this voice; your real mic comes back when you stop.";
    if (hearMyself)
        text += " You hear yourself on the Output device, if it's headphones (not on speakers, which would echo into the call).";
    return text;
}

QString CallsPanel::installOffer() {
    return "To sound like this in Discord, WhatsApp or Zoom, install the app's virtual microphone, \u201C" +
           AudioDeviceList::kOwnCableName +
           "\u201D. Your system asks for your password once, and other audio pauses for a moment while it loads.";
}

CallsPanel::CallsPanel(VoiceEngine* engine, AudioDeviceList* devices, QWidget* parent)
    : QWidget(parent),
      engine_(engine),
      devices_(devices),
      delay_([](int ms, QObject* context, std::function<void()> then) {
          // The timer is tied to the context object: if that is destroyed first, the callback is
          // never run. The code that passes a delay a raw pointer relies on this, so a replacement
          // should keep to it.
          QTimer::singleShot(ms, context, std::move(then));
      }),
      installJob_([] { VirtualMic::install(); }),
      uninstallJob_([] { VirtualMic::uninstall(); }),
      installedDriverExists_([] { return VirtualMic::isInstalled(); }) {
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(8);
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    col->addWidget(line);

    // A cable is present.
    cablePage_ = new QWidget(this);
    auto* cableCol = new QVBoxLayout(cablePage_);
    cableCol->setContentsMargins(0, 0, 0, 0);
    cableCol->setSpacing(8);
    auto* switches = new QHBoxLayout;
    switches->setSpacing(16);
    callToggle_ = new QCheckBox("Use in calls", cablePage_);
    callToggle_->setIcon(look::symbol("phone.bubble"));
    hearToggle_ = new QCheckBox("Hear myself", cablePage_);
    helpButton_ = new QPushButton("How to set up\u2026", cablePage_);
    helpButton_->setFlat(true);
    helpButton_->setCursor(Qt::PointingHandCursor);
    {
        QPalette pal = helpButton_->palette();
        pal.setColor(QPalette::ButtonText, pal.color(QPalette::Link));
        helpButton_->setPalette(pal);
    }
    switches->addWidget(callToggle_);
    switches->addWidget(hearToggle_);
    switches->addStretch(1);
    switches->addWidget(helpButton_);
    cableCol->addLayout(switches);
    caption_ = new QLabel(cablePage_);
    caption_->setTextFormat(Qt::PlainText);  // the cable's name comes from the sound server
    caption_->setWordWrap(true);
    caption_->setFont(look::caption());
    look::makeSecondary(caption_);
    cableCol->addWidget(caption_);
    col->addWidget(cablePage_);

    // No cable.
    offerPage_ = new QWidget(this);
    auto* offerRow = new QHBoxLayout(offerPage_);
    offerRow->setContentsMargins(0, 0, 0, 0);
    offerRow->setSpacing(12);
    auto* offerTitle = new QWidget(offerPage_);
    auto* titleRow = new QHBoxLayout(offerTitle);
    titleRow->setContentsMargins(0, 0, 0, 0);
    titleRow->setSpacing(6);
    auto* icon = new QLabel(offerTitle);
    const int iconSize = QFontMetrics(look::headline()).height();
    icon->setPixmap(look::symbol("phone.bubble").pixmap(iconSize, iconSize));
    auto* title = new QLabel("Use in calls", offerTitle);
    title->setFont(look::headline());
    titleRow->addWidget(icon);
    titleRow->addWidget(title);
    offerRow->addWidget(offerTitle, 0, Qt::AlignTop);
    auto* offerCol = new QVBoxLayout;
    offerCol->setSpacing(6);
    auto* offer = new QLabel(installOffer(), offerPage_);
    offer->setTextFormat(Qt::PlainText);
    offer->setWordWrap(true);
    offer->setFont(look::callout());
    look::makeSecondary(offer);
    offerCol->addWidget(offer);
    auto* installRow = new QHBoxLayout;
    installRow->setSpacing(8);
    installButton_ = new QPushButton("Install Virtual Mic", offerPage_);
    installButton_->setIcon(look::symbol("arrow.down.circle"));
    installButton_->setDefault(true);
    {
        QPalette pal = installButton_->palette();
        pal.setColor(QPalette::Button, pal.color(QPalette::Highlight));
        pal.setColor(QPalette::ButtonText, pal.color(QPalette::HighlightedText));
        installButton_->setPalette(pal);
    }
    spinner_ = new QProgressBar(offerPage_);
    // An empty range turns the bar into a busy indicator without a percentage.
    spinner_->setRange(0, 0);
    spinner_->setTextVisible(false);
    spinner_->setFixedSize(36, 8);
    waiting_ = new QLabel("Waiting for the sound server to load it\u2026", offerPage_);
    waiting_->setFont(look::caption());
    look::makeSecondary(waiting_);
    installRow->addWidget(installButton_);
    installRow->addWidget(spinner_);
    installRow->addWidget(waiting_);
    installRow->addStretch(1);
    offerCol->addLayout(installRow);
    offerRow->addLayout(offerCol, 1);
    col->addWidget(offerPage_);

    // The clicked signal comes from the user's action and not from setChecked, so when refresh
    // corrects the box nothing is sent back to the engine. Refreshing after the call makes the box
    // show the mode the engine really has, even if it did not take the requested one.
    connect(callToggle_, &QCheckBox::clicked, this, [this](bool on) {
        if (engine_) engine_->setCallMode(on);
        refresh();
    });
    connect(hearToggle_, &QCheckBox::clicked, this, [this](bool on) {
        if (engine_) engine_->setHearMyself(on);
        refresh();
    });
    connect(helpButton_, &QPushButton::clicked, this, [this] { setShowHelp(!showHelp_); });
    connect(installButton_, &QPushButton::clicked, this, &CallsPanel::install);
    if (engine_) {
        connect(engine_, &VoiceEngine::callModeChanged, this, &CallsPanel::refresh);
        connect(engine_, &VoiceEngine::hearMyselfChanged, this, &CallsPanel::refresh);
    }
    if (devices_) {
        connect(devices_, &AudioDeviceList::inputsChanged, this, &CallsPanel::refresh);
        connect(devices_, &AudioDeviceList::outputsChanged, this, &CallsPanel::refresh);
    }
    refresh();
}

// The popover is a top-level window created without a parent, so Qt's child cleanup doesn't reach
// it.
CallsPanel::~CallsPanel() { delete popover_; }

void CallsPanel::setDelay(Delay delay) { delay_ = std::move(delay); }

// A job already running keeps its own copy, so a replacement takes effect from the next start.
void CallsPanel::setJobs(Job install, Job uninstall, std::function<bool()> installedDriverExists) {
    installJob_ = std::move(install);
    uninstallJob_ = std::move(uninstall);
    installedDriverExists_ = std::move(installedDriverExists);
}

// Runs the job on a new thread, then calls done on the application's thread with the error text,
// or with nothing on success. The outcome is shared by both closures and needs no lock, because it
// is read only after the finished signal, when the job has stopped writing. The busy count goes up
// before the thread starts and down before done is called, so done already sees this job as over.
void CallsPanel::runJob(Job job, std::function<void(std::optional<QString> error)> done) {
    struct Outcome {
        std::optional<QString> error;
    };
    auto outcome = std::make_shared<Outcome>();
    QThread* thread = QThread::create([job = std::move(job), outcome] {
        // An exception leaving the thread's function would end the whole program, so each kind is
        // turned into text here.
        try {
            job();
        } catch (const LocalizedError& e) {
            outcome->error = e.localizedDescription();
        } catch (const std::exception& e) {
            outcome->error = QString::fromUtf8(e.what());
        } catch (...) {
            outcome->error = VirtualMic::kFailedMessage;
        }
    });
    ++busy_;
    refresh();
    QPointer<CallsPanel> self(this);
    // Delivered through the application object, which outlives the panel: the job's result
    // reaches the engine even when the panel was closed while the command ran.
    connect(thread, &QThread::finished, qApp, [self, thread, outcome, done = std::move(done)] {
        thread->deleteLater();
        if (self) {
            --self->busy_;
            self->refresh();
        }
        // Called whether or not the panel still exists, so a callback must check for itself every
        // object it uses.
        done(outcome->error);
    });
    thread->start();
}

void CallsPanel::install() {
    if (busy()) return;
    QPointer<CallsPanel> self(this);
    // The engine is guarded separately from the panel, so a failure is still reported after the
    // panel has closed.
    QPointer<VoiceEngine> engine = engine_;
    runJob(installJob_, [self, engine](std::optional<QString> error) {
        if (error) {
            if (engine) engine->setErrorMessage(kInstallFailed + *error);
            return;
        }
        if (!self) return;
        // A dismissed password dialog throws nothing: without the driver in place there is
        // nothing to wait for.
        if (!self->installedDriverExists_ || !self->installedDriverExists_()) return;
        self->installing_ = true;
        self->refresh();
        self->look(1);
    });
}

// Waits one interval, refreshes the device list and checks for the cable, then either schedules
// the next look or finishes. Numbers start at 1 and the look numbered kLooks is the last: with a
// limit of 3, looks 1 and 2 can schedule another, and look 3 ends the wait whatever it finds. The
// raw this is usable in the closure because the panel is also the delay's context.
void CallsPanel::look(int number) {
    delay_(kLookIntervalMs, this, [this, number] {
        if (devices_) devices_->refresh();
        if (!ownCableListed(devices_) && number < kLooks) {
            look(number + 1);
            return;
        }
        installing_ = false;
        refresh();
        if (!ownCableListed(devices_) && engine_) engine_->setErrorMessage(kNotLoaded);
    });
}

void CallsPanel::uninstall() {
    if (busy()) return;
    // Call mode is switched off before the job starts, so the engine is asked to let go of the
    // cable before its driver is removed.
    if (engine_) engine_->setCallMode(false);
    QPointer<VoiceEngine> engine = engine_;
    QPointer<AudioDeviceList> devices = devices_;
    // Copied because the panel may be gone when the job ends; the device list then serves as the
    // timer's context.
    Delay delay = delay_;
    runJob(uninstallJob_, [engine, devices, delay](std::optional<QString> error) {
        if (error && engine) engine->setErrorMessage(kRemoveFailed + *error);
        if (!devices) return;
        // Reached after a failed removal as well, so the list is brought up to date in either
        // case.
        delay(kRefreshAfterRemovalMs, devices, [devices] {
            if (devices) devices->refresh();
        });
    });
}

void CallsPanel::setShowHelp(bool show) {
    if (show == showHelp_) return;
    showHelp_ = show;
    if (show) {
        openHelp();
    } else if (popover_) {
        popover_->hide();
    }
}

// The popover is rebuilt at each opening, so its texts and buttons match the cable listed now and
// its enabled state matches the current busy count.
void CallsPanel::openHelp() {
    const std::optional<AudioDevice> cable = devices_ ? devices_->virtualCable() : std::nullopt;
    delete popover_;
    popover_ = new QFrame(nullptr, Qt::Popup);
    popover_->setObjectName("callHelpPopover");
    popover_->setFrameShape(QFrame::StyledPanel);
    popover_->setFixedWidth(380);
    auto* box = new QVBoxLayout(popover_);
    box->setContentsMargins(16, 16, 16, 16);
    QPointer<CallsPanel> self(this);
    // Both callbacks close the popover before starting their job. Closing only hides it, so the
    // button whose click is still being handled is not destroyed under its own handler.
    auto* help = new CallHelp(
        cable ? cable->name : QString(),
        [self] {
            if (self) {
                self->setShowHelp(false);
                self->install();
            }
        },
        [self] {
            if (self) {
                self->setShowHelp(false);
                self->uninstall();
            }
        },
        popover_);
    help->setEnabled(!busy());
    box->addWidget(help);
    box->addStretch(1);
    popover_->installEventFilter(this);
    // Wrapped texts: the height follows from the fixed width.
    popover_->setFixedHeight(box->totalHeightForWidth(popover_->width()));
    // Lines up the right edges of popover and button: with a button 120 wide and a popover of 380,
    // the left edge starts 260 to the left of the button.
    QPoint at = helpButton_->mapToGlobal(QPoint(helpButton_->width() - popover_->width(), helpButton_->height()));
    if (const QScreen* screen = helpButton_->screen()) {
        const QRect area = screen->availableGeometry();
        // Keeps the popover inside the screen's usable area: with a left edge of 0 and a right
        // edge of 1919, x is held between 0 and 1539. The inner maximum stops the upper bound from
        // falling below the lower one on a screen narrower than the popover.
        at.setX(qBound(area.left(), at.x(), qMax(area.left(), area.right() - popover_->width())));
        if (at.y() + popover_->height() > area.bottom())
            at.setY(helpButton_->mapToGlobal(QPoint(0, 0)).y() - popover_->height());
    }
    popover_->move(at);
    popover_->show();
}

// A popup also closes by itself, for instance on a click outside it, without going through
// setShowHelp. Clearing the flag on the hide event covers both ways; otherwise the next press of
// the help button would only reset the flag and open nothing.
bool CallsPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == popover_ && event->type() == QEvent::Hide) showHelp_ = false;
    return QWidget::eventFilter(watched, event);
}

// Can be called at any time and repeatedly, since it derives everything from the engine, the
// device list and the panel's own flags. A missing engine reads as both modes off, and a missing
// device list as no cable.
void CallsPanel::refresh() {
    const std::optional<AudioDevice> cable = devices_ ? devices_->virtualCable() : std::nullopt;
    const bool callMode = engine_ && engine_->callMode();
    const bool hear = engine_ && engine_->hearMyself();
    cablePage_->setVisible(cable.has_value());
    offerPage_->setVisible(!cable.has_value());
    if (callToggle_->isChecked() != callMode) callToggle_->setChecked(callMode);
    if (hearToggle_->isChecked() != hear) hearToggle_->setChecked(hear);
    hearToggle_->setEnabled(callMode);
    caption_->setVisible(cable && callMode);
    if (cable) {
        const QString text = callCaption(cable->name, hear);
        if (caption_->text() != text) caption_->setText(text);
    }
    installButton_->setEnabled(!installing_ && !busy());
    spinner_->setVisible(installing_);
    waiting_->setVisible(installing_);
    // The open help describes a cable that is no longer listed, so it is closed.
    if (!cable && popover_ && popover_->isVisible()) setShowHelp(false);
}
