/*
 * Exercises a sink that passes audio buffers on to whichever recording file it currently holds and
 * ignores them when it holds none. One thread may keep writing while another sets and drops files,
 * and each file must then hold whole buffers only.
 */
#include "engine/RecordingSink.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <atomic>
#include <thread>

namespace {

std::unique_ptr<AudioFile> create(const QString& path) {
    return std::make_unique<AudioFile>(path, AudioFileSettings::forFormat(AudioFormat(48000, 2)));
}

TEST(RecordingSink, AppendsOnlyWhileAFileIsOpenAndDropsABufferThatCantBeWritten) {
    QTemporaryDir dir;
    RecordingSink sink;
    PcmBuffer stereo(AudioFormat(48000, 2), 1024);
    stereo.setFrameLength(1024);
    PcmBuffer mono(AudioFormat(48000, 1), 1024);
    mono.setFrameLength(1024);

    sink.write(stereo);  // no file: nothing happens
    EXPECT_FALSE(sink.hasFile());
    EXPECT_FALSE(sink.dropFile());

    sink.setFile(create(dir.filePath("take.caf")));
    EXPECT_TRUE(sink.hasFile());
    sink.write(stereo);
    sink.write(mono);  // the wrong channel count: this buffer is lost, the recording goes on
    sink.write(stereo);
    // The two stereo buffers of 1024 frames; the mono one between them adds nothing to the count.
    EXPECT_EQ(sink.framesWritten(), 2048);
    EXPECT_TRUE(sink.dropFile());
    EXPECT_FALSE(sink.hasFile());
    sink.write(stereo);
    // Opening the file again reads what reached the disk, which also shows that the write after
    // dropFile added nothing.
    EXPECT_EQ(AudioFile(dir.filePath("take.caf")).length(), 2048) << "closed and complete";
}

TEST(RecordingSink, FilesSwappedWhileAnotherThreadWritesAreWholeBuffersEach) {
    QTemporaryDir dir;
    RecordingSink sink;
    std::atomic<bool> stop{false};
    std::thread tap([&] {
        PcmBuffer buffer(AudioFormat(48000, 2), 1024);
        buffer.setFrameLength(1024);
        while (!stop.load()) sink.write(buffer);
    });
    for (int i = 0; i < 20; ++i) {
        sink.setFile(create(dir.filePath(QString("take%1.caf").arg(i))));
        // Gives the writing thread time to get some buffers into this file before it is dropped.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        sink.dropFile();
    }
    stop = true;
    tap.join();
    for (int i = 0; i < 20; ++i) {
        AudioFile file(dir.filePath(QString("take%1.caf").arg(i)));
        // A file that received no buffer has length 0 and passes too, so the check doesn't depend
        // on how the threads were scheduled.
        EXPECT_EQ(file.length() % 1024, 0) << i << ": never a buffer cut by a close";
    }
}

}  // namespace
