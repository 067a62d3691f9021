/*
 * Shows the engine's input and output device as two menus and passes the user's choices back to
 * it. Changes of the device lists or of the engine's uids lead to a refresh, which computes the
 * wanted entries and lets each menu catch up with them. A choice goes the other way, to the engine
 * first, and the menu is then refreshed from what the engine holds. The menus are therefore only a
 * view, and the engine's uid decides what is selected.
 */
#include "DevicePickers.h"

#include "Look.h"
#include "PageScrollArea.h"
#include "devices/AudioDeviceList.h"
#include "engine/VoiceEngine.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>

namespace {

// Each device row stores its uid and a flag that it has one. "System Default" carries neither, so
// the missing flag reads as false and stands for no uid.
constexpr int kUidRole = Qt::UserRole;
constexpr int kHasUidRole = Qt::UserRole + 1;

}  // namespace

// The result also decides what counts as available: if the engine holds the uid of a device left
// out here, the microphone menu shows it as "Unavailable device".
QList<AudioDevice> DevicePickers::microphones(const QList<AudioDevice>& inputs) {
    QList<AudioDevice> out;
    for (const AudioDevice& d : inputs) {
        if (AudioDeviceList::isOwnCableName(d.name)) continue;
        if (d.name.contains(QStringLiteral("BlackHole"), Qt::CaseInsensitive)) continue;
        out.append(d);
    }
    return out;
}

// Keeps the devices' order and adds at most one row for a selection that is not among them. With
// devices a and b and selection c the rows are a, b and "Unavailable device" holding c; with
// selection b or none they are just a and b. Every entry made here has a uid.
QList<DevicePickers::Entry> DevicePickers::entries(const QList<AudioDevice>& devices,
                                                   const std::optional<QString>& selection) {
    QList<Entry> out;
    bool found = false;
    for (const AudioDevice& d : devices) {
        out.append({d.name, d.uid});
        if (selection && d.uid == *selection) found = true;
    }
    if (selection && !found) out.append({QStringLiteral("Unavailable device"), selection});
    return out;
}

DevicePickers::DevicePickers(VoiceEngine* engine, AudioDeviceList* devices, QWidget* parent)
    : QWidget(parent), engine_(engine), devices_(devices) {
    // The layout has to be installed before the calls to picker, which add their boxes to it.
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    mic_ = picker("Mic", "mic", this);
    output_ = picker("Output", "speaker.wave.2", this);
    row->addStretch(1);

    auto choose = [this](QComboBox* menu, bool input, int index) {
        // The engine is held by a guarded pointer, so a choice made after its destruction is
        // ignored.
        if (!engine_ || index < 0) return;
        const std::optional<QString> uid = menu->itemData(index, kHasUidRole).toBool()
                                               ? std::optional<QString>(menu->itemData(index, kUidRole).toString())
                                               : std::nullopt;
        if (input) {
            // Choosing the device already in use does not set it again.
            if (engine_->inputUID() != uid) engine_->setInputUID(uid);
        } else {
            if (engine_->outputUID() != uid) engine_->setOutputUID(uid);
        }
        refresh();  // shows what the engine holds, also when it refused the choice
    };
    // activated is sent for the user's choices only, unlike currentIndexChanged, so selecting a
    // row from fill never comes back as a choice.
    connect(mic_, &QComboBox::activated, this, [this, choose](int i) { choose(mic_, true, i); });
    connect(output_, &QComboBox::activated, this, [this, choose](int i) { choose(output_, false, i); });
    if (devices_) {
        connect(devices_, &AudioDeviceList::inputsChanged, this, &DevicePickers::refresh);
        connect(devices_, &AudioDeviceList::outputsChanged, this, &DevicePickers::refresh);
    }
    if (engine_) {
        connect(engine_, &VoiceEngine::inputUIDChanged, this, &DevicePickers::refresh);
        connect(engine_, &VoiceEngine::outputUIDChanged, this, &DevicePickers::refresh);
    }
    refresh();
}

// Builds one labelled menu and appends it to the parent's layout. The parent must already have a
// QHBoxLayout, because the cast is not checked.
QComboBox* DevicePickers::picker(const QString& title, const QString& systemImage, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    auto* icon = new QLabel(box);
    icon->setPixmap(look::symbol(systemImage).pixmap(16, 16));
    auto* label = new QLabel(title, box);
    auto* menu = new QComboBox(box);
    menu->setAccessibleName(title);
    menu->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    menu->setMinimumContentsLength(10);
    menu->setMaximumWidth(kMenuMaxWidth);
    takeWheelOnlyWithFocus(menu);  // scrolling the page past it never picks another device
    label->setBuddy(menu);
    row->addWidget(icon);
    row->addWidget(label);
    row->addWidget(menu, 1);
    // The extra 80 leaves room for the icon and the label beside a menu at its full width.
    box->setMaximumWidth(kMenuMaxWidth + 80);
    static_cast<QHBoxLayout*>(parent->layout())->addWidget(box);
    return menu;
}

void DevicePickers::fill(QComboBox* menu, const QList<AudioDevice>& devices,
                         const std::optional<QString>& selection) {
    const QList<Entry> list = entries(devices, selection);
    // The menu is refilled only when its entries change, so an open menu is left alone for
    // changes that do not concern it.
    QList<Entry> shown;
    // Device rows start at 2, after "System Default" at 0 and the separator at 1. Titles are
    // compared as well as uids, so a renamed device causes a refill.
    for (int i = 2; i < menu->count(); ++i)
        shown.append({menu->itemText(i), menu->itemData(i, kHasUidRole).toBool()
                                             ? std::optional<QString>(menu->itemData(i, kUidRole).toString())
                                             : std::nullopt});
    const QSignalBlocker block(menu);
    // A new menu has no rows at all, so the count check fills it the first time even when there
    // are no devices to list.
    if (menu->count() < 2 || shown != list) {
        menu->clear();
        menu->addItem(QStringLiteral("System Default"));
        menu->insertSeparator(1);
        for (const Entry& e : list) {
            menu->addItem(e.title);
            const int i = menu->count() - 1;
            // Reading the uid without a check relies on entries giving one to every row.
            menu->setItemData(i, *e.uid, kUidRole);
            menu->setItemData(i, true, kHasUidRole);
            menu->setItemData(i, e.title, Qt::ToolTipRole);
        }
    }
    // Row 0 stands for no selection. Otherwise entries has made sure that a row with the uid
    // exists, and the first match wins if several devices share it.
    int current = 0;
    if (selection) {
        for (int i = 2; i < menu->count(); ++i)
            if (menu->itemData(i, kUidRole).toString() == *selection) {
                current = i;
                break;
            }
    }
    if (menu->currentIndex() != current) menu->setCurrentIndex(current);
}

// Can be called at any time and repeatedly, since fill changes only what differs. Without a device
// list the menus get no devices, and without an engine they show "System Default".
void DevicePickers::refresh() {
    const QList<AudioDevice> inputs = devices_ ? devices_->inputs() : QList<AudioDevice>{};
    const QList<AudioDevice> outputs = devices_ ? devices_->outputs() : QList<AudioDevice>{};
    fill(mic_, microphones(inputs), engine_ ? engine_->inputUID() : std::nullopt);
    fill(output_, outputs, engine_ ? engine_->outputUID() : std::nullopt);
}
