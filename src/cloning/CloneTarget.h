#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <QUuid>

// What the engine and the cloning service are given for one cloned voice: its id, its name
// and its samples in the order the models listen to them, as (file location, transcript)
// pairs. Compared by value to tell whether the selected cloned voice changed.
struct CloneTarget {
    struct Sample {
        QString url;  // absolute path of the sample file
        QString transcript;
        bool operator==(const Sample& other) const = default;
    };

    QUuid id;
    QString name;
    QList<Sample> samples;

    bool operator==(const CloneTarget& other) const = default;
};

Q_DECLARE_METATYPE(CloneTarget)
