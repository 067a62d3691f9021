#pragma once

#include <QHashFunctions>
#include <QMetaType>
#include <QString>

#include <cstdint>

// One audio device: its number (valid while the sound server runs and the device exists),
// its persistent uid (pickers and settings keep devices by it) and its display name.
struct AudioDevice {
    std::uint32_t id = 0;
    QString uid;
    QString name;

    bool operator==(const AudioDevice& o) const { return id == o.id && uid == o.uid && name == o.name; }
    bool operator!=(const AudioDevice& o) const { return !(*this == o); }
};

inline size_t qHash(const AudioDevice& d, size_t seed = 0) {
    return qHashMulti(seed, d.id, d.uid, d.name);
}

Q_DECLARE_METATYPE(AudioDevice)
