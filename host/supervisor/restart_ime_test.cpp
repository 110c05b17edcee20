// The background restart against the real input method program: the running input method is found,
// stopped by its TERM, opened again from its bundle and counted as back once it answers "ime.runtime.get"
// from the new process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "host/imeinstall/install.h"
#include "host/imeprocs/imeprocs.h"
#include "host/imeprocs/unprivileged_run.h"
#include "host/platform/open_bundle.h"
#include "host/setupchecks/checks.h"
#include "host/supervisor/restart_ime.h"
#include "host/supervisor/supervisor.h"
#include "shared/base/files.h"
#include "shared/testsupport/source_dir.h"
#include "shared/testsupport/temp_dir.h"
#include "shared/testsupport/wait_until.h"

namespace quornell::supervisor {
namespace {

using base::Json;
using namespace std::chrono_literals;

constexpr auto kStartLimit = 120s;  // a sanitizer build of the input method on a loaded machine

std::optional<std::string> inputMethodProgram() {
  const char* dir = std::getenv("QUORNELL_BINARY_DIR");
  if (!dir) return std::nullopt;
  std::string path = std::string(dir) + "/bin/quornell-input-method";
  return ::access(path.c_str(), X_OK) == 0 ? std::optional(path) : std::nullopt;
}

// The input method's bundle at `bundle`, its executable a copy of the built program.
void makeBundle(const std::string& bundle, const std::string& program) {
  std::filesystem::create_directories(bundle + "/Contents/MacOS");
  std::ofstream(bundle + "/Contents/Info.plist")
      << "<plist><dict><key>CFBundleIdentifier</key><string>" << imeinstall::kBundleID
      << "</string><key>CFBundleExecutable</key><string>Quornell</string></dict></plist>";
  std::filesystem::copy_file(program, bundle + "/" + imeinstall::kExecutable);
  ::chmod((bundle + "/" + imeinstall::kExecutable).c_str(), 0755);
}

std::optional<base::Json> runtimeOf(const std::string& runDir, std::optional<pid_t> pid) {
  auto answer = setupchecks::capabilityQuery(runDir, {.socket = "ime-settings.sock",
                                                      .capability = "ime.runtime",
                                                      .message = "ime.runtime.get",
                                                      .field = "runtime",
                                                      .expectedPeerPID = pid});
  return answer ? std::optional(answer->body) : std::nullopt;
}

// Sets variables for the life of the object and puts the old values back.
class EnvOverride {
 public:
  void set(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvOverride() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

void script(const std::string& path, const std::string& body) {
  ASSERT_TRUE(base::make_dirs(base::dir_name(path)));
  ASSERT_TRUE(base::atomic_write(path, "#!/bin/sh\n" + body, {.mode = 0755}));
}

void restartsTheRealInputMethod(const std::string& program, const std::string& rime) {
  testsupport::TempDir home("qimrestart-");
  ASSERT_TRUE(home.ok());
  const folders::Folders f = folders::Folders::under(home.path());
  const folders::Bundled b = folders::Bundled::of_bundle(home.path() + "/Q.app");
  const imeinstall::Locations at = imeinstall::Locations::of(f, b);
  makeBundle(at.dest, program);
  script(b.assistant, "exec cat > /dev/null\n");
  script(b.screen, "exec cat > /dev/null\n");
  script(b.sync, "exec cat > /dev/null\n");
  std::ofstream(home.file("scene.json")) << R"({"frontmost": "", "apps": [], "screens": [], "windows": []})";
  // What the opened input method inherits: this home, its Rime data, no host to launch.
  EnvOverride env;
  env.set("HOME", home.path());
  env.set("QUORNELL_SCENE", home.file("scene.json"));
  env.set("QUORNELL_RIME_SHARED_DIR", rime);
  env.set("QUORNELL_APPLICATIONS_DIR", home.file("no-applications"));
  auto processes = imeprocs::system({at.dest, at.legacy}, imeinstall::kBundleID);
  struct Cleanup {
    imeprocs::Environment& env;
    ~Cleanup() { (void)imeprocs::stop(env); }
  } cleanup{processes};

  // The input method as the user has it running.
  int first = 0;
  ASSERT_EQ(hostplatform::openBundle(at.dest, {}, &first), std::nullopt);
  ASSERT_TRUE(testsupport::wait_until([&] { return runtimeOf(f.runDir, first).has_value(); }, kStartLimit));
  auto before = processes.snapshot();
  ASSERT_TRUE(before);
  ASSERT_EQ(before->size(), 1u);
  EXPECT_EQ((*before)[0].pid, first);

  // `responds` answers for the process that serves the socket, and only for it.
  auto handle = prepareInputMethodRestart(at, f.runDir);
  ASSERT_FALSE(handle.failure);
  ASSERT_TRUE(handle.value);
  EXPECT_EQ((*handle.value)->original(), *before);

  // The supervisor's restart: the input method is stopped with the children and waited for.
  std::mutex mu;
  std::vector<std::string> lines;
  base::FakeClock clock;
  Options o;
  o.folders = f;
  o.bundled = b;
  o.noUi = true;
  o.clock = &clock;
  o.log = [&](std::string_view line) {
    std::lock_guard guard(mu);
    lines.emplace_back(line);
  };
  o.assistantState = [](pid_t) {
    return exchange::AssistantState{.status = Json{{"accountLoggedIn", false}, {"imeOnline", true}}, .config = std::nullopt};
  };
  o.hooks.inputMethodOutdated = [] { return false; };
  auto sup = std::make_unique<Supervisor>(std::move(o));
  sup->passNow();
  ASSERT_EQ(sup->requestRestart(), std::nullopt);
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        sup->passNow();
        return sup->latest().restart.state != "restarting";
      },
      kStartLimit));
  EXPECT_EQ(sup->latest().restart.state, "succeeded");
  EXPECT_EQ(sup->latest().restart.error, std::nullopt);
  {
    std::lock_guard guard(mu);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "restart_end result=succeeded"), lines.end());
  }
  sup.reset();

  auto after = processes.snapshot();
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);
  const pid_t second = (*after)[0].pid;
  EXPECT_NE(second, first);
  auto runtime = runtimeOf(f.runDir, second);
  ASSERT_TRUE(runtime);
  EXPECT_TRUE((*runtime)["maintenanceBusy"].is_boolean());
  EXPECT_FALSE(runtimeOf(f.runDir, first).has_value());  // another process id is no answer
}

TEST(InputMethodRestartEndToEnd, RealInputMethodIsStoppedReopenedAndAnswersAgain) {
  auto program = inputMethodProgram();
  ASSERT_TRUE(program) << "quornell-input-method is not built in QUORNELL_BINARY_DIR/bin";
  auto rime = testsupport::source_path("input-method/testdata/rime");
  ASSERT_TRUE(rime) << rime.error().message();
  imeprocs::runUnprivileged([&] { restartsTheRealInputMethod(*program, *rime); });
}

}  // namespace
}  // namespace quornell::supervisor
