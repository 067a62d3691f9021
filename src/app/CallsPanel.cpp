/*
 * Shows one of two pages, depending on whether the device list reports a virtual cable: the call
 * switches, or the offer to install the app's own microphone. The widgets hold no state of their
 * own: clicks go to the engine or to VirtualMicJobs, change signals lead back to refresh(), and
 * refresh() rewrites the widgets from what the engine, the device list and the jobs say.
 * Installing runs a job, checks that the driver is in place, then looks for its device; removing
 * leaves call mode, runs a job and refreshes the devices after a delay. The callbacks of both jobs
 * hold guarded pointers and copies, not the panel, so it can be destroyed while a job runs.
 */
#include "CallsPanel.h"

#include "CallHelp.h"
#include "Look.h"
#include "devices/AudioDeviceList.h"
#include "devices/VirtualMic.h"
#include "devices/VirtualMicJobs.h"
#include "engine/VoiceEngine.h"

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
#include <QTimer>
#include <QVBoxLayout>

#include <memory>
#include <utility>

namespace {

const QString kInstallFailed = QStringLiteral("Couldn't install the virtual mic: ");
const QString kRemoveFailed = QStringLiteral("Couldn't remove the virtual mic: ");
const QString kNotLoaded = QStringLiteral(
    "The virtual mic was installed but the sound server hasn't loaded it yet. Try logging out and back in.");

// True when the cable the list reports is the app's own, judged by name. Some other virtual cable
// gives false, so it can't end the wait after an install early. A null or already destroyed list
// also gives false.
bool ownCableListed(const AudioDeviceList* devices) {
    if (!devices) return false;
    const std::optional<AudioDevice> cable = devices->virtualCable();
    return cable && cable->name == AudioDeviceList::kOwnCableName;
}

}  // namespace

// The cable's name goes into the sentence as it is, so the label showing this must not interpret
// markup. The second sentence is added when hearMyself is set.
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

CallsPanel::CallsPanel(VoiceEngine* engine, AudioDeviceList* devices, QWidget* parent, VirtualMicJobs* jobs)
    : QWidget(parent),
      engine_(engine),
      devices_(devices),
      delay_([](int ms, QObject* context, std::function<void()> then) {
          // The context object ties the timer to its lifetime: if it is destroyed before the time
          // is up, Qt drops the call. Callers therefore pass the object that the callback works
          // on.
          QTimer::singleShot(ms, context, std::move(then));
      }),
      installJob_([] { VirtualMic::install(); }),
      uninstallJob_([] { VirtualMic::uninstall(); }),
      installedDriverExists_([] { return VirtualMic::isInstalled(); }),
      jobs_(jobs ? jobs : &VirtualMicJobs::shared()) {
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
    // Both switches start unticked here; the refresh() at the end of the constructor gives them
    // the engine's real values.
    callToggle_->setIcon(look::symbol("phone.bubble"));
    hearToggle_ = new QCheckBox("Hear myself", cablePage_);
    helpButton_ = new QPushButton("How to set up\u2026", cablePage_);
    helpButton_->setFlat(true);
    helpButton_->setCursor(Qt::PointingHandCursor);
    {
        QPalette pal = helpButton_->palette();
        // Flat and in the palette's link colour, the button reads as a link while keeping a
        // button's keyboard and focus behaviour.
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
    auto* titleCol = new QVBoxLayout;
    titleCol->setContentsMargins(0, 0, 0, 0);
    titleCol->setSpacing(0);
    offerTitle_ = new QWidget(offerPage_);
    auto* titleRow = new QHBoxLayout(offerTitle_);
    titleRow->setContentsMargins(0, 0, 0, 0);
    titleRow->setSpacing(6);
    auto* icon = new QLabel(offerTitle_);
    // The icon is sized by the headline font's line height, so it keeps pace with the title beside
    // it when the font is larger or smaller.
    const int iconSize = QFontMetrics(look::headline()).height();
    icon->setPixmap(look::symbol("phone.bubble").pixmap(iconSize, iconSize));
    auto* title = new QLabel("Use in calls", offerTitle_);
    title->setFont(look::headline());
    titleRow->addWidget(icon);
    titleRow->addWidget(title);
    titleCol->addWidget(offerTitle_);
    // In call mode the title is the switch itself, so call mode can be left without a cable.
    offerCallToggle_ = new QCheckBox("Use in calls", offerPage_);
    offerCallToggle_->setIcon(look::symbol("phone.bubble"));
    offerCallToggle_->setFont(look::headline());
    titleCol->addWidget(offerCallToggle_);
    titleCol->addStretch(1);
    offerRow->addLayout(titleCol);
    auto* offerCol = new QVBoxLayout;
    offerCol->setSpacing(6);
    missingCable_ = new QLabel(kMissingCableNote, offerPage_);
    missingCable_->setTextFormat(Qt::PlainText);
    missingCable_->setWordWrap(true);
    missingCable_->setFont(look::callout());
    offerCol->addWidget(missingCable_);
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
    // A range of 0 to 0 puts the progress bar into its busy animation, as there is no measurable
    // progress to report.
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

    // The switches listen to clicked, not toggled: setChecked() in refresh() emits toggled but not
    // clicked, so updating a switch can't write back to the engine. The refresh() here puts the
    // tick back if the engine is gone or didn't take the change.
    connect(callToggle_, &QCheckBox::clicked, this, [this](bool on) {
        if (engine_) engine_->setCallMode(on);
        refresh();
    });
    connect(offerCallToggle_, &QCheckBox::clicked, this, [this](bool on) {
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
    connect(jobs_, &VirtualMicJobs::busyChanged, this, &CallsPanel::refresh);
    connect(jobs_, &VirtualMicJobs::installingChanged, this, &CallsPanel::refresh);
    if (devices_) {
        connect(devices_, &AudioDeviceList::inputsChanged, this, &CallsPanel::refresh);
        connect(devices_, &AudioDeviceList::outputsChanged, this, &CallsPanel::refresh);
    }
    // Needs every widget above to exist, because refresh() uses the page, label and button
    // pointers without checking them.
    refresh();
}

// The popover is a top-level window without a parent, so Qt's parent-child cleanup doesn't reach
// it and the panel has to delete it.
CallsPanel::~CallsPanel() { delete popover_; }

void CallsPanel::setDelay(Delay delay) { delay_ = std::move(delay); }

void CallsPanel::setJobs(Job install, Job uninstall, std::function<bool()> installedDriverExists) {
    installJob_ = std::move(install);
    uninstallJob_ = std::move(uninstall);
    installedDriverExists_ = std::move(installedDriverExists);
}

void CallsPanel::setVirtualMicJobs(VirtualMicJobs* jobs) {
    // Drops every connection from the former jobs object to this panel. Without this its signals
    // would go on calling refresh() next to those of the new one.
    if (jobs_) disconnect(jobs_, nullptr, this, nullptr);
    jobs_ = jobs;
    connect(jobs_, &VirtualMicJobs::busyChanged, this, &CallsPanel::refresh);
    connect(jobs_, &VirtualMicJobs::installingChanged, this, &CallsPanel::refresh);
    refresh();
}

// Covers the state in which the spinner is shown. It is asked separately from busy(), and
// refresh() enables the install button when neither is true. Without a jobs object both are false.
bool CallsPanel::installing() const { return jobs_ && jobs_->installing(); }

bool CallsPanel::busy() const { return jobs_ && jobs_->busy(); }

// Does nothing while another administrator command runs, so two can't overlap from here. A failure
// becomes the engine's error message; success leads on to the check of the driver and the wait for
// the device.
void CallsPanel::install() {
    if (!jobs_ || busy()) return;
    QPointer<VoiceEngine> engine = engine_;
    QPointer<AudioDeviceList> devices = devices_;
    QPointer<VirtualMicJobs> jobs = jobs_;
    // The delay and the driver check are captured by value, so a later setDelay() or setJobs()
    // doesn't change an install under way. The pointers are guarded and tested before use, since
    // the callback comes after this method has returned.
    jobs_->run(installJob_, [engine, devices, jobs, delay = delay_,
                             installed = installedDriverExists_](std::optional<QString> error) {
        if (error) {
            if (engine) engine->setErrorMessage(kInstallFailed + *error);
            return;
        }
        // A dismissed password dialog throws nothing: without the driver in place there is
        // nothing to wait for.
        if (!jobs || !installed || !installed()) return;
        // With kLooks at 20 and kLookIntervalMs at 1000, the device gets about 20 seconds to
        // appear before the kNotLoaded message is set.
        jobs->waitForDevice(
            kLooks, kLookIntervalMs, delay,
            [devices] {
                // The list has to be read again before each look; otherwise the answer would come
                // from the devices known before the install.
                if (devices) devices->refresh();
                return ownCableListed(devices);
            },
            [engine] {
                if (engine) engine->setErrorMessage(kNotLoaded);
            });
    });
}

void CallsPanel::uninstall() {
    if (!jobs_ || busy()) return;
    // Call mode goes off before the job starts, so the engine is no longer asked to use the cable
    // when the driver is taken away. It stays off even if the removal then fails.
    if (engine_) engine_->setCallMode(false);
    QPointer<VoiceEngine> engine = engine_;
    QPointer<AudioDeviceList> devices = devices_;
    Delay delay = delay_;
    jobs_->run(uninstallJob_, [engine, devices, delay](std::optional<QString> error) {
        // No return after an error: the device list is refreshed in both cases, so it shows what
        // is really there after a failed removal too.
        if (error && engine) engine->setErrorMessage(kRemoveFailed + *error);
        if (!devices) return;
        // The list is the context as well as the target, so its destruction within the 3000 ms
        // cancels the refresh.
        delay(kRefreshAfterRemovalMs, devices, [devices] {
            if (devices) devices->refresh();
        });
    });
}

// Does nothing when the flag already has the wanted value. Closing just hides the popover, without
// deleting it, because the request can come from a button inside it whose handler is still
// running. It is freed by the next openHelp() or by the destructor.
void CallsPanel::setShowHelp(bool show) {
    if (show == showHelp_) return;
    showHelp_ = show;
    if (show) {
        openHelp();
    } else if (popover_) {
        popover_->hide();
    }
}

// Builds a new popover on each opening, so the help gets the current cable name, or an empty one
// when there is no cable, and the current busy state.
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
    auto* help = new CallHelp(
        cable ? cable->name : QString(),
        [self] {
            // The popover is closed first, so it isn't left open over the panel while the job asks
            // for a password.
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
    // Read once, at opening. A job that starts later doesn't disable the help, but install() and
    // uninstall() check busy() again themselves.
    help->setEnabled(!busy());
    box->addWidget(help);
    box->addStretch(1);
    popover_->installEventFilter(this);
    // Wrapped texts: the height follows from the fixed width.
    popover_->setFixedHeight(box->totalHeightForWidth(popover_->width()));
    // Lines up the popover's right edge with the button's, just below it. For a button 120 wide
    // the x offset is 120 - 380 = -260.
    QPoint at = helpButton_->mapToGlobal(QPoint(helpButton_->width() - popover_->width(), helpButton_->height()));
    if (const QScreen* screen = helpButton_->screen()) {
        const QRect area = screen->availableGeometry();
        // Keeps the popover within the screen's width: with an area from 0 to 1919 the largest x
        // is 1919 - 380 = 1539. The inner qMax keeps the upper limit from falling below the lower
        // one on a very narrow screen, as qBound requires.
        at.setX(qBound(area.left(), at.x(), qMax(area.left(), area.right() - popover_->width())));
        // Moves the popover above the button when it would pass the bottom edge. With y at 900, a
        // height of 300 and the bottom at 1079, 1200 is too far down, so it ends at the button's
        // top instead.
        if (at.y() + popover_->height() > area.bottom())
            at.setY(helpButton_->mapToGlobal(QPoint(0, 0)).y() - popover_->height());
    }
    popover_->move(at);
    popover_->show();
}

bool CallsPanel::eventFilter(QObject* watched, QEvent* event) {
    // A Qt::Popup closes itself on a click outside, without setShowHelp(). Clearing the flag here
    // keeps it true to the screen; otherwise the next click on the help button would count as a
    // request to close.
    if (watched == popover_ && event->type() == QEvent::Hide) showHelp_ = false;
    return QWidget::eventFilter(watched, event);
}

// Can run at any time and any number of times, since it derives the widgets' state afresh. A
// missing engine counts as call mode and hearing oneself both off.
void CallsPanel::refresh() {
    const std::optional<AudioDevice> cable = devices_ ? devices_->virtualCable() : std::nullopt;
    const bool callMode = engine_ && engine_->callMode();
    const bool hear = engine_ && engine_->hearMyself();
    cablePage_->setVisible(cable.has_value());
    offerPage_->setVisible(!cable.has_value());
    if (callToggle_->isChecked() != callMode) callToggle_->setChecked(callMode);
    if (hearToggle_->isChecked() != hear) hearToggle_->setChecked(hear);
    // Hearing oneself can be changed in call mode alone; outside it the switch still shows the
    // engine's stored value, greyed out.
    hearToggle_->setEnabled(callMode);
    caption_->setVisible(cable && callMode);
    if (cable) {
        const QString text = callCaption(cable->name, hear);
        if (caption_->text() != text) caption_->setText(text);
    }
    // Call mode is on but there is no cable. The plain title then gives way to the ticked switch
    // and the missing-cable note appears; with call mode off, the title is back and both are
    // hidden.
    const bool trapped = !cable && callMode;
    offerTitle_->setVisible(!trapped);
    offerCallToggle_->setVisible(trapped);
    if (offerCallToggle_->isChecked() != callMode) offerCallToggle_->setChecked(callMode);
    missingCable_->setVisible(trapped);
    installButton_->setEnabled(!installing() && !busy());
    spinner_->setVisible(installing());
    waiting_->setVisible(installing());
    // The help was built for a cable that has since gone, and its button is now on a hidden page,
    // so it is closed.
    if (!cable && popover_ && popover_->isVisible()) setShowHelp(false);
}
