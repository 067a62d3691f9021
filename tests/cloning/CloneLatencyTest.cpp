/*
 * Pins down the three latency profiles: the order in which allCases() lists them, the texts each
 * one returns, and the way back from a raw value to its profile, which has to refuse near misses.
 */
#include "cloning/CloneLatency.h"

#include <gtest/gtest.h>

namespace {

TEST(CloneLatency, CasesInPickerOrderWithTheirTexts) {
    struct Row {
        CloneLatency::Case latency;
        const char* raw;
        const char* title;
        const char* delay;
    };
    const Row rows[] = {
        {CloneLatency::fastest, "fastest", "Fastest", "~0.3 s"},
        {CloneLatency::balanced, "balanced", "Balanced", "~0.4 s"},
        {CloneLatency::clearest, "clearest", "Clearest", "~0.6 s"},
    };
    const auto all = CloneLatency::allCases();
    // Ends the test on a mismatch, because the loop below uses positions in all as indexes into
    // rows.
    ASSERT_EQ(all.size(), std::size(rows));
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Row& row = rows[i];
        const CloneLatency latency = all[i];
        SCOPED_TRACE(row.raw);
        EXPECT_EQ(latency, row.latency);
        EXPECT_EQ(latency.rawValue(), row.raw);
        EXPECT_EQ(latency.id(), row.raw);
        EXPECT_EQ(latency.title(), row.title);
        EXPECT_EQ(latency.delay(), row.delay);
        EXPECT_EQ(CloneLatency::fromRawValue(row.raw), std::optional<CloneLatency>(latency));
    }
}

TEST(CloneLatency, OnlyTheExactRawValuesNameAProfile) {
    // Lookup neither trims nor ignores case, and a title or delay is no substitute: "Fastest" is
    // refused although "fastest" is valid.
    for (const char* text : {"Balanced", "BALANCED", " balanced", "balanced ", "", "fast",
                             "Fastest", "~0.4 s"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(CloneLatency::fromRawValue(QString::fromUtf8(text)).has_value());
    }
}

}  // namespace
