/*
 * Checks the microphone and output menus against a set of simulated devices: which devices each
 * one lists, how a choice reaches the engine and the stored defaults, and what happens when a
 * chosen device disappears. Each fixture test sets up its devices or stored choice first, then
 * calls makeObjects() and pickers(), and picks entries by emitting activated(). The last test
 * checks the entry list alone, without any widgets.
 */
#include "AppFixture.h"
#include "DevicePickers.h"

#include "platform/core/UserDefaults.h"

#include <QComboBox>

namespace {

class DevicePickersTest : public AppFixture {
protected:
    // Needs makeObjects() first, because the pickers get plain pointers to the engine and the
    // device list.
    std::unique_ptr<DevicePickers> pickers() {
        auto p = std::make_unique<DevicePickers>(engine.get(), devices.get());
        p->show();
        settle();
        return p;
    }
    // Rows without text, such as the separator, become "--". They count as rows, so the first
    // device is at index 2.
    static QStringList titles(QComboBox* menu) {
        QStringList out;
        for (int i = 0; i < menu->count(); ++i) out << (menu->itemText(i).isEmpty() ? "--" : menu->itemText(i));
        return out;
    }
};

TEST_F(DevicePickersTest, TheMicMenuHidesVirtualAndLoopbackDevices) {
    // The two spellings show that this name is matched regardless of case and of what follows it.
    // The output menu still lists these devices.
    hw->addDevice(duplex("BlackHole 2ch"));
    hw->addDevice(duplex("blackhole 16ch"));
    hw->addDevice(duplex("MivoAudio Mic"));
    hw->addDevice(duplex("Mivo Voice Changer Mic"));
    hw->addDevice(duplex("USB Headset"));
    hw->addDevice(input("MivoAudio Mic 2"));  // not an own name: names are compared whole
    makeObjects();
    auto p = pickers();
    EXPECT_EQ(titles(p->micMenu()),
              (QStringList{"System Default", "--", "Built-in Microphone", "USB Headset", "MivoAudio Mic 2"}));
    EXPECT_EQ(titles(p->outputMenu()),
              (QStringList{"System Default", "--", "Built-in Speakers", "BlackHole 2ch", "blackhole 16ch",
                           "MivoAudio Mic", "Mivo Voice Changer Mic", "USB Headset"}));
    EXPECT_EQ(p->micMenu()->currentIndex(), 0);
    EXPECT_LE(p->micMenu()->maximumWidth(), 300);
}

TEST_F(DevicePickersTest, AChoiceIsStoredByUidAndSystemDefaultClearsIt) {
    hw->addDevice(input("USB Mic", "usb-mic"));
    makeObjects();
    auto p = pickers();
    // The rows are System Default 0, separator 1, Built-in Microphone 2 and USB Mic 3.
    // setCurrentIndex() does not emit activated(), which Qt keeps for choices by the user, so the
    // test emits it.
    p->micMenu()->setCurrentIndex(3);
    emit p->micMenu()->activated(3);
    EXPECT_EQ(engine->inputUID(), "usb-mic");
    EXPECT_EQ(UserDefaults::standard().string("inputDeviceUID"), "usb-mic");
    emit p->micMenu()->activated(0);
    EXPECT_EQ(engine->inputUID(), std::nullopt);
    EXPECT_FALSE(UserDefaults::standard().contains("inputDeviceUID"));

    emit p->outputMenu()->activated(2);
    EXPECT_EQ(engine->outputUID(), "Built-in Speakers-uid");
    EXPECT_EQ(p->outputMenu()->currentText(), "Built-in Speakers");
}

TEST_F(DevicePickersTest, AStoredDeviceThatIsGoneShowsAsUnavailableUntilAnotherIsPicked) {
    // Stored before makeObjects(), so that the new engine starts with a uid that no device has.
    UserDefaults::standard().setString("inputDeviceUID", "unplugged-mic");
    makeObjects();
    auto p = pickers();
    EXPECT_EQ(titles(p->micMenu()), (QStringList{"System Default", "--", "Built-in Microphone", "Unavailable device"}));
    EXPECT_EQ(p->micMenu()->currentText(), "Unavailable device");
    // Choosing it again keeps the stored uid.
    emit p->micMenu()->activated(3);
    EXPECT_EQ(engine->inputUID(), "unplugged-mic");
    emit p->micMenu()->activated(0);
    EXPECT_EQ(engine->inputUID(), std::nullopt);
    EXPECT_EQ(titles(p->micMenu()), (QStringList{"System Default", "--", "Built-in Microphone"}));
}

TEST_F(DevicePickersTest, DevicesComingAndGoingWhileTheMenuIsOpen) {
    const auto usb = hw->addDevice(input("USB Mic", "usb-mic"));
    makeObjects();
    auto p = pickers();
    emit p->micMenu()->activated(3);
    ASSERT_EQ(engine->inputUID(), "usb-mic");
    p->micMenu()->showPopup();
    settle();
    hw->removeDevice(usb);  // unplugged while the menu is open
    // The list is refreshed by hand after each change of hardware. The lost device has to turn
    // into the unavailable entry even while the popup is open, and that entry goes once another
    // device is picked.
    devices->refresh();
    settle();
    EXPECT_EQ(p->micMenu()->currentText(), "Unavailable device");
    hw->addDevice(input("New Mic", "new-mic"));
    devices->refresh();
    settle();
    const int i = p->micMenu()->findText("New Mic");
    ASSERT_GE(i, 0);
    emit p->micMenu()->activated(i);
    p->micMenu()->hidePopup();
    EXPECT_EQ(engine->inputUID(), "new-mic");
    EXPECT_EQ(titles(p->micMenu()), (QStringList{"System Default", "--", "Built-in Microphone", "New Mic"}));
}

TEST(DevicePickerEntries, ListOrderWithTheUnavailableEntryLast) {
    const QList<AudioDevice> list = {{1, "a", "A"}, {2, "b", "B"}};
    using E = DevicePickers::Entry;
    // The extra entry appears only for a uid that is set and not in the list. It keeps that uid,
    // "z" here, so picking it again does not lose the stored choice.
    EXPECT_EQ(DevicePickers::entries(list, std::nullopt), (QList<E>{{"A", "a"}, {"B", "b"}}));
    EXPECT_EQ(DevicePickers::entries(list, QString("b")), (QList<E>{{"A", "a"}, {"B", "b"}}));
    EXPECT_EQ(DevicePickers::entries(list, QString("z")),
              (QList<E>{{"A", "a"}, {"B", "b"}, {"Unavailable device", QString("z")}}));
}

}  // namespace
