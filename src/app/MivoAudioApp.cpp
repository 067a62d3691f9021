/*
 * Makes the application's long-lived objects on demand and takes them down in a fixed order. Each
 * accessor creates its object on the first call and returns the same one from then on. window()
 * goes through environment(), which calls the five accessors, so opening the window brings up
 * whatever does not exist yet.
 */
#include "MivoAudioApp.h"

#include "LegacyMigration.h"
#include "MainWindow.h"
#include "cloning/CloneLibrary.h"
#include "cloning/VoiceCloner.h"
#include "devices/AudioDeviceList.h"
#include "engine/VoiceEngine.h"
#include "voices/VoiceStore.h"

// Migration is finished before an accessor can be called, so none of the objects is made ahead of
// it.
MivoAudioApp::MivoAudioApp() { LegacyMigration::run(); }

// The window goes first, then the objects in the reverse order of their making.
MivoAudioApp::~MivoAudioApp() {
    window_.reset();
    library_.reset();
    cloner_.reset();
    devices_.reset();
    engine_.reset();
    store_.reset();
}

VoiceStore& MivoAudioApp::store() {
    if (!store_) store_ = std::make_unique<VoiceStore>();
    return *store_;
}

VoiceEngine& MivoAudioApp::engine() {
    if (!engine_) engine_ = std::make_unique<VoiceEngine>();
    return *engine_;
}

AudioDeviceList& MivoAudioApp::devices() {
    if (!devices_) devices_ = std::make_unique<AudioDeviceList>();
    return *devices_;
}

VoiceCloner& MivoAudioApp::cloner() {
    if (!cloner_) cloner_ = std::make_unique<VoiceCloner>();
    return *cloner_;
}

CloneLibrary& MivoAudioApp::library() {
    if (!library_) library_ = std::make_unique<CloneLibrary>();
    return *library_;
}

AppEnvironment MivoAudioApp::environment() {
    AppEnvironment env;
    // Addresses only: ownership stays here, and the destructor drops the window before the objects
    // it was given.
    env.store = &store();
    env.engine = &engine();
    env.devices = &devices();
    env.cloner = &cloner();
    env.library = &library();
    return env;
}

MainWindow& MivoAudioApp::window() {
    if (!window_) window_ = std::make_unique<MainWindow>(environment());
    return *window_;
}
