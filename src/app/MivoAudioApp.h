#pragma once

#include "AppEnvironment.h"

#include <memory>

class MainWindow;

// The application: takes over the former application's settings and files first, then owns
// the five long-lived objects, each made on first use and kept for the whole run. They are
// made in this order when the window is built: the voice list, the engine, the device list,
// the cloning service and the clone library.
class MivoAudioApp {
public:
    MivoAudioApp();
    ~MivoAudioApp();

    VoiceStore& store();
    VoiceEngine& engine();
    AudioDeviceList& devices();
    VoiceCloner& cloner();
    CloneLibrary& library();

    // All five, made now where they do not exist yet.
    AppEnvironment environment();
    // The window over the five objects; the application owns it.
    MainWindow& window();

private:
    std::unique_ptr<VoiceStore> store_;
    std::unique_ptr<VoiceEngine> engine_;
    std::unique_ptr<AudioDeviceList> devices_;
    std::unique_ptr<VoiceCloner> cloner_;
    std::unique_ptr<CloneLibrary> library_;
    std::unique_ptr<MainWindow> window_;
};
