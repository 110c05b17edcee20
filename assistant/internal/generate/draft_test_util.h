// Test support for the draft request tests: the provider they send to, the draft they send and a client
// clock that stands still. Header-only; used by the tests of this folder alone.
#pragma once

#include <string>
#include <string_view>

#include "assistant/internal/config/config.h"
#include "assistant/internal/contextpack/pack.h"
#include "assistant/internal/generate/client.h"
#include "shared/base/clock.h"

namespace quornell::generate::testing {

// Provider "p1" of `kind` at `url`, with model "m1" and key "k1".
inline config::Provider provider(std::string_view kind, const std::string& url) {
  return config::Provider{"p1", std::string(kind), url, "m1", "k1"};
}

// One pending message, "在吗" ("msg-1", sent at 1700000000).
inline contextpack::Pack pack() {
  contextpack::Pack p;
  contextpack::Line l;
  l.ID = "msg-1";
  l.At = base::Time::from_unix(1700000000);
  l.Text = "在吗";
  p.Pending.push_back(l);
  return p;
}

// Client options whose clock stands at 1700000100, 100 s after the message of pack().
inline ClientOptions options() {
  ClientOptions o;
  o.now = [] { return base::Time::from_unix(1700000100); };
  return o;
}

}  // namespace quornell::generate::testing
