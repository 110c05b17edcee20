/*
 * Checks the gate's decisions against a scripted reader, with no service or socket involved. The
 * fixture holds the event store and the answer, and its gate reads both afresh on each check, so a
 * test changes a field and checks again. The cases cover how certificates are judged, how read
 * errors map to reasons, and what the gate remembers about legacy stores.
 */
#include "assistant/internal/dataplanectl/input_gate.h"

#include <gtest/gtest.h>

#include "assistant/internal/dataplanectl/errors.h"

namespace quornell::dataplanectl {
namespace {

base::Time T(int64_t sec, int64_t nsec = 0) { return base::Time::from_unix(sec, nsec); }

// A certificate the gate admits, from which each case departs by a small change. Its verified time
// equals its lower bound, so the plain value already tests the closest admitted edge.
ConversationInput Ready() {
  ConversationInput c;
  c.version = 1;
  c.source_id = "wechat";
  c.account_id = "acct";
  c.store_id = "A";
  c.conversation_id = "c1";
  c.state = "ready";
  c.reason = "window_verified";
  c.lower_bound = T(1000);
  c.verified_through = T(1000);
  return c;
}

// The gate's callbacks capture `this`, so a Fixture must stay where it was built; a copy's gate
// would still read the fields of the original.
struct Fixture {
  std::string store = "A";
  base::Result<ConversationInput> answer = Ready();
  int reads = 0;
  InputGate gate{[this](const base::Context&, std::string_view s, std::string_view id)
                     -> base::Result<ConversationInput> {
                   ++reads;
                   EXPECT_EQ(s, store);
                   EXPECT_EQ(id, "c1");
                   return answer;
                 },
                 [this] { return store; }};
};

TEST(InputGate, CertificateDecisions) {
  // Every case starts from a new Ready(), so no change carries over to the next row.
  auto with = [](auto change) {
    ConversationInput c = Ready();
    change(c);
    return c;
  };
  struct Case {
    const char* name;
    ConversationInput cert;
    std::string reason;
    // Whether the result should carry the certificate. It does when admitted, when the state is
    // "pending" and when a rejection gives its reason; a doubtful certificate is dropped.
    bool certificate;
  };
  // "Window_Gap" is in mixed case to show that a rejection reason is handed on unchanged. The zero
  // lower bound row shows that only the verified time has to be set.
  const Case cases[] = {
      {"verified through equals lower bound", Ready(), "", true},
      {"empty reason", with([](auto& c) { c.reason = ""; }), "", true},
      {"one ns before lower bound", with([](auto& c) { c.verified_through = T(999, 999999999); }), "input_pending", false},
      {"zero lower bound", with([](auto& c) { c.lower_bound = base::Time::zero(); c.verified_through = T(1); }), "", true},
      {"zero verified", with([](auto& c) { c.lower_bound = base::Time::zero(); c.verified_through = base::Time::zero(); }), "input_pending", false},
      {"no account", with([](auto& c) { c.account_id = ""; }), "input_pending", false},
      {"odd ready reason", with([](auto& c) { c.reason = "guess"; }), "input_pending", false},
      {"pending", with([](auto& c) { c.state = "pending"; }), "input_pending", true},
      {"rejected with reason", with([](auto& c) { c.state = "rejected"; c.reason = "Window_Gap"; }), "Window_Gap", true},
      {"rejected without reason", with([](auto& c) { c.state = "rejected"; c.reason = ""; }), "input_pending", false},
      {"odd state", with([](auto& c) { c.state = "done"; }), "input_pending", false},
      {"other conversation", with([](auto& c) { c.conversation_id = "c2"; }), "input_pending", false},
      {"other store", with([](auto& c) { c.store_id = "B"; }), "input_pending", false},
      {"other source", with([](auto& c) { c.source_id = "qq"; }), "input_pending", false},
      {"version 2", with([](auto& c) { c.version = 2; }), "input_pending", false},
      {"negative commit", with([](auto& c) { c.message_commit = -1; }), "input_pending", false},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.answer = c.cert;
    InputCheck got = f.gate.Check(base::Context::background(), "c1");
    // Holds for every row, even for another store or version 2: only the unsupported-command error
    // clears `supported`.
    EXPECT_TRUE(got.supported) << c.name;
    EXPECT_EQ(got.reason, c.reason) << c.name;
    EXPECT_EQ(got.certificate.has_value(), c.certificate) << c.name;
  }
}

TEST(InputGate, ReadFailures) {
  Fixture f;
  f.answer = base::fail(ControlError("store_changed"));
  EXPECT_EQ(f.gate.Check(base::Context::background(), "c1").reason, "store_changed");
  f.answer = base::fail(PlainError(kTextBadResponse));
  InputCheck bad = f.gate.Check(base::Context::background(), "c1");
  EXPECT_EQ(bad.reason, "input_pending");
  EXPECT_TRUE(bad.supported);
  // Also a control error, but not one of the two codes the gate knows, so it counts as pending
  // just like the bad response above.
  f.answer = base::fail(ControlError("cursor_ahead"));
  EXPECT_EQ(f.gate.Check(base::Context::background(), "c1").reason, "input_pending");
  // None of the three failures says that the command is missing, so the legacy record stays
  // untouched.
  EXPECT_FALSE(f.gate.Legacy());
}

TEST(InputGate, LegacyIsRememberedPerStore) {
  Fixture f;
  f.answer = base::fail(ControlError(kCodeInputUnsupported));
  InputCheck got = f.gate.Check(base::Context::background(), "c1");
  EXPECT_FALSE(got.supported);
  EXPECT_EQ(got.reason, "");
  EXPECT_TRUE(f.gate.Legacy());
  // No check runs while the store is B, so the record still names A: Legacy is false for B and
  // true again on the return to A.
  f.store = "B";
  EXPECT_FALSE(f.gate.Legacy());
  f.store = "A";
  EXPECT_TRUE(f.gate.Legacy());
  f.answer = Ready();  // the data service of A was upgraded
  // A matching certificate clears the legacy mark for store A, so a service that learns the
  // command is used without a restart.
  EXPECT_EQ(f.gate.Check(base::Context::background(), "c1").reason, "");
  EXPECT_FALSE(f.gate.Legacy());
}

TEST(InputGate, NoEventStoreAsksNobody) {
  Fixture f;
  f.store = "";
  InputCheck got = f.gate.Check(base::Context::background(), "c1");
  EXPECT_EQ(got.reason, "input_pending");
  EXPECT_TRUE(got.supported);
  // The gate returns before calling the reader, so an unknown event store costs no request.
  EXPECT_EQ(f.reads, 0);
  EXPECT_FALSE(f.gate.Legacy());
}

}  // namespace
}  // namespace quornell::dataplanectl
