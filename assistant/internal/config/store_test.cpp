// The configuration store: loading with file checks, commits, recovery tokens, the commit gate and the
// unknown-result state.
#include "assistant/internal/config/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "assistant/internal/config/codec.h"
#include "assistant/internal/config/test_util.h"

namespace quornell::config {
namespace {

using testing::Mode;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Drives the store against real files in a temporary folder and compares what callers see with
// what the disk holds. The fixture supplies the path and a settable clock, and tests commit small
// edits through Update, then read back through Get, Snapshot or a fresh LoadConfig. Opening a
// second store on the same path plays the part of a restart. Failures come in through
// StoreOptions: a folder flush that refuses gives the unknown-result state, and file system
// wrappers kill the process around the rename or refuse a file flush. Children killed by a wrapper
// are forked, so the parent can inspect what they left.
const std::string kScope(64, 'a');

// Accepts a negative value and still returns ok, so a refusal of such a value in a test must come
// from the store's own check after the callback.
base::Status SetQuiet(Config& c, int64_t ms) {
  c.generation.quiet_millis = ms;
  return base::ok();
}

// The path lies two folders below the temporary one and neither exists at first, so a first save
// has to create both. `dir` must stay declared before `path`, whose initialiser uses it.
struct StoreTest : ::testing::Test {
  TempDir dir;
  std::string path = dir.file("app/quornell/config.json");
  base::FakeClock clock{base::Time::from_unix(1000)};

  Store::Opened Open(StoreOptions options = {}) {
    // Replaces whatever clock the caller set. The store keeps a pointer to the fixture's clock, so
    // moving it later changes what an already open store sees.
    options.clock = &clock;
    return Store::Open(path, std::move(options));
  }

  // Options whose folder flush fails ("flush refused") while `fails` is set.
  static StoreOptions FlushFailsWhile(const std::atomic<bool>& fails) {
    StoreOptions options;
    // The flag is captured by reference and read at each flush, so a test can switch the failure
    // on and off while the store is open. The flag must therefore outlive the store.
    options.sync_dir = [&fails](const std::string& d) {
      if (fails) return base::Status(base::fail("flush refused"));
      return base::sync_dir(base::default_fs(), d);
    };
    return options;
  }
};

TEST_F(StoreTest, MissingFileGivesTheBuiltInRecordAndWritesNothing) {
  auto opened = Open();
  ASSERT_TRUE(opened.status);
  Store& s = *opened.store;
  EXPECT_TRUE(s.Usable());
  EXPECT_EQ(s.Get(), BuiltinConfig());
  // No account is needed here because RequireAccount was never called; being usable is enough.
  EXPECT_TRUE(s.AssistantAllowed());
  EXPECT_EQ(s.Snapshot().revision, 1u);
  // Looks for the topmost folder, not just the file, so this also shows that opening creates no
  // parent folders.
  EXPECT_FALSE(std::filesystem::exists(dir.file("app")));
}

TEST_F(StoreTest, FirstUpdateWritesAPrivateFileInAPrivateFolder) {
  auto opened = Open();
  CommitResult r = opened.store->Update([](Config& c) { return SetQuiet(c, 250); });
  ASSERT_TRUE(r.status) << r.status.error().message();
  // A new store starts at revision 1, so its first successful commit returns 2.
  EXPECT_EQ(r.revision, 2u);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(dir.file("app/quornell")), 0700u);
  EXPECT_EQ(Mode(dir.file("app")), 0700u);
  std::string text = ReadFile(path);
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_NE(text.find("\"quietMillis\": 250"), std::string::npos);

  auto reopened = Open();
  ASSERT_TRUE(reopened.status);
  EXPECT_EQ(reopened.store->Get(), opened.store->Get());
  // Saving what was loaded gives the same bytes.
  ASSERT_TRUE(reopened.store->Update([](Config&) { return base::ok(); }).status);
  // Compares decoded records, recovery token included: after a commit the live record and the one
  // read back from disk must agree.
  Config a = reopened.store->Get(), b = *LoadConfig(base::default_fs(), path, false);
  EXPECT_EQ(a, b);
}

TEST_F(StoreTest, UntrustedOrBrokenFilesMakeTheStoreUnusable) {
  std::filesystem::create_directories(dir.file("app/quornell"));
  const std::string real = dir.file("real.json");
  struct Case {
    std::function<void()> prepare;
    std::string error;
  } cases[] = {
      {[&] { WriteFile(path, "{}", 0644); }, "config permission must be 0600"},
      {[&] { WriteFile(path, "{}", 0400); }, "config permission must be 0600"},
      {[&] {
         // The target is itself a regular file with mode 0600, so only the link in front of it can
         // cause the refusal.
         WriteFile(real, "{}");
         std::filesystem::create_symlink(real, path);
       },
       "config is not a regular file"},
      {[&] { std::filesystem::create_directory(path); }, "config is not a regular file"},
      {[&] {
         // The second name raises the file's link count to 2 while its content and mode stay
         // acceptable, which isolates the identity check.
         WriteFile(path, "{}");
         std::filesystem::create_hard_link(path, dir.file("second-link.json"));
       },
       "config identity or permissions invalid"},
      {[&] { WriteFile(path, R"({"generation":{"speed":1}})"); },
       R"(parse config: unknown field "generation.speed")"},
      {[&] { WriteFile(path, "{}\n{}\n"); }, "config trailing data"},
      {[&] { WriteFile(path, R"({"agent":{"timeoutSeconds":5}})"); }, "agent.timeoutSeconds out of range"},
  };
  for (Case& c : cases) {
    // One case leaves a folder at the path and others a file or link, so remove_all is used. It
    // removes a link without following it, which is why the link's target is removed separately
    // below. Names that don't exist are no error.
    std::filesystem::remove_all(path);
    std::filesystem::remove(real);
    std::filesystem::remove(dir.file("second-link.json"));
    c.prepare();
    auto opened = Open();
    ASSERT_FALSE(opened.status) << c.error;
    EXPECT_EQ(opened.status.error().message(), c.error);
    Store& s = *opened.store;
    EXPECT_FALSE(s.Usable());
    EXPECT_FALSE(s.AssistantAllowed());
    // After a failed load the store holds the empty record, not the built-in one that a missing
    // file gives.
    EXPECT_EQ(s.Get(), Config{});
    EXPECT_FALSE(s.LogSettings().has_value());
    // The lock is worked out for an unusable store too: the empty record has no active account, so
    // requiring one sets assistant_locked.
    s.RequireAccount();
    EXPECT_TRUE(s.Get().assistant_locked);
    CommitResult r = s.Update([](Config&) { return base::ok(); });
    EXPECT_TRUE(base::is(r.status.error(), kErrUnusable));
    EXPECT_EQ(r.status.error().message(), "config unusable");
    // A failed load leaves no pending record, so Reconcile can't bring this store back and answers
    // "config unusable" rather than "result unknown".
    EXPECT_TRUE(base::is(s.Reconcile().error(), kErrUnusable));
  }
}

TEST_F(StoreTest, FileOfAnotherOwnerIsRefused) {
  // Only a privileged process may give a file away, so the test is skipped for ordinary users.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to hand a file to another user";
  std::filesystem::create_directories(dir.file("app/quornell"));
  WriteFile(path, "{}");
  // The mode remains 0600 and the text is acceptable, so the owner is the only thing left to
  // refuse.
  ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
  EXPECT_EQ(Open().status.error().message(), "config owner must be current user");
}

TEST_F(StoreTest, RevisionsAndCompareAndSet) {
  auto opened = Open();
  Store& s = *opened.store;
  // The current revision is 1, so expecting 7 must fail. The missing file checked below shows that
  // the conflict stops the commit before anything is saved.
  CommitResult stale = s.UpdateCAS(7, [](Config& c) { return SetQuiet(c, 1); });
  EXPECT_TRUE(base::is(stale.status.error(), kErrRevisionConflict));
  EXPECT_EQ(stale.status.error().message(), "config revision conflict");
  EXPECT_EQ(stale.revision, 1u);
  EXPECT_FALSE(std::filesystem::exists(path));

  CommitResult fresh = s.UpdateCAS(1, [](Config& c) { return SetQuiet(c, 2); });
  ASSERT_TRUE(fresh.status);
  EXPECT_EQ(fresh.revision, 2u);

  CommitResult refused = s.Update([](Config&) { return base::fail("no thanks"); });
  EXPECT_EQ(refused.status.error().message(), "no thanks");
  EXPECT_EQ(refused.revision, 2u);
  // The callback succeeds with -5 and the range check that follows rejects the changed copy. The
  // live value stays 2 and the revision stays 2, because the callback never touches the live
  // record.
  CommitResult invalid = s.Update([](Config& c) { return SetQuiet(c, -5); });
  EXPECT_EQ(invalid.status.error().message(), "generation.quietMillis out of range");
  EXPECT_EQ(s.Get().generation.quiet_millis, 2);
  EXPECT_EQ(s.Snapshot().revision, 2u);
}

TEST_F(StoreTest, SubscribersRunAfterTheLocksAndMayCommitAgain) {
  auto opened = Open();
  Store& s = *opened.store;
  int calls = 0;
  s.Subscribe([&] {
    ++calls;
    EXPECT_TRUE(s.Usable());  // would deadlock under the write lock
    // Committing only on the first call ends the recursion; without this condition each
    // notification would start another commit.
    if (calls == 1) {
      EXPECT_TRUE(s.Update([](Config& c) { return SetQuiet(c, 9); }).status);
    }
  });
  ASSERT_TRUE(s.Update([](Config& c) { return SetQuiet(c, 3); }).status);
  // The outer commit gives revision 2 and the first call; that call commits 9, giving revision 3
  // and the second call, which commits nothing.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(s.Get().generation.quiet_millis, 9);
  EXPECT_EQ(s.Snapshot().revision, 3u);
  (void)s.Update([](Config&) { return base::fail("x"); });
  EXPECT_EQ(calls, 2);  // none after a failure
}

TEST_F(StoreTest, CommitGate) {
  auto opened = Open();
  Store& s = *opened.store;
  std::mutex gate;
  ASSERT_TRUE(s.SetCommitGate(&gate));
  bool held_during_change = false;
  ASSERT_TRUE(s.Update([&](Config&) {
                 held_during_change = !gate.try_lock();
                 if (!held_during_change) gate.unlock();
                 return base::ok();
               }).status);
  EXPECT_TRUE(held_during_change);
  EXPECT_TRUE(gate.try_lock());  // released afterwards
  gate.unlock();
  // The commit above has closed the installation window, so even the gate already in use is
  // refused.
  EXPECT_EQ(s.SetCommitGate(&gate).error().message(), "commit gate must be installed before use");

  // Even a commit attempt on an unusable store closes the window.
  std::filesystem::remove(path);
  // A folder in place of the file makes the load fail. The earlier commit left a file there, which
  // has to go before the folder can be created.
  std::filesystem::create_directory(path);
  auto broken = Open();
  (void)broken.store->Update([](Config&) { return base::ok(); });
  EXPECT_FALSE(broken.store->SetCommitGate(&gate));
}

TEST_F(StoreTest, AccountRequirementLocksTheRuntimeView) {
  auto opened = Open();
  Store& s = *opened.store;
  ASSERT_TRUE(s.Update([](Config& c) {
                 // A provider is set so that its absence from the locked view below proves it was
                 // taken out of the copy.
                 c.generation.provider_id = "p";
                 c.account = {};
                 c.account.user_id = "u";
                 c.account.access_token = "a";
                 c.account.refresh_token = "r";
                 c.account.status = "active";
                 // Lies 1000 seconds after the fixture's starting time, so the account is active
                 // until the test moves the clock.
                 c.account.refresh_expires_at = 2000;
                 return base::ok();
               }).status);
  s.RequireAccount();
  EXPECT_TRUE(s.AssistantAllowed());
  EXPECT_FALSE(s.Get().assistant_locked);
  // Set to exactly the expiry time: at 2000 the account already counts as inactive, so the limit
  // is exclusive. No commit is needed, since activity is judged at each read.
  clock.set(base::Time::from_unix(2000));
  EXPECT_FALSE(s.AssistantAllowed());
  Config view = s.Get();
  EXPECT_TRUE(view.assistant_locked);
  EXPECT_FALSE(view.outbound_enabled);
  EXPECT_EQ(view.generation.provider_id, "");
  EXPECT_EQ(view.Tier("anyone", kKindDirect), "off");
}

TEST_F(StoreTest, RecoveryTokens) {
  auto opened = Open();
  Store& s = *opened.store;
  // Wrong in both respects: three characters instead of 64, and upper case.
  EXPECT_EQ(s.SetRecoveryScope("ABC").error().message(), "invalid recovery scope hash");
  EXPECT_TRUE(base::is(s.RecoveryToken(kScope).error(), kErrRecoveryPending));  // no scope bound yet
  ASSERT_TRUE(
      s.Update([](Config& c) {
         // Tries to plant a token for the scope from inside a change. The store owns the recovery
         // data and drops this edit.
         c.active_recovery = RecoveryMetadata{1, std::map<std::string, std::string>{{kScope, kScope}}, ""};
         return base::ok();
       }).status);
  Config live = s.Get();
  ASSERT_TRUE(live.active_recovery);
  EXPECT_TRUE(live.active_recovery->by_scope->empty());  // the callback's change had no effect
  // With no scope bound, the token drawn by the commit is parked in pending_unbound_save until a
  // scope arrives.
  const std::string unbound = live.active_recovery->pending_unbound_save;
  EXPECT_EQ(unbound.size(), 64u);
  EXPECT_EQ(s.RecoveryToken(kScope).error().message(), "recovery scope binding pending");

  ASSERT_TRUE(s.SetRecoveryScope(kScope));
  // Binding saves the file but is a recovery-only change, so the revision remains at 2.
  EXPECT_EQ(s.Snapshot().revision, 2u);
  // Binding hands the parked token to the new scope instead of drawing another one.
  EXPECT_EQ(*s.RecoveryToken(kScope), unbound);
  // A well-formed scope is not enough; only the bound one gets an answer.
  EXPECT_TRUE(base::is(s.RecoveryToken(std::string(64, 'b')).error(), kErrRecoveryPending));
  EXPECT_EQ(LoadConfig(base::default_fs(), path, false)->active_recovery->by_scope->at(kScope), unbound);

  ASSERT_TRUE(s.Update([](Config& c) { return SetQuiet(c, 4); }).status);
  std::string next = *s.RecoveryToken(kScope);
  EXPECT_NE(next, unbound);
  // With a scope bound, the new token is filed under it directly and nothing is parked.
  EXPECT_EQ(s.Get().active_recovery->pending_unbound_save, "");
}

// A folder flush that fails after the rename leaves the result unknown until reconciliation.
TEST_F(StoreTest, UnknownResultAndReconcile) {
  std::atomic<bool> flush_fails{false};
  auto opened = Open(FlushFailsWhile(flush_fails));
  Store& s = *opened.store;
  ASSERT_TRUE(s.Update([](Config& c) { return SetQuiet(c, 1); }).status);
  int calls = 0;
  s.Subscribe([&] { ++calls; });

  flush_fails = true;
  CommitResult r = s.Update([](Config& c) { return SetQuiet(c, 77); });
  EXPECT_EQ(r.status.error().message(), "config save result unknown; reconciliation required");
  // The rename has already put 77 in the file, but the live record keeps 1 and the revision stays
  // 2 until the result is settled.
  EXPECT_EQ(r.revision, 2u);
  EXPECT_FALSE(s.Usable());
  EXPECT_FALSE(s.AssistantAllowed());
  EXPECT_EQ(s.Get().generation.quiet_millis, 1);  // the last live record
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(base::is(s.Update([](Config&) { return base::ok(); }).status.error(), kErrUnusable));
  EXPECT_TRUE(base::is(s.RecoveryToken(kScope).error(), kErrUnusable));

  // Matching content alone doesn't settle the save; Reconcile must also get the folder flush
  // through.
  EXPECT_TRUE(base::is(s.Reconcile().error(), kErrCommitUnknown));  // the flush still fails
  flush_fails = false;
  ASSERT_TRUE(s.Reconcile());
  EXPECT_TRUE(s.Usable());
  // Reconcile makes the pending record live and completes the commit: the revision goes from 2 to
  // 3 and the subscriber gets the call that was held back.
  EXPECT_EQ(s.Get().generation.quiet_millis, 77);
  EXPECT_EQ(s.Snapshot().revision, 3u);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(s.Reconcile());  // nothing pending
  EXPECT_EQ(calls, 1);
}

TEST_F(StoreTest, ReconcileRefusesAFileThatDiffersFromThePendingRecord) {
  std::atomic<bool> flush_fails{true};
  auto opened = Open(FlushFailsWhile(flush_fails));
  Store& s = *opened.store;
  EXPECT_TRUE(base::is(s.Update([](Config& c) { return SetQuiet(c, 5); }).status.error(), kErrCommitUnknown));
  // From here the flush works, so the refusals below come from the file's content or absence
  // alone.
  flush_fails = false;
  // This text would load without error, yet it isn't the pending record, so it must not be
  // accepted.
  WriteFile(path, "{}");
  EXPECT_TRUE(base::is(s.Reconcile().error(), kErrCommitUnknown));
  // Open treats a missing file as the built-in record, but Reconcile may not: the pending record
  // has to be on disk.
  std::filesystem::remove(path);
  EXPECT_TRUE(base::is(s.Reconcile().error(), kErrCommitUnknown));
  EXPECT_FALSE(s.Usable());
}

// Kills the process in the middle of a save: before the rename or right after it.
class DyingFs : public base::FileSystemWrapper {
 public:
  DyingFs(bool after_rename) : FileSystemWrapper(base::default_fs()), after_(after_rename) {}
  base::Status rename(const std::string& from, const std::string& to) override {
    // SIGKILL can't be caught, so no destructor or error path runs and the temporary file is left
    // as in a real crash.
    if (!after_) ::raise(SIGKILL);
    // The new file is in place when the process dies, but nothing after the rename, such as the
    // folder flush, gets to run.
    auto st = target().rename(from, to);
    ::raise(SIGKILL);
    return st;
  }

 private:
  bool after_;
};

// Records the renames of a save and can refuse the flush of the temporary file.
class WatchedFs : public base::FileSystemWrapper {
 public:
  WatchedFs() : FileSystemWrapper(base::default_fs()) {}
  base::Status rename(const std::string& from, const std::string& to) override {
    // Recorded before the call, so an attempt counts even if the rename then fails.
    renamed_from.push_back(from);
    return target().rename(from, to);
  }
  base::Status fsync(int fd) override {
    if (fail_fsync) return base::fail("fsync refused");
    return target().fsync(fd);
  }
  std::vector<std::string> renamed_from;
  bool fail_fsync = false;
};

// A save killed between creating its temporary file and the rename leaves that file behind, holding the
// secrets. The leftovers of the store's own naming go when the store opens (a restart) and before every
// later save; other names, and a leftover name that is no private file of ours, stay.
TEST_F(StoreTest, LeftoversOfKilledSavesAreRemovedAtOpenAndAtTheNextSave) {
  const std::string folder = base::dir_name(path);
  // Returns a set because directory iteration has no fixed order.
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
  };
  auto killed_save = [&] {  // another process, killed right before its rename
    pid_t child = ::fork();
    // The child holds a copy of the fixture. Dying by signal skips its destructors, which would
    // otherwise delete the folder the parent still uses.
    if (child == 0) {
      DyingFs fs(/*after_rename=*/false);
      StoreOptions options;
      options.fs = &fs;
      auto opened = Store::Open(path, std::move(options));
      (void)opened.store->Update([](Config& c) {
        c.generation.provider_id = "sk-secret";
        return base::ok();
      });
      ::_exit(0);  // not reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Confirms that the child died in the rename and didn't reach the plain exit, which would
    // leave no file to test with.
    ASSERT_TRUE(WIFSIGNALED(status));
  };
  {
    auto first = Open();
    ASSERT_TRUE(first.store->Update([](Config& c) { return SetQuiet(c, 1); }).status);
  }
  // The entries that must survive: the config itself, a name with an 11-digit number, one with a
  // letter in the number, one without the leading dot, and one that fits the pattern but is a
  // link.
  std::set<std::string> others = {"config.json", ".config-12345678901.tmp", ".config-x1.tmp", "config.json.tmp",
                                  ".config-99.tmp"};
  for (const char* name : {".config-12345678901.tmp", ".config-x1.tmp", "config.json.tmp"}) {
    WriteFile(base::join_path(folder, name), "{}\n", 0600);
  }
  ASSERT_EQ(::symlink("/dev/null", (folder + "/.config-99.tmp").c_str()), 0);  // no private file of ours

  killed_save();
  const std::set<std::string> left = names();
  // The five known entries plus exactly one leftover, so six in all.
  ASSERT_EQ(left.size(), others.size() + 1);
  auto opened = Open();  // the restart
  ASSERT_TRUE(opened.status);
  EXPECT_EQ(names(), others);

  // This time the store stays open, so the clean-up has to come from its next save and not from
  // Open.
  killed_save();
  ASSERT_EQ(names().size(), others.size() + 1);
  ASSERT_TRUE(opened.store->Update([](Config& c) { return SetQuiet(c, 5); }).status);
  EXPECT_EQ(names(), others);
  EXPECT_EQ(LoadConfig(base::default_fs(), path, false)->generation.quiet_millis, 5);
}

TEST_F(StoreTest, SavesThroughAHiddenTemporaryFileThatNeverStaysBehind) {
  WatchedFs fs;
  StoreOptions options;
  options.fs = &fs;
  auto opened = Open(options);
  Store& s = *opened.store;
  ASSERT_TRUE(s.Update([](Config& c) { return SetQuiet(c, 3); }).status);
  ASSERT_EQ(fs.renamed_from.size(), 1u);
  EXPECT_EQ(base::dir_name(fs.renamed_from[0]), base::dir_name(path));
  const std::string temp = base::base_name(fs.renamed_from[0]);
  EXPECT_TRUE(temp.starts_with(".config-") && temp.ends_with(".tmp")) << temp;
  // Cuts off ".config-" (8 characters) and ".tmp" (4), 12 in all: ".config-42.tmp" has 14
  // characters and leaves "42".
  const std::string number = temp.substr(8, temp.size() - 12);
  EXPECT_FALSE(number.empty());
  EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << temp;

  fs.fail_fsync = true;  // a failure before the rename: the old file stays, the temporary file goes
  CommitResult r = s.Update([](Config& c) { return SetQuiet(c, 4); });
  EXPECT_EQ(r.status.error().message(), "fsync refused");
  // Before the rename the old file is certainly still in place, so the failure has a known result
  // and the store stays usable, unlike after a failed folder flush.
  EXPECT_TRUE(s.Usable());
  EXPECT_EQ(fs.renamed_from.size(), 1u);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(base::dir_name(path))) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"config.json"});
  EXPECT_EQ(LoadConfig(base::default_fs(), path, false)->generation.quiet_millis, 3);
}

TEST_F(StoreTest, ACrashDuringASaveLeavesTheOldOrTheNewFile) {
  {
    auto opened = Open();
    ASSERT_TRUE(opened.store->Update([](Config& c) { return SetQuiet(c, 111); }).status);
  }
  const std::string old_text = ReadFile(path);
  // The order matters: the first pass must leave the old file with 111, and the second replaces it
  // with 222. Reversed, the pass killed before the rename would already find 222.
  for (bool after_rename : {false, true}) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      DyingFs fs(after_rename);
      StoreOptions options;
      options.fs = &fs;
      auto opened = Store::Open(path, std::move(options));
      (void)opened.store->Update([](Config& c) {
        // One mebibyte of text, so a save that wrote into the live file directly would be likely
        // to show up as a cut-off one.
        c.generation.provider_id = std::string(1 << 20, 'x');  // a large file
        return SetQuiet(c, 222);
      });
      ::_exit(0);  // not reached: the rename kills the process
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    auto loaded = LoadConfig(base::default_fs(), path, false);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->generation.quiet_millis, after_rename ? 222 : 111);
    if (!after_rename) {
      EXPECT_EQ(ReadFile(path), old_text);
    }
  }
}

TEST_F(StoreTest, GroupsAndPlansRoundTripByteForByte) {
  std::filesystem::create_directories(dir.file("app/quornell"));
  // Leaves out many fields, repeats a schedule id and pads a time with spaces, so loading has to
  // fill in and tidy the record before it is saved.
  WriteFile(path, R"json({"outboundEnabled":true,
      "groups":[{"conversationId":"g@chatroom","displayName":"Team","enabled":true,"mentionMe":true,
        "keywords":["urgent","/dead(line)?/"],"vipSenders":[{"senderId":"boss","senderName":"Boss"}],
        "schedule":{"range":"today","catchUpOnWake":false},
        "schedules":[],"crossScope":"allowlist","allowedConversations":["other"],"aggregateWaitSeconds":0}],
      "plans":[{"id":"weekly","displayName":"Family (5)","kind":"group","profile":{"tone":"warm"},
        "schedules":[{"mode":"interval","enabled":true},{"id":"x"},{"id":"x_4"},{"id":"x","times":["08:00"," 08:00 "]}]}],
      "conversations":[{"conversationId":"c","tier":"cloud","schedules":[{"times":["07:00"]}]}]})json");
  auto first = Open();
  ASSERT_TRUE(first.status) << first.status.error().message();
  ASSERT_TRUE(first.store->Update([](Config&) { return base::ok(); }).status);
  const std::string saved = ReadFile(path);

  // Loading the saved file and writing it again gives the same bytes.
  auto loaded = LoadConfig(base::default_fs(), path, false);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // Shows that tidying is stable: decoding the saved text and encoding it again changes nothing.
  EXPECT_EQ(EncodeConfig(*loaded), saved);
  EXPECT_EQ(*loaded, first.store->Get());

  // A second commit through a new store changes nothing but the recovery token.
  auto second = Open();
  ASSERT_TRUE(second.status) << second.status.error().message();
  ASSERT_TRUE(second.store->Update([](Config&) { return base::ok(); }).status);
  Config a = *DecodeConfig(saved), b = *DecodeConfig(ReadFile(path));
  EXPECT_NE(a.active_recovery, b.active_recovery);
  // Each commit draws a fresh token, so the recovery data must differ and is removed before the
  // rest is compared.
  a.active_recovery.reset();
  b.active_recovery.reset();
  EXPECT_EQ(EncodeConfig(a), EncodeConfig(b));
  const Config live = second.store->Get();
  // The group's `schedules` list is empty in the file, yet the loaded record has an entry there,
  // with a default name.
  EXPECT_EQ(live.groups[0].schedules[0].name, "定时总结");
  // The fourth schedule repeats the id "x", and "x_4" already belongs to the third, so it ends up
  // as "x_4_4". Two commits later the id is still the same.
  EXPECT_EQ(live.plans[0].schedules[3].id, "x_4_4");
}

TEST_F(StoreTest, LogSettingsFollowCommits) {
  auto opened = Open();
  Store& s = *opened.store;
  ASSERT_TRUE(s.LogSettings());
  EXPECT_TRUE(s.LogSettings()->ShouldLog("info", true));
  ASSERT_TRUE(s.Update([](Config& c) {
                 c.logging.enabled = false;
                 return base::ok();
               }).status);
  // Switching logging off silences even the error level, and the open store shows it at once
  // without a reload.
  EXPECT_FALSE(s.LogSettings()->ShouldLog("error", true));
}

}  // namespace
}  // namespace quornell::config

namespace quornell::config {
namespace {

TEST_F(StoreTest, ConcurrentCommitsAreSerialised) {
  auto opened = Open();
  Store& s = *opened.store;
  // Subscribers run after the locks are released, so calls from different threads may overlap and
  // the counter has to be atomic.
  std::atomic<int> notified{0};
  s.Subscribe([&] { notified.fetch_add(1); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        // The new value is computed from the copy handed to the callback, inside the commit.
        // Reading it with Get first would let two threads add to the same old value and lose a
        // step.
        EXPECT_TRUE(s.Update([](Config& c) { return SetQuiet(c, c.generation.quiet_millis + 1); }).status);
        EXPECT_LE(s.Get().generation.quiet_millis, 40);
      }
    });
  }
  // Subscribers run on the committing threads, so once these are joined no notification is still
  // outstanding.
  for (auto& th : threads) th.join();
  EXPECT_EQ(s.Get().generation.quiet_millis, 40);
  // Four threads with ten commits each make 40 steps on top of the starting revision 1.
  EXPECT_EQ(s.Snapshot().revision, 41u);
  EXPECT_EQ(notified.load(), 40);
}

}  // namespace
}  // namespace quornell::config
