#pragma once

#include "ClonedVoice.h"

#include <QSet>
#include <QString>
#include <QStringList>

// The practice sentences read aloud for new samples, and which of them a voice has read.
// A sentence counts as read when the first 30 characters of its normalised form occur in
// the voice's normalised transcripts, joined with spaces.
namespace ReadingScripts {

// The 60 sentences, in their fixed order.
const QStringList& sentences();

// Lower case, only letters and single spaces: "Hi, it's me." becomes "hi its me".
QString normalized(const QString& text);
// The first 30 characters of a sentence's normalised form.
QString key(const QString& sentence);

// How many of the sentences the voice has read (0 to 60).
int readCount(const ClonedVoice& voice);
// Up to `count` sentences in random order, joined with single spaces, preferring ones the
// voice has not read; none of the texts in `avoiding`. Empty when nothing is left.
QString next(const ClonedVoice& voice, int count, const QSet<QString>& avoiding);

}  // namespace ReadingScripts
