/*
 * Checks how the health record numbers its generations, using real child processes and a fake
 * clock. One test walks a table of records through a single book; the other kills a recorded
 * process and reads the result.
 */
#include "assistant/internal/mcpclient/health.h"

#include <gtest/gtest.h>

#include "assistant/internal/mcpclient/fake_mcp_fixture.h"
#include "assistant/internal/mcpclient/proc.h"

namespace quornell::mcpclient {
namespace {

// With its input pipe held open, cat waits for data and so stays alive until killed.
std::shared_ptr<Proc> Cat(base::TaskGroup& readers) {
  auto p = Proc::Spawn("/bin/cat", {}, readers);
  EXPECT_TRUE(p) << p.error().message();
  return p ? *p : nullptr;
}

TEST(HealthBook, GenerationFollowsTheProcessAndTheProcessLessState) {
  base::TaskGroup readers;
  base::FakeClock clock;
  HealthBook book(clock);
  EXPECT_EQ(book.Read().State, "unknown");
  EXPECT_EQ(book.Read().Generation, 0u);

  auto a = Cat(readers), b = Cat(readers);
  // Order matters, as each expected generation builds on the steps before: dropping `a` gives 3,
  // repeating that state keeps 3, and a new state without a process gives 4.
  struct Step {
    std::shared_ptr<Proc> proc;
    std::string_view state;
    uint64_t generation;
  } steps[] = {
      {nullptr, kStateUnknown, 1},     {a, kStateReady, 2},           {a, kStateReady, 2},  // pings keep it
      {nullptr, kStateUnavailable, 3}, {nullptr, kStateUnavailable, 3}, {nullptr, kStateUnknown, 4},
      {b, kStateReady, 5},             {b, kStateUnavailable, 5},
  };
  for (const auto& s : steps) {
    clock.advance(std::chrono::seconds(1));
    book.Record(s.proc, s.state);
    Health h = book.Read();
    EXPECT_EQ(h.State, s.state);
    EXPECT_EQ(h.Generation, s.generation) << s.state;
    EXPECT_EQ(h.ObservedAt.is_zero(), s.state == kStateUnknown);
    if (!h.ObservedAt.is_zero()) {
      EXPECT_EQ(h.ObservedAt, clock.now());
    }
  }
  a->Kill();
  b->Kill();
}

TEST(HealthBook, ADeadProcessTurnsTheRecordUnavailableOnce) {
  base::TaskGroup readers;
  base::FakeClock clock;
  HealthBook book(clock);
  auto p = Cat(readers);
  book.Record(p, kStateReady);
  uint64_t ready = book.Read().Generation;
  p->Kill();
  // Kill() can return before the reader raises the dead signal, which is what Read() looks at.
  ASSERT_TRUE(testing::WaitUntil([&] { return p->Dead().done(); }));
  Health dead = book.Read();
  EXPECT_EQ(dead.State, "unavailable");
  EXPECT_EQ(dead.Generation, ready + 1);
  EXPECT_EQ(book.Read().Generation, ready + 1);
}

}  // namespace
}  // namespace quornell::mcpclient
