/*
 * Works out which of a fixed list of sentences a voice has already read, and draws new ones to
 * read. No progress is stored here: readCount() and next() rebuild it on each call by normalising
 * the voice's transcripts, joining them into one text and searching it for each sentence's key().
 * Both sides go through normalized(), so capitals, commas and full stops make no difference.
 * Rewording the beginning of a sentence changes its key, and voices that read the old wording then
 * count it as unread.
 */
#include "ReadingScripts.h"

#include <QRandomGenerator>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <random>

namespace {

// Long enough to tell the listed sentences apart, yet a transcript that goes wrong near the end of
// a sentence still counts. Measured after normalisation, spaces included.
constexpr qsizetype kKeyLength = 30;

// All transcripts as one normalised text. The joining space keeps the last word of one sample
// apart from the first of the next, and lets a sentence spoken across two neighbouring samples be
// found. An empty transcript adds a second space, so no key matches across it.
QString readText(const ClonedVoice& voice) {
    QStringList pieces;
    pieces.reserve(voice.samples.size());
    for (const VoiceSample& s : voice.samples) pieces.append(ReadingScripts::normalized(s.transcript));
    return pieces.join(' ');
}

}  // namespace

namespace ReadingScripts {

const QStringList& sentences() {
    // Built on the first call and kept until the program ends, so the reference stays valid.
    // readCount() calls this twice for one pair of iterators, which works only because both calls
    // return the same list.
    static const QStringList list = {
        "Hi, it's me. I just wanted to check in and see how your day is going.",
        "I'm making a cup of tea. Do you want one while the kettle's on?",
        "Yesterday I went to the shop for bread and milk, and somehow came back with a whole bag of snacks.",
        "The queue at the post office was so long that I nearly gave up and went home.",
        "Could you pass me the remote? It's down the side of the sofa again.",
        "I'll be there in about ten minutes, I'm just looking for my keys.",
        "We should really clean the kitchen before everyone comes over tonight.",
        "My phone battery is at three percent, so if I go quiet, that's why.",
        "Let's order pizza tonight. I don't feel like cooking at all.",
        "Honestly, the best part of the weekend was sleeping in on Sunday.",
        "Are you coming to dinner on Sunday, or are you busy that day?",
        "What time does the film start, and do we need to book tickets?",
        "Have you seen my blue jumper anywhere? I can't find it.",
        "Why does the printer always break exactly when I need it?",
        "Would you rather go to the beach or the mountains for a holiday?",
        "Is it just me, or is it getting colder every morning?",
        "Did you remember to water the plants before you left?",
        "How on earth did you manage to fix that so quickly?",
        "I can't believe it, we actually won! That's amazing!",
        "Oh no, I completely forgot it was your birthday. I'm so sorry!",
        "Wow, look at that sunset. The whole sky has turned orange and pink.",
        "Ugh, it's raining again, and of course I left my umbrella at home.",
        "That was the funniest thing I've seen all week, I'm still laughing.",
        "Please be careful on the roads, they're really icy this morning.",
        "I'm so proud of you, you worked really hard for this.",
        "Hang on, wait a second, that's not what I said at all!",
        "My appointment is on Thursday the fourteenth at half past two.",
        "The total comes to forty-seven pounds and fifty pence, please.",
        "Call me back on oh-seven-nine-one, two-three-four, five-six-seven.",
        "Sarah, James and Priya are meeting us at the station at six.",
        "The train to Manchester leaves from platform nine in twelve minutes.",
        "In nineteen ninety-nine, my grandparents moved to a little house by the sea.",
        "It's about two and a half miles from here, so maybe a forty minute walk.",
        "When the sunlight strikes raindrops in the air, they act as a prism and form a rainbow.",
        "The quick brown fox jumps over the lazy dog near the riverbank.",
        "A gentle breeze rustled the leaves as the children played in the park.",
        "Thick fog rolled over the hills, hiding the old stone bridge from view.",
        "The cat stretched lazily in a warm patch of sunshine on the windowsill.",
        "She sells seashells by the seashore, and the shells she sells are surely seashells.",
        "Fresh bread, sharp cheese and juicy grapes made the perfect picnic lunch.",
        "Thunder rumbled in the distance while the streetlights flickered on one by one.",
        "The old clock in the hallway chimes loudly every single hour, even at night.",
        "Hello, thanks for calling. Sorry I missed you, I'll ring you back this afternoon.",
        "Just a quick reminder that our meeting has moved to ten o'clock tomorrow.",
        "Could you send me that document again? I think the first one didn't come through.",
        "I'm afraid he's not available right now, but I can take a message.",
        "Thanks so much for your help today, I really appreciate it.",
        "Right, let's get started. First things first, can everyone hear me okay?",
        "Once upon a time, in a village by the forest, there lived a very curious fox.",
        "When I was little, my grandmother used to make the best apple pie in the world.",
        "The last time we went camping, it rained for three days straight.",
        "I'll never forget the look on his face when he opened that present.",
        "So there I was, standing in the middle of the street in my pyjamas.",
        "Shh, keep your voice down, the baby's finally asleep.",
        "Okay, okay, I'll admit it: you were right and I was wrong.",
        "Well, that didn't go exactly to plan, did it?",
        "Absolutely not. There is no way I'm eating that.",
        "Hmm, let me think about it for a minute before I decide.",
        "Good morning everyone, and welcome to the show!",
        "Sorry, could you say that again? The line's a bit crackly.",
    };
    return list;
}

QString normalized(const QString& text) {
    const QString lower = text.toLower();
    // Whole characters (grapheme clusters) are kept or dropped by their first code point, so
    // a letter keeps its combining marks.
    QString kept;
    kept.reserve(lower.size());
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, lower);
    qsizetype start = 0;
    for (qsizetype end = finder.toNextBoundary(); end != -1; end = finder.toNextBoundary()) {
        const QStringView character = QStringView(lower).mid(start, end - start);
        start = end;
        if (character.isEmpty()) continue;
        // Only a plain space separates words. A tab, line break or hyphen is dropped without
        // leaving a gap, so "forty-seven" becomes "fortyseven".
        if (character == u" ") {
            kept += ' ';
            continue;
        }
        // A letter outside the basic plane takes two UTF-16 units, so the test needs the whole
        // code point.
        const char32_t first = character.toUcs4().value(0);
        if (QChar::isLetter(first)) kept += character;
    }
    // A dropped sign between two spaces leaves both behind; splitting and joining turns "tea &
    // milk" into "tea milk" and also removes spaces at either end.
    return kept.split(' ', Qt::SkipEmptyParts).join(' ');
}

// For the first sentence this is "hi its me i just wanted to che"; the cut may fall inside a word.
// A shorter form is kept whole. A sentence without letters would give an empty key, which is found
// in any text and so counts as read.
QString key(const QString& sentence) { return normalized(sentence).left(kKeyLength); }

int readCount(const ClonedVoice& voice) {
    const QString read = readText(voice);
    // A plain substring search: the order of reading and anything said in between do not matter,
    // and a sentence read twice counts once.
    return int(std::count_if(sentences().cbegin(), sentences().cend(),
                             [&](const QString& s) { return read.contains(key(s)); }));
}

QString next(const ClonedVoice& voice, int count, const QSet<QString>& avoiding) {
    if (count <= 0) return {};
    const QString read = readText(voice);
    QStringList fresh, open;
    for (const QString& s : sentences()) {
        // Compared as exact text, not by key, so an entry must match a listed sentence letter for
        // letter.
        if (avoiding.contains(s)) continue;
        open.append(s);
        if (!read.contains(key(s))) fresh.append(s);
    }
    // With 2 unread sentences left and a count of 3, the draw is from all of `open`, read and
    // unread alike; with 3 or more unread it is from those alone.
    QStringList candidates = fresh.size() < count ? open : fresh;
    std::shuffle(candidates.begin(), candidates.end(), *QRandomGenerator::global());
    return candidates.mid(0, std::min<qsizetype>(count, candidates.size())).join(' ');
}

}  // namespace ReadingScripts
