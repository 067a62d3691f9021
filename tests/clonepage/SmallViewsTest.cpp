/*
 * Checks three small widgets directly, without the page or its fixture. The badge and the window
 * bar are tested as plain calculations from seconds to words or pixels, while the level bar needs
 * the event loop because its fill is animated.
 */
#include "PageFixture.h"

#include "clonepage/LevelBar.h"
#include "clonepage/QualityBadge.h"
#include "clonepage/SampleWindowBar.h"
#include "engine/LevelMonitor.h"

// Each bound is tried from both sides: 4.9 and 5, 14.99 and 15, 29.9 and 30.
TEST(QualityBadge, RatesTheSecondsOfSampleAudioWithEachBoundInTheHigherRow) {
    const struct {
        double seconds;
        const char* word;
    } cases[] = {{0, "Needs samples"}, {4.9, "Needs samples"}, {5, "Basic"},  {14.99, "Basic"},
                 {15, "Good"},         {29.9, "Good"},          {30, "Great"}, {300, "Great"}};
    for (const auto& c : cases) {
        QualityBadge badge(c.seconds);
        EXPECT_EQ(badge.text(), c.word) << c.seconds;
    }
    // The colour belongs to the row and not to the exact seconds, so 0 and 4.9 share one.
    EXPECT_EQ(QualityBadge::rating(4.9).colour, QualityBadge::rating(0).colour);
    EXPECT_NE(QualityBadge::rating(5).colour, QualityBadge::rating(4.9).colour);
}

// The layout needs only the id and the duration, so the file doesn't have to exist. The id is
// fresh each time because used samples are picked out by id.
static VoiceSample sampleOf(double seconds) {
    VoiceSample s;
    s.id = QUuid::createUuid();
    s.file = "x.wav";
    s.duration = seconds;
    return s;
}

TEST(SampleWindowBar, WithoutSamplesTheMarkerSitsAtTheEnd) {
    const auto l = SampleWindowBar::layout({}, {}, 15, 400);
    EXPECT_TRUE(l.segments.isEmpty());
    // 398 is the width of 400 less 2, the furthest right the marker may go.
    EXPECT_DOUBLE_EQ(l.markerX, 398);
}

TEST(SampleWindowBar, SegmentsFollowTheScaleAndTheMarkerIsPlacedByTheScaleAlone) {
    // Less audio than the window: total is the window (15 s), scale = (400 - 2*2) / 15.
    const VoiceSample a = sampleOf(3), b = sampleOf(6);
    auto l = SampleWindowBar::layout({a, b}, {a.id}, 15, 400);
    ASSERT_EQ(l.segments.size(), 2);
    const double scale = (400.0 - 4) / 15;
    EXPECT_DOUBLE_EQ(l.segments[0].rect.width(), 3 * scale);
    // The scale is 396 / 15 = 26.4 px per second, so the first segment is 79.2 px wide and the
    // second starts after a 2 px gap, at 81.2.
    EXPECT_DOUBLE_EQ(l.segments[1].rect.left(), 3 * scale + 2);
    EXPECT_TRUE(l.segments[0].used);
    EXPECT_FALSE(l.segments[1].used);
    EXPECT_EQ(l.segments[1].number, 2);
    EXPECT_DOUBLE_EQ(l.markerX, 396) << "at window x scale (W - 2n here), never beyond W - 2";

    // More audio than the window: the marker falls inside the segments, at window x scale.
    const VoiceSample c = sampleOf(20), d = sampleOf(20);
    l = SampleWindowBar::layout({c, d}, {c.id, d.id}, 15, 400);
    // With 40 s of audio the scale is 396 / 40 = 9.9 px per second, which puts the marker at
    // 148.5.
    EXPECT_DOUBLE_EQ(l.markerX, 15 * (400.0 - 4) / 40);

    // A very short sample keeps 14 px; the minimum does not move the marker.
    const VoiceSample tiny = sampleOf(0.2), big = sampleOf(40);
    l = SampleWindowBar::layout({tiny, big}, {}, 40, 400);
    // By scale alone 0.2 s would be about 2 px wide. The marker still uses the 40.2 s total and
    // lands near 394.
    EXPECT_DOUBLE_EQ(l.segments[0].rect.width(), 14);
    EXPECT_DOUBLE_EQ(l.markerX, 40 * (400.0 - 4) / 40.2);
}

TEST(LevelBar, FillsAsMuchOfTheWidthAsTheMeterShows) {
    // The meter takes its time from this variable, so the 40 updates below stand for 2.4 s without
    // waiting.
    double now = 0;
    LevelMonitor meter([&] { return now; });
    LevelBar bar(&meter);
    bar.resize(200, 6);
    EXPECT_EQ(bar.shown(), 0.0);
    for (int i = 0; i < 40; ++i) {  // a loud input, long enough for the smoothing
        now += 0.06;
        meter.update(1.0f);
    }
    ASSERT_GT(meter.value(), 0.9f);
    // The bar's animation runs in real time, unlike the meter, so the event loop has to turn for a
    // while.
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 200) QApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_NEAR(bar.shown(), meter.value(), 1e-6) << "the fill follows the meter after its short animation";
}
