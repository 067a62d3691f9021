#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <QUuid>

// What the engine and the cloning service are handed for one cloned voice: its id and name,
// and its samples in priority order as (file location, transcript) pairs.
struct CloneTarget {
    struct Sample {
        QString url;  // absolute path of the sample file
        QString transcript;
        bool operator==(const Sample& o) const { return url == o.url && transcript == o.transcript; }
        bool operator!=(const Sample& o) const { return !(*this == o); }
    };

    QUuid id;
    QString name;
    QList<Sample> samples;

    // The engine tells by this whether the selected cloned voice changed.
    bool operator==(const CloneTarget& o) const {
        return id == o.id && name == o.name && samples == o.samples;
    }
    bool operator!=(const CloneTarget& o) const { return !(*this == o); }
};

Q_DECLARE_METATYPE(CloneTarget)
