/*
 * Checks the folding of four-character codes and the render path of an in-place effect unit, using
 * a test unit that doubles samples. Rig allocates the unit and supplies the pull function, which
 * fills the list with 0.25; process() then turns that into 0.5, so an output of 0.5 proves that
 * both steps ran. Refused or failed renders are judged by the returned status and by a call
 * counter that must not move. The last test goes through the component registry and an engine.
 */
#include "effects/FourCC.h"
#include "effects/InPlaceEffectUnit.h"
#include "platform/audio/ComponentRegistry.h"
#include "platform/audio/RenderEngine.h"
#include "platform/audio/SourceNode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace {

// Doubles every sample and counts its calls.
class DoublingUnit : public InPlaceEffectUnit {
public:
    using InPlaceEffectUnit::InPlaceEffectUnit;
    // Static, so the counts are shared by every DoublingUnit and OtherUnit in the process,
    // engine-made ones included, and are not reset between tests. A test therefore reads the count
    // first and compares with that value plus the expected calls.
    static inline std::atomic<int> prepares{0};
    static inline std::atomic<int> processes{0};
    void prepare(const AudioFormat&, std::uint32_t) override { ++prepares; }
    void process(AudioBufferList& buffers, std::uint32_t frames) override {
        ++processes;
        for (std::uint32_t b = 0; b < buffers.numberBuffers; ++b)
            for (std::uint32_t f = 0; f < frames; ++f) buffers[b].data[f] *= 2;
    }
};

// Behaves exactly like its base; the separate type lets a dynamic_cast tell which class a
// registered subtype created.
class OtherUnit : public DoublingUnit {
public:
    using DoublingUnit::DoublingUnit;
};

// Must give the same type and manufacturer as makeNode() registers, since the registry lookup
// below finds its entry by this description.
ComponentDescription describe(const char* subtype) {
    return ComponentDescription{fourCC("aufx"), fourCC(subtype), fourCC("Mvox"), 0, 0};
}

// A unit whose render resources exist, with a pull function filling 0.25 and returning `status`.
struct Rig {
    // The maximum has to be set before the allocation, which sizes the pull buffer by it.
    explicit Rig(std::uint32_t maxFrames = 512) : unit(describe("test")) {
        unit.setMaximumFramesToRender(maxFrames);
        unit.allocateRenderResources();
        // Captures this, so a Rig must stay where it was built: a copy or move would leave the
        // function writing to the old object's fields.
        pull = [this](RenderActionFlags* flags, const AudioTimeStamp*, std::uint32_t frames, std::int64_t bus,
                      AudioBufferList* list) {
            seenFlags = *flags;
            seenBus = bus;
            if (status != 0) return status;
            for (std::uint32_t b = 0; b < list->numberBuffers; ++b)
                for (std::uint32_t f = 0; f < frames; ++f) list->buffers[b].data[f] = 0.25f;
            return 0;
        };
    }
    int render(std::uint32_t frames, AudioBufferList& list, const PullInputBlock* p) {
        // Nonzero on purpose: if the unit handed these flags on to the pull, seenFlags would show
        // 0x55 instead of 0.
        RenderActionFlags hostFlags = 0x55;
        AudioTimeStamp ts;
        return unit.renderBlock()(&hostFlags, &ts, frames, 0, &list, nullptr, p);
    }
    DoublingUnit unit;
    PullInputBlock pull;
    int status = 0;
    RenderActionFlags seenFlags = 99;
    std::int64_t seenBus = -1;
};

}  // namespace

TEST(FourCC, FoldsBytesWithTheFirstInTheTopByte) {
    struct Case { const char* text; std::uint32_t code; };
    // Shorter text fills from the low end, so "ab" is 0x61 << 8 | 0x62 = 0x6162. In longer text
    // the early bytes are shifted out of the 32 bits, so "xaufx" equals "aufx".
    for (const Case& c : {Case{"aufx", 0x61756678u}, Case{"frmt", 0x66726d74u}, Case{"grai", 0x67726169u},
                          Case{"lmtr", 0x6c6d7472u}, Case{"Mvox", 0x4d766f78u}, Case{"", 0u}, Case{"ab", 0x6162u},
                          Case{"xaufx", 0x61756678u}})
        EXPECT_EQ(fourCC(c.text), c.code) << c.text;
    static_assert(fourCC("aufx") == 0x61756678u);
}

TEST(InPlaceEffectUnit, CreationGivesOneStereo48kBusEachWayAnd4096Frames) {
    DoublingUnit unit(describe("test"));
    ASSERT_EQ(unit.inputBusses()->count(), 1u);
    ASSERT_EQ(unit.outputBusses()->count(), 1u);
    EXPECT_EQ((*unit.inputBusses())[0].format(), AudioFormat(48000, 2));
    EXPECT_EQ(unit.maximumFramesToRender(), 4096u);
    EXPECT_TRUE(unit.canProcessInPlace());
    EXPECT_EQ(unit.pullBuffer, nullptr);
}

TEST(InPlaceEffectUnit, RendersInPlaceInTheOutputsOwnMemory) {
    Rig rig;
    PcmBuffer out(AudioFormat(48000, 2), 512);
    AudioBufferList list = out.listForFrames(256);
    const int processesBefore = DoublingUnit::processes;
    EXPECT_EQ(rig.render(256, list, &rig.pull), 0);
    EXPECT_EQ(list[0].data, out.channel(0));
    EXPECT_EQ(list[1].dataByteSize, 256u * 4);
    EXPECT_FLOAT_EQ(out.channel(1)[255], 0.5f);
    EXPECT_EQ(DoublingUnit::processes, processesBefore + 1);
    EXPECT_EQ(rig.seenFlags, 0u);  // fresh flags, not the host's
    EXPECT_EQ(rig.seenBus, 0);
}

TEST(InPlaceEffectUnit, NullOutputPointersRenderIntoThePullBuffer) {
    Rig rig;
    AudioBufferList list;
    list.numberBuffers = 2;
    EXPECT_EQ(rig.render(128, list, &rig.pull), 0);
    EXPECT_EQ(list[0].data, rig.unit.pullBuffer->channel(0));
    EXPECT_EQ(list[1].data, rig.unit.pullBuffer->channel(1));
    EXPECT_FLOAT_EQ(rig.unit.pullBuffer->channel(0)[127], 0.5f);
}

TEST(InPlaceEffectUnit, NullBuffersBeyondThePullBuffersChannelsAreRefusedNotWrittenThrough) {
    Rig rig;
    AudioBufferList list;
    list.numberBuffers = 3;  // the pull buffer is stereo
    const int processesBefore = DoublingUnit::processes;
    EXPECT_EQ(rig.render(64, list, &rig.pull), -10876);
    EXPECT_EQ(list[2].data, nullptr);
    EXPECT_EQ(DoublingUnit::processes, processesBefore);
}

TEST(InPlaceEffectUnit, MissingPullTooManyFramesOrNoResourcesGiveNoConnectionAndTouchNothing) {
    Rig rig(512);
    PcmBuffer out(AudioFormat(48000, 2), 1024);
    for (std::uint32_t c = 0; c < 2; ++c)
        for (std::uint32_t f = 0; f < 1024; ++f) out.channel(c)[f] = 7;
    const int processesBefore = DoublingUnit::processes;

    // One frame above the maximum of 512. The buffer holds 1024, so it is the unit's limit that
    // refuses the call, not the size of the output.
    AudioBufferList list = out.listForFrames(513);
    EXPECT_EQ(rig.render(513, list, &rig.pull), -10876);
    AudioBufferList list2 = out.listForFrames(64);
    EXPECT_EQ(rig.render(64, list2, nullptr), -10876);
    // A valid pointer to a block that holds no function, which a null check on the pointer alone
    // would let through.
    PullInputBlock empty;
    EXPECT_EQ(rig.render(64, list2, &empty), -10876);
    rig.unit.deallocateRenderResources();
    EXPECT_EQ(rig.unit.pullBuffer, nullptr);
    EXPECT_EQ(rig.render(64, list2, &rig.pull), -10876);

    EXPECT_EQ(DoublingUnit::processes, processesBefore);
    EXPECT_FLOAT_EQ(out.channel(0)[0], 7);
    EXPECT_FLOAT_EQ(out.channel(1)[512], 7);
}

TEST(InPlaceEffectUnit, AFailingPullPassesItsStatusWithoutProcessing) {
    Rig rig;
    rig.status = -50;
    PcmBuffer out(AudioFormat(48000, 2), 512);
    AudioBufferList list = out.listForFrames(64);
    const int processesBefore = DoublingUnit::processes;
    EXPECT_EQ(rig.render(64, list, &rig.pull), -50);
    EXPECT_EQ(DoublingUnit::processes, processesBefore);
}

TEST(InPlaceEffectUnit, AllocationMakesThePullBufferAndPreparesOnce) {
    // Format and maximum get values other than the defaults of 48 kHz stereo and 4096, so the
    // buffer's shape shows that both were read at allocation.
    DoublingUnit unit(describe("test"));
    (*unit.inputBusses())[0].setFormat(AudioFormat(44100, 1));
    unit.setMaximumFramesToRender(300);
    const int before = DoublingUnit::prepares;
    unit.allocateRenderResources();
    ASSERT_NE(unit.pullBuffer, nullptr);
    EXPECT_EQ(unit.pullBuffer->format(), AudioFormat(44100, 1));
    EXPECT_EQ(unit.pullBuffer->frameCapacity(), 300u);
    EXPECT_EQ(DoublingUnit::prepares, before + 1);
}

TEST(InPlaceEffectUnit, TwoChainsRegisterEachSubtypeOnceAndBothGetWorkingNodes) {
    auto first = InPlaceEffectUnit::makeNode<DoublingUnit>("dbl1", "Doubler");
    // The same subtype again with another class and name: the first registration must stand, so
    // the name looked up below is still Doubler.
    auto second = InPlaceEffectUnit::makeNode<OtherUnit>("dbl1", "Other name");
    ASSERT_NE(first, second);
    auto entry = ComponentRegistry::shared().find(describe("dbl1"));
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->name, "Mivo: Doubler");
    EXPECT_EQ(entry->version, 1u);
    // the subtype text decides: the second node is made from the first registration
    EXPECT_NE(dynamic_cast<DoublingUnit*>(second->audioUnit()), nullptr);
    EXPECT_EQ(dynamic_cast<OtherUnit*>(second->audioUnit()), nullptr);

    const AudioFormat format(48000, 2);
    // Each node gets an engine of its own. The source's 0.125 comes out as 0.25 if the node
    // processed it once; no processing would leave 0.125, and processing twice would give 0.5.
    for (auto& node : {first, second}) {
        RenderEngine engine;
        engine.enableManualRenderingMode(ManualRenderingMode::realtime, format, 512);
        auto source = std::make_shared<SourceNode>(format, [](bool*, const AudioTimeStamp*, std::uint32_t frames,
                                                              AudioBufferList* out) {
            for (std::uint32_t b = 0; b < out->numberBuffers; ++b)
                for (std::uint32_t f = 0; f < frames; ++f) (*out)[b].data[f] = 0.125f;
            return 0;
        });
        engine.attach(source);
        engine.attach(node);
        engine.connect(*source, *node, format);
        engine.connect(*node, engine.mainMixerNode(), format);
        engine.start();
        PcmBuffer out(format, 512);
        AudioBufferList list = out.listForFrames(512);
        int code = 0;
        ASSERT_EQ(engine.manualRenderingBlock()(512, &list, &code), ManualRenderingStatus::success);
        EXPECT_FLOAT_EQ(out.channel(0)[100], 0.25f);
    }
}
