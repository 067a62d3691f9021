#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class AudioDeviceList;
class QCheckBox;
class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;
class VirtualMicJobs;
class VoiceEngine;

// The calls part of the transport card. With a virtual cable present: the "Use in calls" and
// "Hear myself" switches, a help popover and, in call mode, a caption naming the cable. With
// none: the offer to install the program's virtual microphone, and a spinner while the sound
// server is expected to load it.
//
// The administrator commands and the wait for a new device belong to VirtualMicJobs, which
// outlives every view: a panel rebuilt while one runs shows it, and the install button stays
// disabled while one runs or the new device is waited for. The results, the waits and the
// delayed refresh never touch a panel (the engine and the device list, which outlive every
// view, get their message and refresh).
//
// In call mode without a cable (the virtual mic was removed, or never installed) the offer
// keeps a "Use in calls" switch, so call mode can still be turned off.
class CallsPanel : public QWidget {
    Q_OBJECT

public:
    // Runs `then` on the main thread after `ms` milliseconds unless `context` is gone by then.
    using Delay = std::function<void(int ms, QObject* context, std::function<void()> then)>;
    // An administrator job run off the main thread: VirtualMic's install or uninstall. It
    // reports failure by throwing.
    using Job = std::function<void()>;

    static constexpr int kLooks = 20;
    static constexpr int kLookIntervalMs = 1000;
    static constexpr int kRefreshAfterRemovalMs = 3000;
    // Shown in call mode while there is no cable.
    static inline const QString kMissingCableNote = QStringLiteral(
        "Use in calls is on, but the virtual mic is missing, so Talk Live can't start. Install it, or turn "
        "Use in calls off to talk without it.");

    // `jobs`: where the administrator commands run (default: the application's one).
    CallsPanel(VoiceEngine* engine, AudioDeviceList* devices, QWidget* parent = nullptr,
               VirtualMicJobs* jobs = nullptr);
    ~CallsPanel() override;

    // Test seams: the timer of the waits, and the jobs (default VirtualMic's, and whether the
    // current driver is in place afterwards).
    void setDelay(Delay delay);
    void setJobs(Job install, Job uninstall, std::function<bool()> installedDriverExists);
    void setVirtualMicJobs(VirtualMicJobs* jobs);

    // Installs the virtual microphone (or replaces the former one) and waits for its device.
    void install();
    // Turns call mode off and removes the virtual microphone; refreshes the devices 3 s later.
    void uninstall();

    bool installing() const;
    // An administrator command is running.
    bool busy() const;
    bool showHelp() const { return showHelp_; }
    void setShowHelp(bool show);

    static QString callCaption(const QString& cable, bool hearMyself);
    static QString installOffer();

    // The widgets, for tests.
    QWidget* cablePage() const { return cablePage_; }
    QWidget* offerPage() const { return offerPage_; }
    QCheckBox* callToggle() const { return callToggle_; }
    // The offer's switch, shown in call mode when there is no cable.
    QCheckBox* offerCallToggle() const { return offerCallToggle_; }
    QLabel* missingCableLabel() const { return missingCable_; }
    QCheckBox* hearToggle() const { return hearToggle_; }
    QPushButton* helpButton() const { return helpButton_; }
    QLabel* captionLabel() const { return caption_; }
    QPushButton* installButton() const { return installButton_; }
    QLabel* waitingLabel() const { return waiting_; }
    QProgressBar* spinner() const { return spinner_; }
    QFrame* helpPopover() const { return popover_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    void openHelp();

    QPointer<VoiceEngine> engine_;
    QPointer<AudioDeviceList> devices_;
    Delay delay_;
    Job installJob_;
    Job uninstallJob_;
    std::function<bool()> installedDriverExists_;

    QPointer<VirtualMicJobs> jobs_;
    bool showHelp_ = false;

    QWidget* cablePage_;
    QWidget* offerPage_;
    QCheckBox* callToggle_;
    QCheckBox* hearToggle_;
    QPushButton* helpButton_;
    QLabel* caption_;
    QWidget* offerTitle_;
    QCheckBox* offerCallToggle_;
    QLabel* missingCable_;
    QPushButton* installButton_;
    QProgressBar* spinner_;
    QLabel* waiting_;
    QFrame* popover_ = nullptr;
};
