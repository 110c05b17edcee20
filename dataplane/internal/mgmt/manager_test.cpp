#include "dataplane/internal/mgmt/manager.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "dataplane/internal/attachment/ocr/manifest.h"
#include "dataplane/internal/contracts/canonical.h"
#include "dataplane/internal/mgmt/fake_cli_fixture.h"
#include "dataplane/internal/state/sqlite/config.h"
#include "shared/base/files.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::mgmt {
namespace {

using testing::FakeCli;
using testing::FakeSyncServer;
using Runs = std::vector<std::vector<std::string>>;

// Creates the parent folders first, so callers can name deep paths in an empty root. The mode is
// set with chmod after the write, so the umask has no say in it. A failed ASSERT leaves this
// helper but not the calling test, which goes on to its next line.
void WriteFile(const std::string& path, std::string_view text, mode_t mode = 0644) {
  ASSERT_TRUE(base::make_dirs(base::dir_name(path)));
  ASSERT_TRUE(testsupport::replace_file(path, text)) << path;
  ::chmod(path.c_str(), mode);
}

void MakeDirs(const std::string& path) { ASSERT_TRUE(base::make_dirs(path)) << path; }

// Binding creates the socket file, and closing the descriptor does not remove it. What stays
// behind is a path of socket type with nobody listening, enough for checks that look at type and
// mode. The chmod comes after bind because the umask shapes the mode that bind gives the file.
void MakeSocketFile(const std::string& path, mode_t mode) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  ::close(fd);
  ::chmod(path.c_str(), mode);
}

// A set-up data root: store, catalogue and keys.
void SetUpRoot(const std::string& root) {
  // The store and catalogue may be empty here because Overview and DiscoverRootsIn look at the
  // type of these paths and never open them.
  WriteFile(root + "/" + std::string(kStoreFile), "");
  WriteFile(root + "/" + std::string(kCatalogFile), "");
  WriteFile(root + "/" + std::string(kKeysFile), "{}");
}

// A locator whose program lies in `dir` (so its fallback model folder is <dir>/Models/…).
e5::ModelLocator LocatorIn(const std::string& dir) { return e5::ModelLocator(dir + "/quornell-settings"); }

// With no root folder, Overview returns before the OCR and control steps, so "service" and "ocr"
// show their default values and no error. SyncBinary is empty too, which makes both binary flags
// false.
TEST(OverviewTest, MissingRootAskesNothing) {
  testsupport::TempDir dir("ov-");
  Manager m{.Root = dir.file("absent"), .Locator = LocatorIn(dir.path())};
  auto o = m.Overview(base::Context::background());
  EXPECT_EQ(o.ToJson().dump(),
            R"({"root":")" + m.Root + R"(","platform":"darwin","rootExists":false,"dataInitialized":false,)"
            R"("catalogRegistered":false,"initializedSources":[],"wechatKeysPresent":false,"syncBinaryFound":false,)"
            R"("mcpBinaryFound":false,"service":{"running":false},"sources":[],"model":{"available":false},)"
            R"("ocr":{"installed":false,"ready":false}})");
  EXPECT_FALSE(o.AutoStartOnLaunch());
}

// A root without a control socket counts as a stopped service: the error stays empty and
// AutoStartOnLaunch may say yes. Any other control failure must show up as an error and block the
// automatic start.
TEST(OverviewTest, StoppedServiceIsNoErrorAndABadSocketIs) {
  testsupport::TempDir root("ov-root-");
  FakeCli cli;
  WriteFile(cli.dir() + "/quornell-mcp", "");
  SetUpRoot(root.path());
  Manager m{.Root = root.path(), .SyncBinary = cli.binary(), .Locator = LocatorIn(root.path())};
  auto o = m.Overview(base::Context::background());
  EXPECT_TRUE(o.rootExists && o.dataInitialized && o.catalogRegistered && o.wechatKeysPresent);
  EXPECT_EQ(o.initializedSources, std::vector<std::string>{"wechat"});
  EXPECT_TRUE(o.syncBinaryFound && o.mcpBinaryFound);
  EXPECT_FALSE(o.service.running);
  EXPECT_EQ(o.service.error, "");
  EXPECT_TRUE(o.AutoStartOnLaunch());

  // Mode 0644 instead of 0600 is what makes the endpoint unacceptable. The root is otherwise
  // unchanged, so the flip of AutoStartOnLaunch comes from service.error alone.
  MakeSocketFile(root.file("control.sock"), 0644);
  o = m.Overview(base::Context::background());
  EXPECT_EQ(o.service.error, "control endpoint is not a 0600 unix socket: " + root.file("control.sock"));
  EXPECT_FALSE(o.AutoStartOnLaunch());

  // Links and folders are no files.
  ::unlink(root.file(std::string(kKeysFile)).c_str());
  // The link's target is a regular file, so a check that followed links would still report the
  // keys as present. The folder put at the store path below tests the other half of the rule.
  ASSERT_EQ(::symlink(root.file(std::string(kCatalogFile)).c_str(), root.file(std::string(kKeysFile)).c_str()), 0);
  ::unlink(root.file(std::string(kStoreFile)).c_str());
  MakeDirs(root.file(std::string(kStoreFile)));
  o = m.Overview(base::Context::background());
  EXPECT_FALSE(o.wechatKeysPresent || o.dataInitialized);
  EXPECT_TRUE(o.initializedSources.empty());
}

// The first reply is a refusal: the service is running, yet carries an error and no sources. The
// second names wechat before mail and comes out sorted by id, without the extra members "accepted"
// and "bounds" and with absent status fields filled in. The third has one top-level status and no
// sources, which becomes a single wechat view without a storeId.
TEST(OverviewTest, RunningServiceAndItsSources) {
  struct Case {
    std::string reply;
    std::string want_service;
    std::string want_sources;
  } cases[] = {
      {R"({"ok":false,"error":"store locked"})", R"({"running":true,"error":"store locked"})", "[]"},
      {R"({"ok":true,"sources":{"wechat":{"storeId":"S2","accepted":true,"status":{"revision":2},"bounds":[1]},)"
       R"("mail":{"storeId":"S1","error":"no key","status":{"revision":1},"readiness":{"storeId":"S1"}}}})",
       R"({"running":true})",
       R"([{"sourceId":"mail","storeId":"S1","error":"no key","status":{"revision":1,"stage":"","rootPaths":[],"candidates":[],"counts":[]},)"
       R"("readiness":{"storeId":"S1","messageHead":0,"ageMillis":0,"read":"","directory":"","fts":"","hybrid":"","reasonCodes":[]}},)"
       R"({"sourceId":"wechat","storeId":"S2","status":{"revision":2,"stage":"","rootPaths":[],"candidates":[],"counts":[]}}])"},
      {R"({"ok":true,"status":{"revision":5,"stage":"idle"}})", R"({"running":true})",
       R"([{"sourceId":"wechat","status":{"revision":5,"stage":"idle","rootPaths":[],"candidates":[],"counts":[]}}])"},
  };
  for (const auto& c : cases) {
    // The case's reply is spliced in as raw JSON, so it must be a complete value. A fresh server
    // per case gives each its own root and socket.
    FakeSyncServer fake(R"({"control":{"status":{"reply":)" + c.reply + "}}}");
    Manager m{.Root = fake.root(), .Locator = LocatorIn(fake.root())};
    auto j = m.Overview(base::Context::background()).ToJson();
    EXPECT_EQ(j["service"].dump(), c.want_service) << c.reply;
    EXPECT_EQ(j["sources"].dump(), c.want_sources) << c.reply;
    EXPECT_FALSE(j.contains("daemon"));
  }
  FakeSyncServer built(R"({"control":{"status":{"reply":{"ok":true,"build":{"version":"2.0","commit":"c","buildDate":"d"}}}}})");
  Manager m{.Root = built.root(), .Locator = LocatorIn(built.root())};
  EXPECT_EQ(m.Overview(base::Context::background()).ToJson()["daemon"].dump(),
            R"({"version":"2.0","commit":"c","buildDate":"d"})");
  // One Overview sends exactly one request. A second status call added there would fail this
  // check.
  EXPECT_EQ(built.Requests(), std::vector<std::string>{R"({"command":"status"})"});
}

// The locator's own fallback folder lies under "nowhere", which is never created, so a model path
// can come from the root alone. Once both folders exist, path names the copy in the root while
// bundled is still true: bundled tells whether a packaged folder exists, not which one is in use.
TEST(OverviewTest, ModelLocalOrBundled) {
  testsupport::TempDir root("ov-model-");
  FakeCli cli;
  Manager m{.Root = root.path(), .SyncBinary = cli.binary(), .Locator = LocatorIn(root.file("nowhere"))};
  auto o = m.Overview(base::Context::background());
  EXPECT_EQ(o.ToJson()["model"].dump(), R"({"available":false})");

  MakeDirs(cli.dir() + "/Models/multilingual-e5-small");
  MakeDirs(root.file("Models/multilingual-e5-small"));
  o = m.Overview(base::Context::background());
  EXPECT_EQ(o.ToJson()["model"].dump(),
            R"({"available":true,"path":")" + root.file("Models/multilingual-e5-small") + R"(","bundled":true})");
  EXPECT_EQ(m.bundledModelDirectory(), cli.dir() + "/Models/multilingual-e5-small");
}

// SetUp writes the helper but no manifest, so a test starts with a runtime folder that does not
// count as installed. Install then writes the manifest held in m_, and Ocr takes a fresh Overview
// and returns just its "ocr" part.
class OcrOverviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    active_ = root_.file("runtimes/ocr/active");
    WriteFile(active_ + "/bin/helper", "#!/bin/sh\n", 0755);
    // helperSha256 is taken over the same text that SetUp wrote to bin/helper. If one of the two
    // strings changes without the other, verification fails and the ready state is never reached.
    m_ = {.schemaVersion = "ocr-backend-manifest", .protocolVersion = "ocr-helper-v2", .backendId = "paddle",
          .engineVersion = "3", .os = "darwin", .arch = "arm64", .helperRelativePath = "bin/helper",
          .helperSha256 = contracts::HashBytes("#!/bin/sh\n"), .preprocessVersion = "p", .postprocessVersion = "q",
          .languages = {"zh-Hans"}, .artifacts = {}, .definitionHash = ""};
  }
  void Install() {
    // The definition hash has to be in m_ before the manifest is serialised, or the file would
    // carry the empty one from SetUp.
    m_.definitionHash = m_.ExpectedDefinitionHash().value();
    WriteFile(active_ + "/manifest.json", contracts::CanonicalJSON(ocr::ToJson(m_)).value());
  }
  std::string Ocr() {
    Manager m{.Root = root_.path(), .Locator = LocatorIn(root_.path())};
    return m.Overview(base::Context::background()).ToJson()["ocr"].dump();
  }

  testsupport::TempDir root_{"ov-ocr-"};
  std::string active_;
  ocr::Manifest m_;
};

// Walks one root through four states in order: no manifest, a verified runtime, a helper whose
// bytes no longer match the manifest, and a manifest that cannot be decoded. Both failures still
// count as installed, since something is there to repair.
TEST_F(OcrOverviewTest, States) {
  EXPECT_EQ(Ocr(), R"({"installed":false,"ready":false})");
  Install();
  EXPECT_EQ(Ocr(), R"({"installed":true,"ready":true,"backend":"paddle"})");
  // A manifest that decodes but does not verify still names its backend.
  WriteFile(active_ + "/bin/helper", "#!/bin/sh\necho changed\n", 0755);
  EXPECT_EQ(Ocr(), R"({"installed":true,"ready":false,"backend":"paddle","error":"OCR helper: artifact hash mismatch"})");
  WriteFile(active_ + "/manifest.json", "{not json");
  auto broken = base::parse_strict(Ocr()).value();
  EXPECT_TRUE(broken["installed"].get<bool>());
  EXPECT_FALSE(broken.contains("backend"));
  // Searching backwards from position 0 can match at the start only, so this is a prefix test. The
  // rest of the message is the parser's own wording and is left open.
  EXPECT_EQ(broken["error"].get<std::string>().rfind("decode OCR runtime manifest: ", 0), 0u) << broken.dump();
}

// The root's name contains spaces, so the commands also show that paths survive quoting. The model
// folder lies beside the locator's program and not beside the fake CLI, so seeding has a source
// while bundledModelDirectory finds nothing.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeDirs(program_.file("Models/multilingual-e5-small")); }
  std::string Model() const { return program_.file("Models/multilingual-e5-small"); }

  testsupport::TempDir root_{"cmd root "};
  testsupport::TempDir program_{"cmd-app-"};
  FakeCli cli_;
  Manager m_{.Root = root_.path(), .SyncBinary = cli_.binary(), .Locator = LocatorIn(program_.path())};
};

// Stop runs alone, while start and restart are preceded by a model-install as long as the root has
// no model. The fake records the install without creating the folder, which is why restart seeds
// again. After the folder is made by hand, the last start runs without seeding: three service
// calls after the stop, but two installs.
TEST_F(CommandsTest, ModelIsSeededBeforeStartAndRestartOnly) {
  const auto& r = root_.path();
  ASSERT_TRUE(m_.Service(base::Context::background(), "stop").status);
  ASSERT_TRUE(m_.Service(base::Context::background(), "start").status);
  auto restart = m_.Service(base::Context::background(), "restart");
  ASSERT_TRUE(restart.status);
  // The returned text and output belong to the restart itself; the model-install that ran before
  // it leaves no trace in the result. The quotes are there because the root's path contains
  // spaces.
  EXPECT_EQ(restart.command, "quornell-sync restart --root '" + r + "'");
  EXPECT_EQ(restart.output, "restart ok\n");
  MakeDirs(root_.file("Models/multilingual-e5-small"));
  ASSERT_TRUE(m_.Service(base::Context::background(), "start").status);
  EXPECT_EQ(cli_.Runs(), (Runs{{"stop", "--root", r},
                               {"model-install", "--source", Model(), "--root", r},
                               {"start", "--root", r},
                               {"model-install", "--source", Model(), "--root", r},
                               {"restart", "--root", r},
                               {"start", "--root", r}}));
}

// The install exits with 1, yet Service reports success and the last recorded run is the start. A
// missing model must not keep the service down.
TEST_F(CommandsTest, FailedSeedingDoesNotStopTheStart) {
  cli_.SetCommands(R"({"model-install":{"stderr":"disk full","exit":1}})");
  EXPECT_TRUE(m_.Service(base::Context::background(), "start").status);
  EXPECT_EQ(cli_.Runs().back()[0], "start");
}

// Bad actions, unknown sources and relative model paths are turned down before a process is
// started, which the empty run list proves.
TEST_F(CommandsTest, RefusedArguments) {
  auto text = [](const CommandRun& run) { return run.status ? "(ok)" : run.status.error().message(); };
  auto bg = base::Context::background();
  EXPECT_EQ(text(m_.Service(bg, "reload")), "unsupported service action \"reload\"");
  EXPECT_EQ(text(m_.Source(bg, "init", "wechat")), "unsupported source action \"init\"");
  EXPECT_EQ(text(m_.Source(bg, "enable", "mail")), "unsupported source \"mail\"");
  EXPECT_EQ(text(m_.InstallModel(bg, "relative/model")), "model source must be an absolute path");
  EXPECT_TRUE(cli_.Runs().empty());

  // These calls use valid arguments, so the absent executable is the one thing left to fail.
  // InitializeData is checked apart because it returns CommandRuns, whose status sits beside a
  // list of results.
  Manager none{.Root = root_.path()};
  const std::string missing = "找不到 quornell-sync；请把管理程序放在与它相同的目录，或设置 QUORNELL_SYNC";
  for (const auto& run : {none.Service(bg, "start"), none.Source(bg, "enable", "wechat"), none.InstallOCR(bg),
                          none.InstallModel(bg, "")}) {
    EXPECT_EQ(text(run), missing);
  }
  EXPECT_EQ(none.InitializeData(bg).status.error().message(), missing);
}

// Pins the exact argument lists, with --root last. An empty model source leaves out --source when
// no packaged folder exists.
TEST_F(CommandsTest, CommandLines) {
  auto bg = base::Context::background();
  const auto& r = root_.path();
  EXPECT_TRUE(m_.Source(bg, "enable", "wechat").status);
  EXPECT_TRUE(m_.Source(bg, "disable", "wechat").status);
  EXPECT_TRUE(m_.InstallOCR(bg).status);
  EXPECT_TRUE(m_.InstallModel(bg, "/src/model").status);
  EXPECT_TRUE(m_.InstallModel(bg, "").status);  // the packaged model: none beside this fake
  EXPECT_EQ(cli_.Runs(), (Runs{{"source-enable", "wechat", "--root", r},
                               {"source-disable", "wechat", "--root", r},
                               {"ocr-install", "--root", r},
                               {"model-install", "--source", "/src/model", "--root", r},
                               {"model-install", "--root", r}}));
  // The same call with an empty source now finds a packaged folder beside the executable and
  // passes it on, because the lookup is made afresh on each call.
  MakeDirs(cli_.dir() + "/Models/multilingual-e5-small");
  EXPECT_TRUE(m_.InstallModel(bg, "").status);
  EXPECT_EQ(cli_.Runs().back(),
            (std::vector<std::string>{"model-install", "--source", cli_.dir() + "/Models/multilingual-e5-small", "--root", r}));
}

// A failed run keeps its standard output in results, while standard error moves into the status
// message, with a code in brackets in front and the equivalent command behind.
TEST_F(CommandsTest, InitFailureKeepsItsResult) {
  cli_.SetCommands(R"({"init":{"stdout":"step 1\n","stderr":"schema lock unavailable","exit":1}})");
  auto runs = m_.InitializeData(base::Context::background());
  ASSERT_EQ(runs.results.size(), 1u);
  EXPECT_EQ(runs.results[0].output, "step 1\n");
  ASSERT_FALSE(runs.status);
  EXPECT_EQ(runs.status.error().message(),
            "[schema_lock_busy] schema lock unavailable\n（等价命令：" + runs.results[0].command + "）");
}

// "starting" is not a progress line and yields no callback. The first file gives no total, so
// totalMiB is 0.0; the second ends in a carriage return, as a redrawn terminal line does, and is
// still parsed.
TEST_F(CommandsTest, ModelProgressReachesTheCallback) {
  cli_.SetCommands(R"({"model-install":{"lines":["starting","[1/2] config.json 0.1 MiB","[2/2] model.safetensors 12.5 MiB / 448 MiB\r"]}})");
  std::vector<std::string> seen;
  auto run = m_.InstallModelProgress(base::Context::background(), "/src", [&](const ModelProgress& p) {
    seen.push_back(p.ToJson().dump());
  });
  ASSERT_TRUE(run.status) << run.status.error().message();
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"({"file":"config.json","fileNumber":1,"fileCount":2,"doneMiB":0.1,"totalMiB":0.0})",
                      R"({"file":"model.safetensors","fileNumber":2,"fileCount":2,"doneMiB":12.5,"totalMiB":448.0})"}));
}

TEST(LogsTest, TailOfTheServiceLog) {
  testsupport::TempDir root("logs-");
  Manager m{.Root = root.path()};
  EXPECT_EQ(m.Logs().value_or("(error)"), "");  // no log yet

  const std::string log = root.file("logs/sync.log");
  WriteFile(log, std::string(99, 'a') + "\n");
  EXPECT_EQ(m.Logs().value_or("(error)"), std::string(99, 'a') + "\n");

  // 200 KiB of 100-byte lines, the 128 KiB mark inside one of them: the tail starts at the next line.
  std::string big;
  for (int i = 0; big.size() < 200 * 1024; i++) {
    std::string line = "line " + std::to_string(i) + " ";
    big += line + std::string(99 - line.size(), '.') + "\n";
  }
  big.resize(200 * 1024);
  WriteFile(log, big);
  const size_t mark = big.size() - kLogTail;
  EXPECT_EQ(m.Logs().value_or("(error)"), big.substr(big.find('\n', mark) + 1));

  ::unlink(log.c_str());
  WriteFile(root.file("elsewhere.log"), "x\n");
  // The target is a readable regular file, so the error can come only from refusing the link
  // itself.
  ASSERT_EQ(::symlink(root.file("elsewhere.log").c_str(), log.c_str()), 0);
  EXPECT_EQ(m.Logs().error().message(), "service log is not a regular file");
}

// Of the six entries two qualify. "current" is the Manager's own root, "linked" would show newer a
// second time, "no-store" lacks the store file and "plain-file" is no folder. "older" stays in the
// list without its catalogue, with the flag false.
TEST(DiscoverRootsTest, OtherRootsNewestFirst) {
  testsupport::TempDir support("support-");
  auto root_at = [&](const std::string& name, int64_t mtime) {
    SetUpRoot(support.file(name));
    const std::string store = support.file(name) + "/" + std::string(kStoreFile);
    // The time is set on the store file and not on the folder, because modifiedAt is read from the
    // store.
    struct utimbuf t{mtime, mtime};
    ::utime(store.c_str(), &t);
  };
  root_at("current", 3000);
  root_at("older", 1000);
  root_at("newer", 2000);
  ::unlink(support.file("older/" + std::string(kCatalogFile)).c_str());
  MakeSocketFile(support.file("newer/control.sock"), 0600);
  ASSERT_EQ(::symlink(support.file("newer").c_str(), support.file("linked").c_str()), 0);
  MakeDirs(support.file("no-store/state"));
  WriteFile(support.file("plain-file"), "");

  Manager m{.Root = support.file("current")};
  auto roots = m.DiscoverRootsIn(support.path());
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0].ToJson().dump(),
            R"({"path":")" + support.file("newer") + R"(","name":"newer","catalogRegistered":true,)"
            R"("serviceEndpoint":true,"modifiedAt":")" + base::format_rfc3339(base::Time::from_unix(2000).local()) + "\"}");
  EXPECT_EQ(roots[1].name, "older");
  EXPECT_FALSE(roots[1].catalogRegistered || roots[1].serviceEndpoint);
  EXPECT_TRUE(Manager{.Root = "/x"}.DiscoverRootsIn(support.file("missing")).empty());
}

// Cleaning works on the path's text: neither /a nor the hinted executable has to exist for
// NewManager to succeed. A relative root is resolved against the working directory, so "rel/x/.."
// becomes <cwd>/rel.
TEST(NewManagerTest, RootIsAbsoluteAndClean) {
  auto m = NewManager("/a/./b//c/../d", "/nonexistent/quornell-sync");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Root, "/a/b/d");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(NewManager("rel/x/..", "")->Root, std::string(cwd) + "/rel");
  auto def = NewManager("", "");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->Root, sqlite::DefaultConfig().value());

  FakeCli cli;
  EXPECT_EQ(NewManager("/r", cli.binary())->SyncBinary, cli.binary());
}

}  // namespace
}  // namespace quornell::mgmt
