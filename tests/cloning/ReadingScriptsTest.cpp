/*
 * Checks the fixed list of reading sentences, how they are matched against a voice's transcripts,
 * and how the next script is picked. A sentence counts as read when its key, the first thirty
 * characters of its normalised text, occurs in what the samples say. next() returns one string of
 * sentences joined by spaces, so the tests split it again with sentencesIn before looking at the
 * choice. The picks are random, so those tests repeat over many rounds and check what must hold
 * for any order.
 */
#include "cloning/ReadingScripts.h"

#include <gtest/gtest.h>

#include <QSet>

namespace {

// Makes one sample per transcript, in the given order, which matters where a sentence runs across
// two of them.
ClonedVoice voiceWith(const QStringList& transcripts) {
    ClonedVoice v{QUuid::createUuid(), "V", {}};
    for (const QString& t : transcripts) v.samples.append({QUuid::createUuid(), "s.wav", t, 1, QDateTime::currentDateTimeUtc()});
    return v;
}

// The sentences a script is made of, in script order; fails when the script holds anything else.
QStringList sentencesIn(const QString& script) {
    // Peels one known sentence at a time off the front. The match must end at a space or at the
    // end of the script, so a sentence that merely begins like another is not mistaken for it.
    // After the last sentence, mid() starts past the end and gives an empty string, which ends the
    // loop.
    QStringList found;
    QString rest = script;
    while (!rest.isEmpty()) {
        bool matched = false;
        for (const QString& s : ReadingScripts::sentences()) {
            if (rest == s || rest.startsWith(s + " ")) {
                found << s;
                rest = rest.mid(s.size() + 1);
                matched = true;
                break;
            }
        }
        // Without this break an unknown text would keep the loop running for good. The failure
        // does not stop the calling test, which goes on with the sentences found so far.
        if (!matched) {
            ADD_FAILURE() << "not a sentence: " << rest.toStdString();
            break;
        }
    }
    return found;
}

}  // namespace

TEST(ReadingScriptsTest, SixtyDistinctAsciiSentences) {
    const QStringList& all = ReadingScripts::sentences();
    ASSERT_EQ(all.size(), 60);
    EXPECT_EQ(all.first(), "Hi, it's me. I just wanted to check in and see how your day is going.");
    EXPECT_EQ(all.last(), "Sorry, could you say that again? The line's a bit crackly.");
    EXPECT_EQ(QSet<QString>(all.begin(), all.end()).size(), 60);
    // Two sentences with the same key would be marked as read together, so the keys have to be as
    // distinct as the sentences.
    QSet<QString> keys;
    for (const QString& s : all) {
        for (QChar c : s) EXPECT_LT(c.unicode(), 0x80) << s.toStdString();
        keys.insert(ReadingScripts::key(s));
    }
    EXPECT_EQ(keys.size(), 60) << "every sentence has a key of its own";
}

TEST(ReadingScriptsTest, NormalisingKeepsOnlyLowerCaseLettersAndSingleSpaces) {
    // Tabs and line breaks are dropped, not turned into spaces, hence "fortysevenpoundsand".
    // Removing "0791," leaves two spaces, which shrink to one. Letters outside ASCII stay, and so
    // does a combining accent, which is not merged with its letter.
    const struct {
        QString in, out;
    } cases[] = {
        {"Hi, it's me. I just wanted", "hi its me i just wanted"},
        {"  forty-seven\tpounds\n\nand  fifty  ", "fortysevenpoundsand fifty"},
        {"Call 0791, two-three!", "call twothree"},
        {QString::fromUtf8("\u00c9COLE Stra\u00dfe \u00c5ngstr\u00f6m"), QString::fromUtf8("\u00e9cole stra\u00dfe \u00e5ngstr\u00f6m")},
        {QString::fromUtf8("Cafe\u0301 \u65e5\u672c\u8a9e"), QString::fromUtf8("cafe\u0301 \u65e5\u672c\u8a9e")},
        {"123 ... !!!", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ReadingScripts::normalized(c.in), c.out) << c.in.toStdString();
    // Exactly thirty characters, so the cut falls inside the word "check".
    EXPECT_EQ(ReadingScripts::key(ReadingScripts::sentences()[0]), "hi its me i just wanted to che");
}

TEST(ReadingScriptsTest, ASentenceIsReadWhenItsFirstThirtyNormalisedCharactersWereSpoken) {
    // The key may occur anywhere, so the second sentence of one take counts too. Transcripts are
    // joined with a space after each has been normalised: an empty one in between leaves two
    // spaces in a row, and the key, which has single spaces, no longer matches.
    const struct {
        const char* what;
        QStringList transcripts;
        int count;
    } cases[] = {
        {"no samples", {}, 0},
        {"empty transcripts", {"", "", ""}, 0},
        {"sentence 1 up to 'check', shouted", {"HI! IT'S ME... I just WANTED to check"}, 1},
        {"only its start", {"Hi, it's me."}, 0},
        {"across two transcripts", {"hi its me i just", "wanted to check in"}, 1},
        {"an empty transcript adds a space of its own", {"hi its me i just", "", "wanted to check"}, 0},
        {"two sentences in one take",
         {"The quick brown fox jumps over the lazy dog. Good morning everyone, and welcome to the show!"}, 2},
        {"every sentence", ReadingScripts::sentences(), 60},
    };
    for (const auto& c : cases) EXPECT_EQ(ReadingScripts::readCount(voiceWith(c.transcripts)), c.count) << c.what;
}

TEST(ReadingScriptsTest, NextGivesDistinctUnreadSentencesInRandomOrder) {
    const ClonedVoice blank = voiceWith({""});
    QSet<QString> firsts;
    for (int round = 0; round < 40; ++round) {
        const QStringList picked = sentencesIn(ReadingScripts::next(blank, 3, {}));
        ASSERT_EQ(picked.size(), 3);
        EXPECT_EQ(QSet<QString>(picked.begin(), picked.end()).size(), 3);
        firsts.insert(picked.first());
    }
    // 40 draws from 60 sentences give far more than five different openings, so the low bound does
    // not fail by bad luck.
    EXPECT_GT(firsts.size(), 5) << "the choice is shuffled";

    // With 57 read, the three unread ones are all that is offered.
    QStringList read = ReadingScripts::sentences();
    // Taken from the highest index down, so each removal leaves the lower positions where they
    // were.
    const QStringList unread = {read.takeAt(59), read.takeAt(30), read.takeAt(4)};
    const ClonedVoice mostlyRead = voiceWith(read);
    for (int round = 0; round < 10; ++round) {
        QStringList picked = sentencesIn(ReadingScripts::next(mostlyRead, 3, {}));
        // Sorted on both sides because the three come in random order.
        picked.sort();
        QStringList expected = unread;
        expected.sort();
        EXPECT_EQ(picked, expected);
    }
}

TEST(ReadingScriptsTest, FewerThanCountFreshSentencesFallBackToAllThatAreNotAvoided) {
    QStringList read = ReadingScripts::sentences();
    read.removeAt(10);
    // The list is already one shorter, so index 20 is the sentence that was at 21.
    read.removeAt(20);  // 58 read, two fresh
    const ClonedVoice voice = voiceWith({read.join(" ")});
    ASSERT_EQ(ReadingScripts::readCount(voice), 58);
    bool sawRead = false;
    // With two fresh sentences left, a script of three different ones has to include a read one.
    for (int round = 0; round < 30 && !sawRead; ++round) {
        const QStringList picked = sentencesIn(ReadingScripts::next(voice, 3, {}));
        ASSERT_EQ(picked.size(), 3);
        for (const QString& s : picked) sawRead |= read.contains(s);
    }
    EXPECT_TRUE(sawRead) << "read sentences come back once too few are fresh";
}

TEST(ReadingScriptsTest, AvoidedSentencesNeverComeBack) {
    const ClonedVoice voice = voiceWith({});
    const QSet<QString> avoid = {ReadingScripts::sentences()[0], ReadingScripts::sentences()[7],
                                 ReadingScripts::sentences()[59]};
    for (int round = 0; round < 50; ++round)
        for (const QString& s : sentencesIn(ReadingScripts::next(voice, 3, avoid))) EXPECT_FALSE(avoid.contains(s));

    const QStringList& all = ReadingScripts::sentences();
    const QSet<QString> everything(all.begin(), all.end());
    // Avoiding wins over the count: when nothing else is left the script is empty, and avoided
    // sentences are not brought back to fill it.
    EXPECT_EQ(ReadingScripts::next(voice, 3, everything), "");

    QSet<QString> allButOne = everything;
    allButOne.remove(all[12]);
    EXPECT_EQ(ReadingScripts::next(voice, 3, allButOne), all[12]) << "fewer than three left";
    EXPECT_EQ(ReadingScripts::next(voice, 0, {}), "");
    // Asking for more than there are gives each sentence once, not repeats.
    EXPECT_EQ(sentencesIn(ReadingScripts::next(voice, 100, {})).size(), 60);
}
