/*
 * Opens an input unit on one device, pulls each captured block out of it as mono float and passes
 * it to the listener, then to the ring buffer. The constructor configures the unit through a local
 * handle and hands it to the member last. The static callback reaches the unit, block buffer and
 * bridge through its context pointer, so the unit may be started only after construction.
 */
#include "MicCapture.h"

#include "UnitStatus.h"
#include "platform/core/VoiceEngineError.h"
#include "platform/core/CallbackGuard.h"

using hal::Scope;

void MicCapture::check(hal::OSStatus status, const QString& step) { UnitStatus::check(status, step); }

MicCapture::MicCapture(std::uint32_t device) {
    std::unique_ptr<hal::IOUnit> u = UnitStatus::open(QStringLiteral("The microphone driver isn't available."),
                                                      QStringLiteral("open the microphone"),
                                                      QStringLiteral("Couldn't open the microphone."));
    auto step = [&](hal::OSStatus status, const char* what) { UnitStatus::step(u, status, what); };
    step(u->setEnableIO(Scope::input, 1, true), "enable input");
    step(u->setEnableIO(Scope::output, 0, false), "disable output");
    step(u->setCurrentDevice(device), "select the microphone");
    hal::StreamFormat deviceFormat;
    step(u->streamFormat(Scope::input, 1, deviceFormat), "read the microphone format");
    const AudioFormat mono = AudioFormat::standard(deviceFormat.sampleRate, 1);
    // Written as a negated comparison so that a NaN rate is turned away too.
    if (!(deviceFormat.sampleRate > 0) || !mono.isValid()) {
        UnitStatus::dispose(u);
        throw VoiceEngineError(QStringLiteral("No microphone input is available."));
    }
    step(u->setStreamFormat(Scope::output, 1, {deviceFormat.sampleRate, 1}), "set the microphone format");
    sampleRate = deviceFormat.sampleRate;
    bridge = std::make_shared<MicBridge>(sampleRate, kCushion);
    buffer = std::make_unique<PcmBuffer>(mono, kBufferFrames);
    // Registered only now because the callback uses the bridge and the buffer without checking
    // them.
    step(u->setInputCallback(&MicCapture::inputCallback, this), "listen to the microphone");
    step(u->initialize(), "start the microphone");
    unit = std::move(u);
}

MicCapture::~MicCapture() { UnitStatus::dispose(unit); }

hal::OSStatus MicCapture::inputCallback(void* context, std::uint32_t* flags, const hal::TimeStamp* time,
                                        std::uint32_t bus, std::uint32_t frames, IOBufferList*) {
    auto* self = static_cast<MicCapture*>(context);
    PcmBuffer& buffer = *self->buffer;
    // Refused before the length is set: the buffer was made for 8192 frames, which also keeps each
    // write within the bridge's limit of 16384.
    if (frames > buffer.frameCapacity()) return hal::status::tooManyFramesToProcess;
    buffer.setFrameLength(frames);
    AudioBufferList& list = buffer.bufferList();
    // One float channel, so 480 frames make 1920 bytes.
    list.buffers[0].dataByteSize = frames * sizeof(float);
    if (const hal::OSStatus s = self->unit->render(flags, time, bus, frames, &list)) return s;
    // A failing listener loses this buffer; the bridge still gets it.
    if (self->onAudio) CallbackGuard::run([&] { self->onAudio(buffer); return true; }, false);
    self->bridge->write(list, frames);
    return 0;
}
