/*
 * Checks that perform() turns an AudioEngineException into a false result with a filled
 * PlatformError, and lets other exceptions through.
 */
#include "devices/ExceptionCatcher.h"
#include "platform/audio/AudioEngineException.h"

#include <gtest/gtest.h>

#include <stdexcept>

TEST(ExceptionCatcher, ReturnsTrueAndLeavesTheErrorAloneWhenTheBlockReturns) {
    PlatformError error("untouched", 5, "still");
    EXPECT_TRUE(ExceptionCatcher::perform([] {}, &error));
    EXPECT_EQ(error.domain(), "untouched");
    EXPECT_EQ(error.code(), 5);
}

TEST(ExceptionCatcher, FillsDomainCodeAndDescriptionFromTheFailure) {
    // The error starts with code 9, so the 0 expected below shows that the old code is
    // overwritten.
    PlatformError error("", 9, "");
    EXPECT_FALSE(ExceptionCatcher::perform([] { throw AudioEngineException("Graph", "Formats differ."); }, &error));
    EXPECT_EQ(error.domain(), "Graph");
    EXPECT_EQ(error.code(), 0);
    EXPECT_EQ(error.localizedDescription(), "Formats differ.");
    // A null error pointer is accepted; the result alone reports the failure.
    EXPECT_FALSE(ExceptionCatcher::perform([] { throw AudioEngineException("Graph", ""); }, nullptr));
}

TEST(ExceptionCatcher, OtherExceptionsPassThrough) {
    EXPECT_THROW(ExceptionCatcher::perform([] { throw std::runtime_error("other"); }), std::runtime_error);
}
