#pragma once

class AudioDeviceList;
class CloneLibrary;
class VoiceCloner;
class VoiceEngine;
class VoiceStore;

// The application's five long-lived objects, handed to every view. The application owns
// them; views keep these pointers and observe the objects' published state.
struct AppEnvironment {
    VoiceStore* store = nullptr;
    VoiceEngine* engine = nullptr;
    AudioDeviceList* devices = nullptr;
    VoiceCloner* cloner = nullptr;
    CloneLibrary* library = nullptr;
};
