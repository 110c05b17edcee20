/*
 * Checks how errors keep their identity, code and text as context is added. A sentinel passes
 * through a failed result and two wraps, then is found again by identity and by code. The second
 * test builds errors from a prefix and checks text, cause and empty errors.
 */
#include "shared/base/error.h"

#include <gtest/gtest.h>

namespace quornell::base {
namespace {

const Error kClosed = Error::sentinel("queue: closed", "closed");

Result<int> fails() { return fail(kClosed); }

TEST(Error, IsFindsSentinelThroughWrappedChain) {
  auto r = fails();
  ASSERT_FALSE(r);
  Error wrapped = r.error().wrap("read").wrap("session");
  EXPECT_EQ(wrapped.message(), "session: read: queue: closed");
  EXPECT_TRUE(is(wrapped, kClosed));
  EXPECT_EQ(wrapped.code(), "closed");
  EXPECT_TRUE(has_code(wrapped, "closed"));
  // Same text, different sentinel.
  const Error other = Error::sentinel("queue: closed");
  EXPECT_FALSE(is(wrapped, other));
}

TEST(Error, PrefixAndWrapping) {
  Prefix p{"dataplane control"};
  Error e = p.error("timeout", "timeout");
  EXPECT_EQ(e.message(), "dataplane control: timeout");
  Error w = p.wrap("dial", Error("refused"));
  EXPECT_EQ(w.message(), "dataplane control: dial: refused");
  ASSERT_NE(w.cause(), nullptr);
  EXPECT_EQ(w.cause()->message(), "refused");
  // The outer code hides the "closed" code of kClosed, yet is() still reaches that sentinel
  // through the chain.
  Error own = Error::wrapping("history_unavailable", kClosed, "history_unavailable");
  EXPECT_EQ(own.code(), "history_unavailable");
  EXPECT_TRUE(is(own, kClosed));
  EXPECT_TRUE(Error().empty());
  EXPECT_TRUE(is(Error(), Error()));
}

}  // namespace
}  // namespace quornell::base
