// Start-up, main loop and shutdown of the service. The building steps are in build.cpp.
#include "assistant/internal/service/service.h"

#include <chrono>
#include <utility>

#include "assistant/internal/service/history_keeper.h"
#include "assistant/internal/service/mcp_health.h"
#include "assistant/internal/service/owner.h"
#include "assistant/internal/service/service_impl.h"
#include "assistant/internal/servicelog/level.h"
#include "shared/base/files.h"

namespace quornell::service {

Service::~Service() {
  // A fatal exit skips the shutdown sequence; the tasks started so far still end with the root context.
  root_.cancel();
  // The engines' conversations and tasks end before the controller they call goes; the links end while
  // the controller still exists, and the controller (with its timers) goes while everything it reads
  // still exists.
  if (engine_) engine_->Close();
  if (group_) group_->Close();
  if (links_) links_->Close();
  core_.reset();
}

int Service::run() {
  if (auto status = parse_command_line()) return *status;
  if (auto status = open_log()) return *status;
  if (auto status = check_flag_paths()) return *status;
  if (auto status = build_foundation()) return *status;
  if (auto status = start_watchers()) return *status;
  if (auto status = build_drafting()) return *status;
  if (auto status = build_engine_and_planes()) return *status;
  start_background_tasks();
  logf_("started", {});
  run_main_loop();
  logf_("stopped", {});
  shut_down();
  return 0;
}

std::optional<int> Service::parse_command_line() {
  const Flags defaults = default_flags(p_.home);
  const ParseResult parsed = parse_flags(p_.args, defaults);
  if (std::holds_alternative<HelpRequested>(parsed)) {
    say(p_.out, usage_text(defaults));
    return 0;
  }
  if (const auto* bad = std::get_if<FlagError>(&parsed)) {
    say(p_.err, bad->message + "\n" + usage_text(defaults));
    return 2;
  }
  flags_ = std::get<ParsedFlags>(parsed).flags;
  return std::nullopt;
}

std::optional<int> Service::open_log() {
  auto file = base::open_private_log(flags_.log);
  if (!file) return fatal(file.error());
  release_ = servicelog::is_release_channel(p_.build_channel);
  // The logging settings of the configuration in force, read from the store cell on every line (empty
  // until the store is opened).
  servicelog::SettingsSource settings = [this]() -> std::optional<servicelog::Settings> {
    config::Store* store = store_cell_.load(std::memory_order_acquire);
    if (!store) return std::nullopt;
    auto logging = store->LogSettings();
    if (!logging) return std::nullopt;
    return servicelog::Settings{logging->enabled, logging->level};
  };
  log_ = std::make_unique<servicelog::ServiceLog>(std::move(*file), release_, std::move(settings), clock_);
  logf_ = log_->fn();
  return std::nullopt;
}

std::optional<int> Service::check_flag_paths() {
  if (const std::string text = check_paths(flags_); !text.empty()) {
    say(p_.err, text + "\n");
    return 2;
  }
  return std::nullopt;
}

std::optional<int> Service::start_watchers() {
  auto watch = SignalWatch::start(root_);
  if (!watch) return fatal(watch.error());
  signals_ = std::move(*watch);
  if (flags_.owner_stdin) {
    tasks_.spawn([this] { watch_owner(p_.stdin_fd, root_, logf_); });
  }
  return std::nullopt;
}

void Service::start_background_tasks() {
  // The names task, on a context of its own that shutdown cancels first and waits for: the engine's name
  // repair, which leaves the conversations it is still capturing a name for to the capture.
  if (history_opened_) start_names_task();
  tasks_.spawn([this] { keep_history(); });
  tasks_.spawn([this] { mcp_->RunHealth(root_); });
  tasks_.spawn([this] { watch_mcp_health(*mcp_, root_, logf_); });
  tasks_.spawn([this] { account_->Run(root_); });
  tasks_.spawn([this] { access_->Run(root_, clock_); });
  if (cache_) {
    tasks_.spawn([this] { prewarm_->Run(root_); });
    tasks_.spawn([this] {
      if (!base::sleep(clock_, root_, std::chrono::seconds(3))) return;
      prewarm_->WarmRecent(root_.with_timeout(clock_, std::chrono::seconds(5)), 10);
    });
    tasks_.spawn([this] { summary_->Run(root_); });
  }
}

void Service::run_main_loop() {
  // The engine's event loop; it returns, the engine closed, once root_ has ended.
  engine_->Run(root_);
}

void Service::start_names_task() {
  std::lock_guard l(names_mu_);
  start_names_locked();
}

void Service::start_names_locked() {
  if (names_closed_ || std::exchange(names_started_, true)) return;
  logf_("task_started", {"name", "names"});
  names_task_.spawn([this] { engine_->RunHistoryNames(names_ctx_); });
}

void Service::shut_down() {
  {
    std::lock_guard l(names_mu_);
    names_closed_ = true;  // a history opening late starts no names task from here on
  }
  names_ctx_.cancel();
  names_task_.join();
  closed("names");
  admin_.reset();  // the admin connections end before what they read closes
  group_->Close();
  closed("group");
  if (cache_) {
    (void)cache_->Close();
    closed("context_cache");
  }
  agent_->Close();
  closed("agent");
  signals_->release();
  closed("signals");
  close_history();
  mcp_->Close();
  closed("mcp");
  // Only now, as the process is about to exit, do the link connections end; the socket files stay and
  // the next start replaces them.
  links_->Close();
  tasks_.join();
}

// The history's records, its health, the admin requests on it and the name repair come back once it opens.
// A history that opens only after start-up also gets its restored drafts, the ledger hooks and the
// engine's active store then; auto-write waits for a restart. A history that fails while the service runs
// is taken again the same way, for the service's whole life.
void Service::keep_history() {
  HistoryKeeping k;
  k.log = logf_;
  k.path = history_folder_;
  k.tried = [this](const base::Status& st) { history_held_.store(!st && base::is(st.error(), history::ErrHeld)); };
  k.opened = [this] { history_reopened(); };
  keep_history_open(*history_, clock_, root_, k);
}

void Service::history_reopened() {
  std::lock_guard l(names_mu_);
  if (names_closed_) return;
  if (!history_attached_.load()) attach_history();
  start_names_locked();
  // The messages that waited for the history are swept again.
  engine_->HistoryOpened(active_store_.get());
}

// What start-up gives a service over an open history: the ledger's drafts shown again and the ledger hooks
// (restore_drafts), and the active store through which the engine keeps its replies for recovery.
void Service::attach_history() {
  restore_drafts();
  active_store_ = std::make_unique<HistoryActiveStore>(*history_);
  history_attached_.store(true);
}

// Before the history has been attached the service drafts without it (only the records wait); once it
// has, an outage leaves the replies without a stored copy, so direct drafting waits for the history.
std::optional<admin::StateIssue> Service::history_issue() const {
  if (!history_ || !history_->unavailable()) return std::nullopt;
  return admin::StateIssue{history_attached_.load() ? "drafts" : "history", history_folder_,
                           history_held_.load() ? "held" : "unopenable"};
}

// The ledger queue first: it carries out what is queued while the store still runs.
void Service::close_history() {
  if (ledger_queue_) ledger_queue_->Close();
  history_->Close();
  closed("history");
}

// A debug line per component closed, so that the shutdown order can be followed in the log.
void Service::closed(std::string_view component) { logf_("component_closed", {"name", component}); }

int Service::fatal(const base::Error& error) {
  say(p_.err, fatal_text(clock_.now(), error) + "\n");
  return 1;
}

void Service::say(std::FILE* to, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

int run_service(const Process& process) {
  Service service(process);
  return service.run();
}

std::string fatal_text(base::Time at, const base::Error& error) {
  // "2024-01-02T15:04:05..." -> "2024/01/02 15:04:05"
  std::string stamp = base::format_rfc3339_fixed(at, 0).substr(0, 19);
  stamp[4] = '/';
  stamp[7] = '/';
  stamp[10] = ' ';
  return stamp + " " + error.message();
}

}  // namespace quornell::service
