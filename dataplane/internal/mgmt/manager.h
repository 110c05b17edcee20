// The settings app's handle on one data root of quornell-sync.
//
// A Manager is two values set by NewManager: the absolute, cleaned data root and the absolute path of the
// quornell-sync executable (empty when none was found). It holds nothing else: every operation reads the
// file system, the control socket or a child process afresh, so any number of threads may use one
// Manager at once. A new data root means a new Manager.
//
// Command operations run quornell-sync through the Runner (runner.h) and return its CommandResult even
// when they fail; without an executable each fails with "找不到 quornell-sync；…". Control goes through
// SendControl (control.h).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "dataplane/internal/embedding/e5/manifest.h"
#include "dataplane/internal/mgmt/control.h"
#include "dataplane/internal/mgmt/login_env.h"
#include "dataplane/internal/mgmt/login_run.h"
#include "dataplane/internal/mgmt/records.h"
#include "dataplane/internal/mgmt/runner.h"
#include "shared/base/context.h"
#include "shared/base/error.h"

namespace quornell::mgmt {

inline constexpr std::string_view kStoreFile = "stores/wechat/state/application.sqlite";
inline constexpr std::string_view kCatalogFile = "state/catalog.sqlite";
inline constexpr std::string_view kKeysFile = "secrets/wechat/keys.json";
inline constexpr std::string_view kControlSocket = "control.sock";
inline constexpr std::string_view kServiceLog = "logs/sync.log";
inline constexpr std::string_view kModelDir = "Models/multilingual-e5-small";
inline constexpr size_t kLogTail = 131072;

// Lists the process table ("ps -axo pid=,ppid=,command=" output); tests hand in fixture texts.
using ProcessLister = std::function<base::Result<std::string>(const base::Context&)>;
ProcessLister SystemProcessLister();

struct Manager {
  std::string Root;        // absolute and clean
  std::string SyncBinary;  // absolute; empty when not found
  // Finds the embedding model folder (by default beside this program); tests name another executable.
  e5::ModelLocator Locator{};

  // The runner of this root, or the "找不到 …" error when there is no executable.
  base::Result<Runner> runner() const;

  // ---- Overview and files ----
  mgmt::Overview Overview(const base::Context& ctx) const;
  base::Result<std::string> Logs() const;
  std::vector<RootCandidate> DiscoverRoots() const;
  // The same over another Application Support folder.
  std::vector<RootCandidate> DiscoverRootsIn(const std::string& support_dir) const;
  // The packaged model folder beside SyncBinary, or "".
  std::string bundledModelDirectory() const;

  // ---- Commands ----
  // Each returns the run's command text and output together with its status (runner.h).
  CommandRun Service(const base::Context& ctx, std::string_view action) const;
  // One entry, also when the run failed (none when it could not start).
  CommandRuns InitializeData(const base::Context& ctx) const;
  CommandRun Source(const base::Context& ctx, std::string_view action, std::string_view source) const;
  CommandRun InstallOCR(const base::Context& ctx) const;
  CommandRun InstallModel(const base::Context& ctx, const std::string& source) const;
  // `on_progress` (may be empty) gets every progress line, on the thread that copies the output.
  CommandRun InstallModelProgress(const base::Context& ctx, const std::string& source,
                                  const std::function<void(const ModelProgress&)>& on_progress) const;

  // ---- Control ----
  base::Result<ControlResponse> Control(const base::Context& ctx, const ControlRequest& request) const;

  // ---- WeChat login (login_env.h, login_python.h, login_run.h) ----
  std::vector<EnvItem> LoginEnvironment(const base::Context& ctx) const;
  base::Result<std::string> PrepareLoginPython(const base::Context& ctx) const;
  base::Status WechatLogin(const base::Context& ctx, const std::string& python, const LoginLineCallback& on_line) const;

  // ---- MCP servers over this root ----
  base::Result<std::vector<McpHolder>> McpHolders(const base::Context& ctx,
                                                  const ProcessLister& list = SystemProcessLister()) const;
};

// The Manager of `root` (empty: the default data root), with SyncBinary found from `hint`.
base::Result<Manager> NewManager(const std::string& root, const std::string& hint);

}  // namespace quornell::mgmt
