/*
 * Checks how VoiceCloner turns a worker's output into results: bytes become lines in LineSplitter,
 * and handleReply matches each JSON line to a waiting request, a status change or stream audio.
 * The reply tests start a request, spin the event loop until the worker's status says it has
 * arrived, then hand lines straight to handleReply and look at the outcome, takes, status and
 * error. Request ids count up from 1 in each cloner, so the ids written into the lines depend on
 * the order in which a test starts its requests. The last test covers equality and hashing of
 * takes.
 */
#include "ClonerHarness.h"

#include "cloning/VoiceCloner.h"

#include <QRandomGenerator>

#include <functional>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using namespace clonertest;

namespace {

TEST(LineSplitter, SplitsTrimsAndSkipsBlankLines) {
    // The chunks go to one splitter in order, and the lines from all its calls are joined before
    // they are compared, so a row doesn't say which read gave which line.
    struct Row {
        const char* name;
        std::vector<QByteArray> chunks;
        QStringList lines;
    };
    // Rows with two chunks cut a line, a CR LF pair or a UTF-8 character between reads. The
    // character comes out whole only if its bytes are decoded after they are joined. The 0xff
    // literal is written in two parts because a hex escape would otherwise take the following b as
    // one more digit.
    const Row rows[] = {
        {"line feed", {"one\ntwo\n"}, {"one", "two"}},
        {"carriage return alone", {"one\rtwo\r"}, {"one", "two"}},
        {"CRLF is one line end", {"one\r\ntwo\r\n"}, {"one", "two"}},
        {"blank and space-only lines vanish", {"\n\n   \n\t \none\n"}, {"one"}},
        {"spaces and tabs trimmed", {" \t one two \t\n"}, {"one two"}},
        {"a line split across reads", {"{\"sta", "tus\": \"x\"}", "\n"}, {"{\"status\": \"x\"}"}},
        {"CR and LF in different reads", {"a\r", "\nb\n"}, {"a", "b"}},
        {"no line end yet", {"partial"}, {}},
        {"invalid UTF-8 becomes U+FFFD", {QByteArray("a\xff" "b\n")}, {QStringLiteral("a\uFFFDb")}},
        {"UTF-8 split across reads", {QByteArray("\xc3"), QByteArray("\xa9\n")}, {QStringLiteral("\u00e9")}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A splitter keeps an unfinished line between calls, so each row needs its own; the text
        // left by the "partial" row would otherwise run into the next one.
        VoiceCloner::LineSplitter splitter;
        QStringList got;
        for (const QByteArray& chunk : row.chunks) got += splitter.append(chunk);
        EXPECT_EQ(got, row.lines);
    }
}

TEST(LineSplitter, DropsAnOverlongLineAndGoesOnAfterIt) {
    VoiceCloner::LineSplitter splitter;
    const QByteArray block(1024 * 1024, 'x');
    // The 40 blocks make one 40 MiB line with no end. Nothing may come out while it grows, not
    // even a cut-off piece.
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(splitter.append(block).isEmpty());
    // "tail" still belongs to the overlong line and goes with it. The line feed after it ends the
    // dropping, so "next" is the first line returned.
    EXPECT_EQ(splitter.append("tail\nnext\n"), QStringList{"next"});

    // The same when the whole line and its end come in one read.
    EXPECT_EQ(splitter.append(QByteArray(33 * 1024 * 1024, 'y') + "\nafter\n"), QStringList{"after"});
}

// Gives each test a ready cloner whose worker announces what it receives but leaves the answering
// to the test. Tests that write ids by hand rely on the cloner being new.
class ReplyTest : public ::testing::Test {
protected:
    void SetUp() override {
        installInterpreter();
        // The override must be in place before the cloner is built, and stays set for the whole
        // test, because the table test builds further cloners that need the same worker.
        VoiceCloner::setWorkerScriptOverride(silentWorker(dir.path()));
        cloner = std::make_unique<VoiceCloner>();
        // A fatal failure here makes GoogleTest skip the test body, so no test runs on a cloner
        // that isn't ready.
        ASSERT_EQ(cloner->state(), VoiceCloner::State::ready);
        QDir().mkpath(VoiceCloner::outputDirectory());
        existing = QDir(dir.path()).filePath("made.wav");
        // Four bytes are enough, since the replies that name this file need it to exist and take
        // the duration from their own fields.
        writeFile(existing, "RIFF");
    }
    // The cloner goes first, while its script override and the temporary folder still exist.
    void TearDown() override {
        cloner.reset();
        VoiceCloner::setWorkerScriptOverride({});
    }

    // Starts a generate request and waits until the worker has it, as request 1.
    std::shared_ptr<Outcome<void>> generateAndWait() {
        auto outcome = start(cloner->generate("Hello", "Ann", {}, CloneModel::best, 7));
        // Without this wait a test could feed its answer before the request is out. The text, name
        // and model passed above come back in the take that the table test checks.
        EXPECT_TRUE(spinUntil([&] { return cloner->status() == "got generate"; }, 20000));
        return outcome;
    }

    // The id is fixed at 1, so this answers only the first request of a cloner. Later requests
    // need their id written out.
    QString reply(const QString& fields) {
        return QStringLiteral("{\"id\": 1, ") + fields + "}";
    }

    QTemporaryDir dir;
    std::unique_ptr<VoiceCloner> cloner;
    QString existing;
};

TEST_F(ReplyTest, RepliesBecomeTakesOrMessages) {
    struct Row {
        const char* name;
        QStringList fields;  // each completes one line {"id": 1, ...}; %1 is an existing file
        // When set, the row expects no take, an empty status and this message; the fields below
        // are then not compared.
        std::optional<QString> error;
        double duration = 0;
        int samplesUsed = 1;
        std::optional<bool> verified;
        QString status;
    };
    // The defaults show how loose fields are read: a missing duration is 0, and a missing or
    // fractional samples_used is 1. In the full reply 12.34 s stays exact in the take but is shown
    // as 12.3 s in the status.
    const Row rows[] = {
        {"ok without output", {"\"ok\": true"}, "Voice cloning failed.", 0, 1, std::nullopt, ""},
        {"failure with its text", {"\"ok\": false, \"error\": \"Out of memory\""}, "Out of memory", 0, 1, std::nullopt, ""},
        {"failure without text", {"\"ok\": false, \"error\": 5"}, "Voice cloning failed.", 0, 1, std::nullopt, ""},
        {"ok as text is no success", {"\"ok\": \"true\", \"output\": \"%1\""}, "Voice cloning failed.", 0, 1, std::nullopt, ""},
        {"full reply",
         {"\"ok\": true, \"output\": \"%1\", \"audio_seconds\": 12.34, \"seconds\": 5.0, "
          "\"samples_used\": 3, \"verified\": false"},
         std::nullopt, 12.34, 3, false, "Done: 12.3 s of speech in 5.0 s."},
        {"defaults of a bare reply", {"\"ok\": true, \"output\": \"%1\""}, std::nullopt, 0, 1,
         std::nullopt, "Done: 0.0 s of speech in 0.0 s."},
        {"fractional samples_used counts as 1",
         {"\"ok\": true, \"output\": \"%1\", \"samples_used\": 2.5, \"verified\": true"},
         std::nullopt, 0, 1, true, "Done: 0.0 s of speech in 0.0 s."},
        {"status with id is status only, then the reply",
         {"\"status\": \"Loading\"", "\"ok\": true, \"output\": \"%1\", \"audio_seconds\": 1"},
         std::nullopt, 1, 1, std::nullopt, "Done: 1.0 s of speech in 0.0 s."},
        {"audio with id is audio only, then the reply",
         {"\"stream_out\": \"AAAA\"", "\"ok\": false, \"error\": \"late\""}, "late", 0, 1, std::nullopt, ""},
        {"output missing on disk",
         {"\"ok\": true, \"output\": \"/nonexistent/take.wav\""},
         "The voice model didn't write its audio file.", 0, 1, std::nullopt, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The old cloner is destroyed before the new one is built; assigning directly would have
        // both alive for a moment. A new cloner also restarts the ids at 1 and has no takes, which
        // the size check below needs.
        cloner.reset();
        cloner = std::make_unique<VoiceCloner>();
        auto outcome = generateAndWait();
        for (int i = 0; i < row.fields.size(); ++i) {
            // Calling handleReply directly leaves out the pipe and the splitter. The field is
            // copied before %1 is replaced because the rows are const.
            cloner->handleReply(reply(QString(row.fields[i]).replace("%1", existing)));
            QCoreApplication::processEvents();
            // Every line but the last leaves the request waiting.
            if (i + 1 < row.fields.size()) {
                EXPECT_FALSE(outcome->done);
                if (i == 0 && row.fields[0].startsWith("\"status")) {
                    EXPECT_EQ(cloner->status(), "Loading");
                }
            }
        }
        ASSERT_TRUE(spinUntil([&] { return outcome->done; }, 5000));
        EXPECT_EQ(cloner->state(), VoiceCloner::State::ready);
        EXPECT_EQ(cloner->errorMessage(), row.error);
        if (row.error) {
            EXPECT_TRUE(cloner->takes().isEmpty());
            EXPECT_EQ(cloner->status(), "");
            continue;
        }
        ASSERT_EQ(cloner->takes().size(), 1);
        const VoiceCloner::Take take = cloner->takes().first();
        EXPECT_EQ(take.url, existing);
        EXPECT_EQ(take.text, "Hello");
        EXPECT_EQ(take.voiceName, "Ann");
        EXPECT_EQ(take.model, CloneModel::best);
        EXPECT_DOUBLE_EQ(take.duration, row.duration);
        EXPECT_EQ(take.samplesUsed, row.samplesUsed);
        // Three states are kept apart: true, false, and no value when the reply doesn't mention
        // it.
        EXPECT_EQ(take.verified, row.verified);
        EXPECT_EQ(cloner->status(), row.status);
    }
}

TEST_F(ReplyTest, LinesThatAreNoReplyLeaveTheRequestWaiting) {
    auto outcome = generateAndWait();
    // Several of these come close to an answer for request 1: the id as text, the id 1.5, and a
    // failure for the unknown id 99. Only a whole number that matches a waiting request may end
    // it.
    const QStringList lines = {
        "[1, 2]", "\"text\"", "{bad json", "{\"id\": \"1\", \"ok\": true, \"output\": \"x\"}",
        "{\"id\": 1.5, \"ok\": false}", "{\"id\": 99, \"ok\": false, \"error\": \"other\"}",
        "{\"ready\": false}", "{\"ready\": true}", "{\"unknown\": 1}", "{\"stream_out\": 5}",
    };
    for (const QString& line : lines) cloner->handleReply(line);
    QCoreApplication::processEvents();
    EXPECT_FALSE(outcome->done);
    EXPECT_EQ(cloner->state(), VoiceCloner::State::working);
    // A "stream_out" that is not text falls through to the other keys.
    cloner->handleReply("{\"stream_out\": 5, \"status\": \"fell through\"}");
    EXPECT_EQ(cloner->status(), "fell through");
    // A proper answer still ends the request, which shows that the lines before it left it waiting
    // and not lost.
    cloner->handleReply(reply("\"ok\": false, \"error\": \"end\""));
    ASSERT_TRUE(spinUntil([&] { return outcome->done; }, 5000));
    EXPECT_EQ(cloner->errorMessage(), std::optional<QString>("end"));
}

// A worker that answers a request twice: the second answer, also when it comes while a later
// request waits, changes nothing.
TEST_F(ReplyTest, AnAnswerGivenTwiceCountsOnce) {
    auto first = generateAndWait();
    // Built once so that the very same success line can be sent again after the request has ended.
    const QString done = reply("\"ok\": true, \"output\": \"" + existing + "\", \"audio_seconds\": 2");
    cloner->handleReply(done);
    ASSERT_TRUE(spinUntil([&] { return first->done; }, 5000));
    ASSERT_EQ(cloner->takes().size(), 1);
    auto second = start(cloner->transcribe("/tmp/a.wav"));
    ASSERT_TRUE(spinUntil([&] { return cloner->status() == "got transcribe"; }, 5000));
    // Both repeats carry id 1 while request 2 waits. The success must not add a second take, and
    // the failure must not set the error message.
    for (const QString& again : {done, reply("\"ok\": false, \"error\": \"late\"")}) cloner->handleReply(again);
    // The condition is never true, so this just runs the event loop for 100 ms and gives a wrong
    // effect time to show. Its result is of no interest.
    spinUntil([] { return false; }, 100);
    EXPECT_FALSE(second->done) << "the later request still waits for its own answer";
    EXPECT_EQ(cloner->takes().size(), 1);
    EXPECT_EQ(cloner->errorMessage(), std::nullopt);
    // The state is ready although the transcription still waits: only the finished generate
    // request had set it to working.
    EXPECT_EQ(cloner->state(), VoiceCloner::State::ready);
    // An empty output is a success here, whereas a generate request needs an existing file. The
    // result is the text field.
    cloner->handleReply(R"({"id": 2, "ok": true, "output": "", "text": "words"})");
    ASSERT_TRUE(spinUntil([&] { return second->done; }, 5000));
    // The outer optional says that the call returned a value, the inner one that the value holds a
    // text.
    EXPECT_EQ(second->value, std::optional<std::optional<QString>>(QString("words")));
}

TEST_F(ReplyTest, StreamAudioIsDecodedAsLittleEndianFloats) {
    std::vector<std::vector<float>> received;
    cloner->onStreamAudio = [&](const std::vector<float>& s) { received.push_back(s); };
    // Ten bytes hold two 4-byte floats and two spare bytes, so two samples are expected. The
    // memcpy calls write in the host's byte order, which has to be little-endian for the test to
    // match its name.
    QByteArray bytes(10, 0);
    const float a = 0.5f, b = -0.25f;
    std::memcpy(bytes.data(), &a, 4);
    std::memcpy(bytes.data() + 4, &b, 4);
    const QString audio = "{\"stream_out\": \"" + QString::fromLatin1(bytes.toBase64()) + "\"}";

    // Audio before the start's answer belongs to no stream of ours yet.
    auto started = start(cloner->startStream(CloneTarget{}, "fastest"));
    ASSERT_TRUE(spinUntil([&] { return cloner->status() == "got stream_start"; }, 20000));
    cloner->handleReply(audio);
    EXPECT_TRUE(received.empty());
    cloner->handleReply(reply("\"ok\": true, \"output\": \"\""));
    ASSERT_TRUE(spinUntil([&] { return started->done; }, 5000));
    ASSERT_FALSE(started->error);

    // No request has the id 3, yet the audio is delivered: an id on a stream_out line plays no
    // part. The line after it isn't valid Base64 and must not reach the receiver, so the count
    // stays at 1.
    cloner->handleReply("{\"stream_out\": \"" + QString::fromLatin1(bytes.toBase64()) + "\", \"id\": 3}");
    cloner->handleReply("{\"stream_out\": \"@@not base64@@\"}");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], (std::vector<float>{0.5f, -0.25f}));
    // Non-finite samples come out as silence; left-over bytes are ignored.
    QByteArray odd(13, 0);
    // Three floats fill 12 of the 13 bytes. NaN and infinity become 0 while the good sample beside
    // them is kept.
    const float bad[3] = {std::numeric_limits<float>::quiet_NaN(), INFINITY, 0.75f};
    std::memcpy(odd.data(), bad, sizeof bad);
    cloner->handleReply("{\"stream_out\": \"" + QString::fromLatin1(odd.toBase64()) + "\"}");
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1], (std::vector<float>{0.0f, 0.0f, 0.75f}));
    // Brings the count back to 1, the number the last check expects if nothing more arrives.
    received.pop_back();

    cloner->stopStream();  // clears the receiver: later audio is dropped
    EXPECT_FALSE(cloner->onStreamAudio);
    // The receiver is set again so that the audio below is dropped because the stream is closed,
    // and not merely for want of a receiver.
    cloner->onStreamAudio = [&](const std::vector<float>& s) { received.push_back(s); };
    cloner->handleReply(audio);
    EXPECT_EQ(received.size(), 1u);
}

// Each start makes a new stream; a late answer to an older start neither opens the new
// stream early nor lets the old one's stop end it.
TEST_F(ReplyTest, AnOldStreamStartTouchesOnlyItsOwnStream) {
    int blocks = 0;
    const QString audio = "{\"stream_out\": \"AAAAAA==\"}";
    auto first = start(cloner->startStream(CloneTarget{}, "fastest"));
    ASSERT_TRUE(spinUntil([&] { return cloner->status() == "got stream_start"; }, 20000));
    // Both starts give the same status text. Left uncleared, it would satisfy the next wait before
    // the second request has arrived.
    cloner->setStatus("");
    auto second = start(cloner->startStream(CloneTarget{}, "clearest"));
    ASSERT_TRUE(spinUntil([&] { return cloner->status() == "got stream_start"; }, 20000));
    cloner->onStreamAudio = [&](const std::vector<float>&) { ++blocks; };

    cloner->handleReply("{\"id\": 1, \"ok\": true, \"output\": \"\"}");
    ASSERT_TRUE(spinUntil([&] { return first->done; }, 5000));
    // The start returns the token of its own stream, here 1, although a newer start has been made
    // since. That token is what lets the stop below be told apart from a stop of stream 2.
    ASSERT_EQ(first->value, std::optional<std::uint64_t>(1));
    cloner->handleReply(audio);
    EXPECT_EQ(blocks, 0) << "the newer stream has not started yet";
    cloner->stopStream(*first->value);
    EXPECT_TRUE(cloner->onStreamAudio) << "an old stream's stop leaves the new one alone";

    cloner->handleReply("{\"id\": 2, \"ok\": true, \"output\": \"\"}");
    ASSERT_TRUE(spinUntil([&] { return second->done; }, 5000));
    EXPECT_EQ(second->value, std::optional<std::uint64_t>(2));
    EXPECT_EQ(cloner->streamToken(), 2u);
    cloner->handleReply(audio);
    EXPECT_EQ(blocks, 1);
    cloner->stopStream(2);
    EXPECT_FALSE(cloner->onStreamAudio);
}

// A stop while the start still waits keeps that stream closed when its answer comes.
TEST_F(ReplyTest, AStreamStoppedBeforeItsAnswerStaysClosed) {
    int blocks = 0;
    auto started = start(cloner->startStream(CloneTarget{}, "fastest"));
    ASSERT_TRUE(spinUntil([&] { return cloner->status() == "got stream_start"; }, 20000));
    cloner->stopStream();
    // Set after the stop, which clears the receiver. The count of 0 then shows that the late
    // answer didn't open the stream.
    cloner->onStreamAudio = [&](const std::vector<float>&) { ++blocks; };
    cloner->handleReply("{\"id\": 1, \"ok\": true, \"output\": \"\"}");
    ASSERT_TRUE(spinUntil([&] { return started->done; }, 5000));
    cloner->handleReply("{\"stream_out\": \"AAAAAA==\"}");
    EXPECT_EQ(blocks, 0);
}

// Random and mutated lines, through the line splitter in random pieces, never crash the
// service, and every request still ends when its worker does.
TEST_F(ReplyTest, FuzzedLinesNeverCrashOrStrandAWaiter) {
    int audioCalls = 0;
    cloner->onStreamAudio = [&](const std::vector<float>&) { ++audioCalls; };
    std::vector<std::shared_ptr<Outcome<std::optional<QString>>>> requests;
    // These take the ids 1 to 20, so that fuzzed replies have real requests to hit.
    for (int i = 0; i < 20; ++i) requests.push_back(start(cloner->transcribe("/tmp/none.wav")));
    ASSERT_TRUE(spinUntil([&] { return cloner->status() == "got transcribe"; }, 20000));

    // The fixed seed gives the same lines on every run, so a failure can be repeated.
    QRandomGenerator random(1234);
    const QStringList seeds = {
        "{\"id\": 5, \"ok\": true, \"output\": \"/tmp/x.wav\", \"text\": \"hi\"}",
        "{\"id\": 6, \"ok\": false, \"error\": \"no\"}",
        "{\"status\": \"Loading the model\"}",
        "{\"ready\": true}",
        "{\"stream_out\": \"AACAPwAAAL8=\"}",
        "{\"id\": 7, \"ok\": true, \"output\": 3, \"samples_used\": -1e308, \"verified\": null}",
        "{\"id\": 1e400, \"ok\": true}",
        "{\"id\": -9223372036854775808}",
    };
    const QByteArray alphabet = "{}[]\":,.0123456789eE+-truefalsn \\u\t\r\nidokoutputstream_";
    VoiceCloner::LineSplitter splitter;
    int lines = 0;
    // Counts the lines the splitter returns, not the rounds: a blank line adds none, and a line
    // with a random line end inside may add several.
    while (lines < 100000) {
        QByteArray line;
        switch (random.bounded(3)) {
        case 0: {  // random bytes
            const int n = random.bounded(60);
            for (int i = 0; i < n; ++i) line += char(random.bounded(256));
            break;
        }
        case 1: {  // random protocol-looking characters
            const int n = random.bounded(80);
            for (int i = 0; i < n; ++i) line += alphabet.at(random.bounded(alphabet.size()));
            break;
        }
        default: {  // a real line, mutated
            line = seeds.at(random.bounded(seeds.size())).toUtf8();
            // Turns the id 5 into a number from 1 to 24, as the upper bound is exclusive. Most
            // replies then name one of the 20 requests, and 21 to 24 name none.
            line.replace("5", QByteArray::number(random.bounded(1, 25)));
            const int edits = random.bounded(4);
            // The check for an empty line keeps the random position below within a range that
            // exists, since an edit can remove characters.
            for (int e = 0; e < edits && !line.isEmpty(); ++e) {
                const int at = random.bounded(line.size());
                switch (random.bounded(3)) {
                case 0: line[at] = char(random.bounded(256)); break;
                case 1: line.remove(at, 1); break;
                default: line.insert(at, alphabet.at(random.bounded(alphabet.size()))); break;
                }
            }
        }
        }
        line += '\n';
        // Fed in random pieces, like reads from a pipe.
        int at = 0;
        while (at < line.size()) {
            // At least one byte and at most the rest, so the loop always moves on and never reads
            // past the end.
            const int piece = 1 + random.bounded(line.size() - at);
            for (const QString& l : splitter.append(line.mid(at, piece))) {
                cloner->handleReply(l);
                ++lines;
            }
            at += piece;
        }
    }
    QCoreApplication::processEvents();
    // The worker ends; whatever still waits fails with it.
    auto last = start(cloner->convert("/tmp/none.wav", CloneTarget{}, false));
    // The convert request makes this worker exit. Requests that a fuzzed reply has already ended
    // count as done too; what matters is that none is left waiting.
    ASSERT_TRUE(spinUntil([&] {
        if (!last->done) return false;
        for (auto& r : requests)
            if (!r->done) return false;
        return true;
    }, 20000));
    // This request was started after the last fuzzed line, so none of them can have answered it,
    // and it can only end with an error.
    EXPECT_TRUE(last->error.has_value());
    std::printf("fuzz: %d lines, %d audio blocks, last status \"%s\"\n", lines, audioCalls,
                qPrintable(cloner->status().left(60)));
}

TEST_F(ReplyTest, AWorkerEndingWithoutAStatusGivesTheBareMessage) {
    auto outcome = generateAndWait();
    // Clears the "got generate" status, so that the worker ends with no status text and the
    // message checked below stands alone.
    cloner->setStatus("");
    auto converted = start(cloner->convert("/tmp/none.wav", CloneTarget{}, false));
    // One exit must end both requests, the older generate as well as the convert that set it off.
    ASSERT_TRUE(spinUntil([&] { return outcome->done && converted->done; }, 20000));
    EXPECT_EQ(converted->error, std::optional<QString>("The voice model stopped unexpectedly."));
    EXPECT_EQ(cloner->errorMessage(), converted->error);
    EXPECT_FALSE(cloner->hasWorker());
}

}  // namespace

namespace {

TEST(VoiceClonerTake, EqualAndHashedOverAllFields) {
    VoiceCloner::Take a;
    a.id = QUuid::createUuid();
    a.url = "/tmp/a.wav";
    a.text = "Hello";
    a.voiceName = "Ann";
    a.model = CloneModel::best;
    a.duration = 2.5;
    a.samplesUsed = 2;
    a.verified = false;
    // Each entry changes one field of the take. The field verified has two entries, since false
    // must differ from true and also from no value. A field added to Take needs an entry here to
    // be covered.
    const std::vector<std::function<void(VoiceCloner::Take&)>> changes = {
        [](auto& t) { t.id = QUuid::createUuid(); }, [](auto& t) { t.url = "/tmp/b.wav"; },
        [](auto& t) { t.text = "Hi"; }, [](auto& t) { t.voiceName = "Bo"; },
        [](auto& t) { t.model = CloneModel::fast; }, [](auto& t) { t.duration = 2.6; },
        [](auto& t) { t.samplesUsed = 3; }, [](auto& t) { t.verified = true; },
        [](auto& t) { t.verified.reset(); },
    };
    VoiceCloner::Take same = a;
    EXPECT_EQ(same, a);
    EXPECT_EQ(qHash(same), qHash(a));
    for (std::size_t i = 0; i < changes.size(); ++i) {
        SCOPED_TRACE(i);
        VoiceCloner::Take b = a;
        changes[i](b);
        EXPECT_NE(b, a);
        // Hashing in general only asks that equal takes hash alike. This asks for more, so that a
        // field missing from qHash shows up.
        EXPECT_NE(qHash(b), qHash(a));
    }
    // 0.0 and -0.0 compare equal but differ in their bits, so a hash over the raw bytes would
    // break the rule that equal takes hash alike.
    VoiceCloner::Take zero = a, negativeZero = a;
    zero.duration = 0.0;
    negativeZero.duration = -0.0;
    EXPECT_EQ(qHash(zero), qHash(negativeZero));
}

}  // namespace
