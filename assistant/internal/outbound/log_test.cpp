// The outbound log: entry form, listing and pruning.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "assistant/internal/outbound/gate.h"
#include "assistant/internal/outbound/test_util.h"
#include "assistant/internal/servicelog/level.h"
#include "shared/testsupport/log_detour.h"

namespace quornell::outbound {
namespace {

using testing::Dir;

// The fixed present of these tests, 2023-11-14T22:13:20Z. Ages are counted back from it, so
// results don't depend on the real clock.
const base::Time kNow = base::Time::from_unix(1700000000);

// extra_sec moves the result later, towards kNow: daysAgo(30) is 1697408000 and daysAgo(30, 1) is
// 1697408001, one second younger than 30 days.
base::Time daysAgo(int days, int extra_sec = 0) {
  return kNow.add(-std::chrono::hours(24 * days) + std::chrono::seconds(extra_sec));
}

// Sets only the fields the tests need. The token counts and CrossPairs stay at their defaults,
// which lets the encoding test show what is left out.
Entry entry(uint64_t seq, base::Time at) {
  Entry e;
  e.At = at;
  e.ConversationID = "c1";
  e.Purpose = "generate";
  e.RequestSeq = seq;
  e.Provider = "p1";
  e.Model = "m1";
  e.RequestBytes = 100;
  e.ResponseBytes = 200;
  e.Result = "accepted";
  return e;
}

TEST(Entry, KeyOrderAndOmissions) {
  Entry e = entry(7, base::Time::from_unix(1700000000, 120000000).in_offset(8 * 3600));
  // A count that was set to 0 is still written as 0, while OutputTokens, never set, is missing
  // from the text and comes back empty.
  e.InputTokens = 0;
  e.CrossPairs = 2;
  // The encoder writes the time in the machine's local zone, not at the entry's own +8 h offset,
  // so the expected text is computed to hold in any zone.
  std::string at = base::format_rfc3339(e.At.local());
  EXPECT_EQ(EncodeEntry(e), R"({"at":")" + at +
                                R"(","conversationId":"c1","purpose":"generate","requestSeq":7,"provider":"p1",)"
                                R"("model":"m1","requestBytes":100,"responseBytes":200,"result":"accepted",)"
                                R"("inputTokens":0,"crossPairs":2})");
  auto back = DecodeEntry(EncodeEntry(e));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
  EXPECT_FALSE(back->OutputTokens);

  EXPECT_FALSE(DecodeEntry(R"({"conversationId":"c1"})"));                        // no time
  EXPECT_FALSE(DecodeEntry(R"({"at":"0001-01-01T00:00:00Z","result":"x"})"));     // zero time
  EXPECT_FALSE(DecodeEntry(R"({"at":"2024-01-01T00:00:00Z","requestSeq":"1"})"));  // wrong type
}

// The order of the members matters: gate is built from dir's path, and its clock reads now through
// this. The fixture must therefore stay where it was built. The folder "sub" isn't created here,
// so a test can watch the gate make it or set it up differently first.
struct LogFixture {
  Dir dir;
  base::Time now = kNow;
  Gate gate{nullptr, dir.file("sub/outbound.jsonl"), [this] { return now; }};
};

TEST(Log, RecordCreatesPrivateFileAndListsNewestFirst) {
  LogFixture f;
  for (uint64_t i = 1; i <= 10; ++i) f.gate.Record(entry(i, kNow.add(std::chrono::seconds(i))));
  EXPECT_EQ(f.dir.mode("sub"), 0700u);
  EXPECT_EQ(f.dir.mode("sub/outbound.jsonl"), 0600u);

  auto seqs = [&](int offset, int limit) {
    // The total counts the whole log, whatever page is asked for, so it is 10 even for an empty
    // page.
    auto [list, total] = f.gate.List(offset, limit);
    EXPECT_EQ(total, 10u);
    std::vector<uint64_t> out;
    for (const auto& e : list) out.push_back(e.RequestSeq);
    return out;
  };
  EXPECT_EQ(seqs(0, 3), (std::vector<uint64_t>{10, 9, 8}));
  // Offset 8 skips entries 10 down to 3, leaving two for a limit of 5. A page past the end is cut
  // short or empty, not an error.
  EXPECT_EQ(seqs(8, 5), (std::vector<uint64_t>{2, 1}));
  EXPECT_EQ(seqs(10, 5), std::vector<uint64_t>{});
  EXPECT_EQ(seqs(0, 0), std::vector<uint64_t>{});

  // A blank or corrupt line is skipped; a file of another mode is set back to 0600 by the next append.
  std::string text = f.dir.read("sub/outbound.jsonl");
  // The old text ends in a newline, so this adds one empty line and one broken line after the ten
  // good ones. With the next append the total must be 11, not 13.
  f.dir.write("sub/outbound.jsonl", text + "\n{broken\n", 0644);
  f.gate.Record(entry(11, base::Time{}));
  EXPECT_EQ(f.dir.mode("sub/outbound.jsonl"), 0600u);
  auto [list, total] = f.gate.List(0, 1);
  EXPECT_EQ(total, 11u);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].RequestSeq, 11u);
  EXPECT_EQ(list[0].At, kNow);  // stamped by the gate's clock
}

// The log opens as every log does: a folder of the user's own of another mode is made 0700, and a path
// that leads elsewhere (a linked file or folder, a second name, also swapped in between two entries) is
// never written through; the entry is counted as lost.
TEST(Log, AppendsOnlyToTheUsersOwnPrivateFolderAndFile) {
  {
    LogFixture f;
    ASSERT_EQ(::mkdir(f.dir.file("sub").c_str(), 0755), 0);
    f.gate.Record(entry(1, kNow));
    EXPECT_EQ(f.dir.mode("sub"), 0700u);
    EXPECT_EQ(f.gate.List(0, 5).second, 1u);
  }
  // Each detour gets a fresh folder and gate, so the failure count below belongs to this case
  // alone.
  for (const auto& detour : testsupport::log_detours()) {
    SCOPED_TRACE(detour.name);
    LogFixture f;
    const std::string path = f.dir.file("sub/outbound.jsonl");
    testsupport::LogDetourScene scene(f.dir, path);
    // These detours swap the path after the gate has already written to it, so a check made only
    // at the first append would not be enough.
    if (detour.after_first_line) {
      f.gate.Record(entry(1, kNow));
      ASSERT_FALSE(scene.log_text().empty());
    }
    ASSERT_TRUE(scene.apply(detour));
    f.gate.Record(entry(2, kNow));
    EXPECT_TRUE(scene.victim_untouched());
    // The first entry, where there was one, went through, so exactly the second is counted.
    EXPECT_EQ(f.gate.WriteFailures(), 1u);
  }
}

TEST(Log, ListOfMissingLogIsEmpty) {
  LogFixture f;
  auto [list, total] = f.gate.List(0, 10);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(total, 0u);
  // Pruning must not create a log that isn't there.
  f.gate.Prune();
  EXPECT_FALSE(std::filesystem::exists(f.dir.file("sub/outbound.jsonl")));
}

// The iteration order is unspecified, so compare the result directly only when a single name is
// expected. It shows that pruning leaves no temporary file behind.
std::vector<std::string> folderNames(const Dir& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("sub"))) out.push_back(e.path().filename());
  return out;
}

TEST(Log, PruneDropsOldEntriesAndKeepsTheRestByteForByte) {
  LogFixture f;
  // Pins the age limit: an entry exactly 30 days old is dropped, one a second younger is kept.
  std::string old1 = EncodeEntry(entry(1, daysAgo(31))), old2 = EncodeEntry(entry(2, daysAgo(30)));
  std::string young1 = EncodeEntry(entry(3, daysAgo(30, 1))), young2 = EncodeEntry(entry(4, daysAgo(1)));
  // The kept lines as they stand, even in a form this service would not write itself.
  std::string odd = R"({"at":"2023-11-14T22:13:10Z","conversationId":"c2","result":"error","extra":1})";
  // Old and young lines alternate, so cutting off the head of the file would not pass. The odd
  // line is ten seconds older than kNow and stays with its unknown key; the line that isn't JSON
  // goes once the file is rewritten.
  f.dir.write("sub/outbound.jsonl", old1 + "\n" + young1 + "\n" + old2 + "\n" + odd + "\nnot json\n" + young2 + "\n");
  f.gate.Prune();
  EXPECT_EQ(f.dir.read("sub/outbound.jsonl"), young1 + "\n" + odd + "\n" + young2 + "\n");
  EXPECT_EQ(f.dir.mode("sub/outbound.jsonl"), 0600u);
  EXPECT_EQ(folderNames(f.dir), std::vector<std::string>{"outbound.jsonl"});
}

// With no entry past the limit there is nothing to drop, so the file isn't rewritten and even its
// blank and corrupt lines stay.
TEST(Log, PruneLeavesAYoungLogUntouched) {
  LogFixture f;
  std::string text = EncodeEntry(entry(1, daysAgo(29))) + "\n\n{corrupt but kept\n";
  f.dir.write("sub/outbound.jsonl", text);
  struct stat st1 {}, st2 {};
  ::stat(f.dir.file("sub/outbound.jsonl").c_str(), &st1);
  f.gate.Prune();
  ::stat(f.dir.file("sub/outbound.jsonl").c_str(), &st2);
  // The same inode shows the file was not replaced by a new one with equal content.
  EXPECT_EQ(st1.st_ino, st2.st_ino);
  EXPECT_EQ(f.dir.read("sub/outbound.jsonl"), text);
}

// A file system whose reads fail once `good` reads have succeeded.
struct FailingReads : base::FileSystemWrapper {
  FailingReads() : base::FileSystemWrapper(base::default_fs()) {}
  // The budget is shared by all descriptors, and once it is used up reads keep failing until a
  // test raises good again.
  base::Result<size_t> read(int fd, void* buf, size_t n) override {
    if (good == 0) return base::fail(base::Error("read: input/output error"));
    --good;
    return base::FileSystemWrapper::read(fd, buf, n);
  }
  int good = 1;
};

TEST(Log, AReadFailureIsNoShorterLog) {
  Dir dir;
  FailingReads fs;
  base::Time now = kNow;
  Gate gate{nullptr, dir.file("outbound.jsonl"), [&] { return now; }, fs};
  // Old entries filling more than one read, then young ones: a prune that took the first read for the
  // whole log would drop everything behind it.
  std::string text;
  for (uint64_t i = 1; text.size() < 8192; ++i) text += EncodeEntry(entry(i, daysAgo(40))) + "\n";
  for (uint64_t i = 1000; i < 1010; ++i) text += EncodeEntry(entry(i, daysAgo(1))) + "\n";
  dir.write("outbound.jsonl", text);

  gate.Prune();
  EXPECT_EQ(dir.read("outbound.jsonl"), text);
  // Gives List one good read as well: it must report an empty log rather than a page made from the
  // first part.
  fs.good = 1;
  auto [list, total] = gate.List(0, 5);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(total, 0u);

  fs.good = 1 << 20;  // the disk recovers: the next prune drops exactly the old entries
  gate.Prune();
  EXPECT_EQ(gate.List(0, 100).second, 10u);
}

// A file system that refuses the log's appends at one step: opening, or writing (all of it or part).
struct RefusedWrites : base::FileSystemWrapper {
  enum class Step { kNone, kOpen, kWrite, kShortWrite };
  RefusedWrites() : base::FileSystemWrapper(base::default_fs()) {}
  base::Result<base::UniqueFd> open(const std::string& path, int flags, mode_t mode) override {
    // Only opens with O_WRONLY are refused; read-only ones pass. openat below has the same check,
    // so the refusal holds whichever call opens the log.
    if (step == Step::kOpen && (flags & O_WRONLY)) return base::fail(base::Error("open: permission denied"));
    return base::FileSystemWrapper::open(path, flags, mode);
  }
  base::Result<base::UniqueFd> openat(int dir_fd, const std::string& name, int flags, mode_t mode) override {
    if (step == Step::kOpen && (flags & O_WRONLY)) return base::fail(base::Error("open: permission denied"));
    return base::FileSystemWrapper::openat(dir_fd, name, flags, mode);
  }
  base::Result<size_t> write(int fd, const void* data, size_t n) override {
    if (step == Step::kWrite) return base::fail(base::Error("write: no space left on device"));
    // Half of the bytes really reach the file and the call succeeds with the smaller count, so the
    // gate can notice only by comparing that count with the length it asked for.
    if (step == Step::kShortWrite) return base::FileSystemWrapper::write(fd, data, n / 2);
    return base::FileSystemWrapper::write(fd, data, n);
  }
  Step step = Step::kNone;
};

// Owns copies of what the log callback receives, since the initializer list's values don't outlive
// the call.
struct LoggedLine {
  std::string event;
  std::vector<std::string> kv;
};

TEST(Log, ARefusedAppendIsLoggedAndCountedAndNeverFailsTheCaller) {
  const struct {
    const char* name;
    RefusedWrites::Step step;
    const char* err;
  } cases[] = {
      {"open refused", RefusedWrites::Step::kOpen, "open: permission denied"},
      {"write refused", RefusedWrites::Step::kWrite, "write: no space left on device"},
      {"short write", RefusedWrites::Step::kShortWrite, "outbound: short write to the outbound log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dir dir;
    RefusedWrites fs;
    Gate gate{nullptr, dir.file("outbound.jsonl"), [] { return kNow; }, fs};
    std::vector<LoggedLine> logged;
    gate.SetLog([&](std::string_view event, std::initializer_list<servicelog::Value> kv) {
      LoggedLine line{std::string(event), {}};
      for (const auto& v : kv) line.kv.push_back(v.render());
      logged.push_back(std::move(line));
    });
    // A good append first shows that the counter and the log stay quiet until the fault is
    // switched on.
    gate.Record(entry(1, kNow));
    EXPECT_EQ(gate.WriteFailures(), 0u);
    EXPECT_TRUE(logged.empty());

    fs.step = c.step;
    Entry refused = entry(2, kNow);
    refused.ConversationID = "wxid_refused";
    refused.Purpose = "voice_asr";
    gate.Record(refused);
    // A second refused entry shows that each loss is counted and logged by itself, not just the
    // first.
    gate.Record(entry(3, kNow));
    EXPECT_EQ(gate.WriteFailures(), 2u);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].event, "outbound_log_write_failed");
    // Five keys and their values in one flat list. The first nine items are compared exactly; the
    // tenth, the error text, only by its ending, as the gate may put context before it.
    ASSERT_EQ(logged[0].kv.size(), 10u);
    EXPECT_EQ(std::vector<std::string>(logged[0].kv.begin(), logged[0].kv.end() - 1),
              (std::vector<std::string>{"purpose", "voice_asr", "conversation", "wxid_refused", "seq", "2", "result",
                                        "accepted", "err"}));
    EXPECT_TRUE(logged[0].kv.back().ends_with(c.err)) << logged[0].kv.back();
    // The level is derived from the event's name, so renaming the event could lower its level.
    EXPECT_EQ(servicelog::classifyLogLevel(logged[0].event), servicelog::Level::kError);

    fs.step = RefusedWrites::Step::kNone;  // the disk recovers: appends go on, the count stays
    gate.Record(entry(4, kNow));
    EXPECT_EQ(gate.WriteFailures(), 2u);
    EXPECT_EQ(logged.size(), 2u);
  }
}

}  // namespace
}  // namespace quornell::outbound
