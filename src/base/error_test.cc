/*
 * Checks that Is follows wrapping by identity and not by text, and that Errorf and Fail carry the
 * formatted message.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace tx {
namespace {

TEST(ErrorTest, IdentitySurvivesWrapping) {
  Error sentinel = Error::Sentinel("this device doesn't support that");
  Error same_text("this device doesn't support that");
  Error wrapped = Wrapf(Wrapf(sentinel, "inner"), "outer");
  EXPECT_TRUE(wrapped.Is(sentinel));
  // Equal text in a separate node is a different error.
  EXPECT_FALSE(same_text.Is(sentinel));
  // Is walks only down the cause chain, never up.
  EXPECT_FALSE(sentinel.Is(wrapped));
  EXPECT_EQ(wrapped.message(), "outer: inner: this device doesn't support that");
}

TEST(ErrorTest, Errorf) {
  Result<int> r = Fail(Errorf("bad port {}", 70000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "bad port 70000");
}

}  // namespace
}  // namespace tx
