/*
 * These tests run AudioDeviceList against the simulated hardware `hw`. A test describes devices as
 * Spec values, adds them, and compares what the list or its static queries answer with the ids
 * that addDevice returned. The order of the addDevice calls matters, because results are expected
 * in that order and ties go to the earlier device. When devices change while a list exists,
 * settle() has to run before the list is checked. The last test works without the fixture and owns
 * its hardware, so that it can destroy it midway.
 */
#include "SimulatedSystem.h"

#include "devices/AudioDeviceList.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <thread>

using hal::DataSource;

class AudioDeviceListTest : public SimulatedSystem {};

TEST_F(AudioDeviceListTest, ListsInputsAndOutputsInSystemOrderAndSkipsUnreadableAndAggregates) {
    const auto mic = hw->addDevice(input("Built-in Microphone"));
    const auto headset = hw->addDevice(duplex("USB Headset"));
    // Stays out of inputs() for want of a name, yet its id is still expected from
    // physicalInputIDs().
    Spec nameless = input("x");
    nameless.name.reset();
    const auto unnamed = hw->addDevice(nameless);
    // The second argument replaces the default UID, which is the name plus "-uid". Having both
    // directions, this device would show up in both lists if it were not skipped.
    const auto aggregate = hw->addDevice(duplex("Aggregate", "CADefaultDeviceAggregate-1234"));
    const auto speakers = hw->addDevice(output("Built-in Speakers"));
    Spec broken = output("Broken");
    broken.outputChannels.reset();  // configuration unreadable: no channels
    hw->addDevice(broken);

    AudioDeviceList list;
    // A duplex device is one record with the same id, UID and name in both lists.
    const AudioDevice headsetRecord{headset, "USB Headset-uid", "USB Headset"};
    EXPECT_EQ(list.inputs(), (QList<AudioDevice>{{mic, "Built-in Microphone-uid", "Built-in Microphone"}, headsetRecord}));
    EXPECT_EQ(list.outputs(), (QList<AudioDevice>{headsetRecord, {speakers, "Built-in Speakers-uid", "Built-in Speakers"}}));

    // A device whose name cannot be read still counts as a physical input; aggregates never do.
    const auto physical = AudioDeviceList::physicalInputIDs();
    EXPECT_EQ(physical, (std::vector<std::uint32_t>{mic, headset, unnamed}));
    (void)aggregate;
}

TEST_F(AudioDeviceListTest, PublishesInputsThenOutputsOnEveryDeviceListChange) {
    hw->addDevice(input("Mic"));
    AudioDeviceList list;
    std::vector<QString> order;
    QObject::connect(&list, &AudioDeviceList::inputsChanged, [&] { order.push_back("inputs"); });
    QObject::connect(&list, &AudioDeviceList::outputsChanged, [&] { order.push_back("outputs"); });
    const auto phones = hw->addDevice(output("Headphones"));
    settle();
    // Only an output was added, yet both signals are expected: a change publishes both lists
    // whichever side it touched.
    EXPECT_EQ(order, (std::vector<QString>{"inputs", "outputs"}));
    ASSERT_EQ(list.outputs().size(), 1);
    hw->removeDevice(phones);
    settle();
    EXPECT_TRUE(list.outputs().isEmpty());
    // Two signals for the arrival plus two for the removal.
    EXPECT_EQ(order.size(), 4u);
}

TEST_F(AudioDeviceListTest, VirtualCableRecognition) {
    struct Case {
        const char* what;
        std::vector<Spec> devices;
        // Expected from virtualCable(), which needs more than a matching input.
        std::optional<int> cable;    // index into devices
        // Expected from virtualCableID(). It differs from `cable` only in the input-only row,
        // where the device at index 1 is found by id but is no cable.
        std::optional<int> cableID;  // index into devices
    };
    Spec inputOnlyOwn = input("MivoAudio Mic");
    const std::vector<Case> cases = {
        {"own device wins over an earlier BlackHole", {duplex("BlackHole 2ch"), duplex("MivoAudio Mic")}, 1, 1},
        {"former own name counts as own", {duplex("BlackHole 16ch"), duplex("Mivo Voice Changer Mic")}, 1, 1},
        {"between own names list order decides",
         {duplex("Mivo Voice Changer Mic"), duplex("MivoAudio Mic")}, 0, 0},
        {"lower-case blackhole is a cable", {input("Mic"), duplex("my blackhole loop")}, 1, 1},
        {"input-only own device is found as an input but is no cable", {input("Mic"), inputOnlyOwn}, std::nullopt, 1},
        {"own names match exactly", {duplex("MivoAudio Mic 2"), duplex("mivoaudio mic")}, std::nullopt, std::nullopt},
        {"no cable", {input("Mic"), output("Speakers")}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Each row needs empty hardware: a cable left over from an earlier row would be found in
        // the "no cable" row.
        SetUp();
        std::vector<std::uint32_t> ids;
        // Keeps ids parallel to devices, so an expected index of 1 means the id of the second
        // device added.
        for (const auto& d : c.devices) ids.push_back(hw->addDevice(d));
        AudioDeviceList list;
        const auto cable = list.virtualCable();
        EXPECT_EQ(cable.has_value(), c.cable.has_value()) << c.what;
        // EXPECT_EQ does not stop the test on a mismatch, so both optionals are checked before
        // either is dereferenced.
        if (cable && c.cable) {
            EXPECT_EQ(cable->id, ids[*c.cable]) << c.what;
        }
        const auto cableID = AudioDeviceList::virtualCableID();
        EXPECT_EQ(cableID.has_value(), c.cableID.has_value()) << c.what;
        if (cableID && c.cableID) {
            EXPECT_EQ(*cableID, ids[*c.cableID]) << c.what;
        }
        // The cable is never a physical input.
        for (auto id : AudioDeviceList::physicalInputIDs())
            EXPECT_FALSE(AudioDeviceList::isCableName(*hw->name(id))) << c.what;
    }
}

TEST_F(AudioDeviceListTest, DeviceIDForUID) {
    Spec noUID = input("First");
    // A device without a UID comes first in system order, so the search must pass over it and go
    // on to "A".
    noUID.uid.reset();
    hw->addDevice(noUID);
    const auto a = hw->addDevice(input("A", "same"));
    hw->addDevice(output("B", "same"));
    EXPECT_EQ(AudioDeviceList::deviceID(QString("same")), a) << "the first in system order";
    EXPECT_EQ(AudioDeviceList::deviceID(QString("missing")), std::nullopt);
    hw->setDeviceListReadable(false);  // would answer nothing anyway; nil must not read at all
    EXPECT_EQ(AudioDeviceList::deviceID(std::nullopt), std::nullopt);
}

TEST_F(AudioDeviceListTest, SpeakerRecognition) {
    struct Case {
        const char* name;
        // A headphones or speaker source decides by itself, whatever the name says. With `other`
        // or no source the name decides, ignoring case: "desk speaker" is a speaker, "Line Out" is
        // not.
        std::optional<DataSource> source;
        bool speaker;
    } cases[] = {
        {"Headphone Speakers", DataSource::headphones, false},
        {"Studio Display", DataSource::speaker, true},
        {"MacBook Speakers", std::nullopt, true},
        {"desk speaker", DataSource::other, true},
        {"Line Out", DataSource::other, false},
        {"Headphones", std::nullopt, false},
    };
    for (const auto& c : cases) {
        Spec s = output(c.name);
        s.dataSource = c.source;
        EXPECT_EQ(AudioDeviceList::isSpeaker(hw->addDevice(s)), c.speaker) << c.name;
    }
    Spec nameless = output("x");
    nameless.name.reset();
    EXPECT_FALSE(AudioDeviceList::isSpeaker(hw->addDevice(nameless)));
}

TEST_F(AudioDeviceListTest, AnUnreadableSystemGivesEmptyListsThatRefreshLater) {
    hw->addDevice(input("Mic"));
    // Must come before the list is constructed, so that its first read is the one that fails.
    hw->setDeviceListReadable(false);
    AudioDeviceList list;
    EXPECT_TRUE(list.inputs().isEmpty());
    EXPECT_TRUE(AudioDeviceList::physicalInputIDs().empty());
    EXPECT_EQ(AudioDeviceList::virtualCableID(), std::nullopt);
    hw->setDeviceListReadable(true);
    hw->addDevice(output("Speakers"));
    settle();
    // "Mic" was added before the list existed, so finding it shows that the refresh reads the
    // whole system again and not just the new device.
    EXPECT_EQ(list.inputs().size(), 1);
    EXPECT_EQ(list.outputs().size(), 1);
}

TEST(AudioHardwareListeners, ChangesPostedBeforeTheHardwareWentReachNoListener) {
    // Changes reported from another thread, then the hardware object goes before the main
    // thread gets to them: the posted deliveries must find nothing and touch nothing of it.
    for (int round = 0; round < 20; ++round) {
        auto hw = std::make_shared<hal::SimulatedHardware>();
        int calls = 0;
        hw->addDeviceListListener([&] { ++calls; });
        std::thread reporter([&] {
            // Every pass adds a device and removes it again by the returned id, making ten changes
            // per round.
            for (int i = 0; i < 5; ++i) hw->removeDevice(hw->addDevice(hal::SimulatedHardware::DeviceSpec{}));
        });
        // Joining first ensures that the thread has finished using `hw` before the pointer is
        // reset.
        reporter.join();
        hw.reset();
        // Runs the deliveries still queued for this thread, now that the hardware is gone; `calls`
        // must stay 0.
        QCoreApplication::processEvents();
        EXPECT_EQ(calls, 0) << round;
    }
}
