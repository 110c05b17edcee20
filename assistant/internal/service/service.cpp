// Start-up, main loop and shutdown of the service.
//
// The components are built in one fixed order on the main task and wired to each other with function
// values and small interfaces. Components that do not exist in this tree yet are marked "GAP(<component>,
// <folder>)" at the place where they are built, wired or closed; each such place is filled by that
// component's own change, in the order written here.

#include "assistant/internal/service/service.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "assistant/internal/service/flags.h"
#include "assistant/internal/service/logfile.h"
#include "assistant/internal/service/owner.h"
#include "assistant/internal/service/signals.h"
#include "assistant/internal/servicelog/level.h"
#include "assistant/internal/servicelog/service_log.h"
#include "shared/base/clock.h"
#include "shared/base/context.h"
#include "shared/base/task.h"

namespace quornell::service {
namespace {

class Service {
 public:
  explicit Service(const Process& process) : p_(process) {}

  int run();

 private:
  std::optional<int> parse_command_line();
  std::optional<int> open_log();
  std::optional<int> check_flag_paths();
  std::optional<int> build_foundation();
  std::optional<int> start_watchers();
  std::optional<int> build_drafting();
  std::optional<int> build_engine_and_planes();
  void start_background_tasks();
  void run_main_loop();
  void shut_down();

  int fatal(const base::Error& error);
  void say(std::FILE* to, std::string_view text);

  const Process& p_;
  base::Clock& clock_ = base::system_clock();
  Flags flags_;
  bool release_ = true;
  std::unique_ptr<servicelog::ServiceLog> log_;
  servicelog::LogFn logf_ = servicelog::discard_log();
  base::Context root_;
  std::unique_ptr<SignalWatch> signals_;
  base::TaskGroup tasks_;
};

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
  auto file = open_log_file(flags_.log);
  if (!file) return fatal(file.error());
  release_ = servicelog::is_release_channel(p_.build_channel);
  // GAP(configuration store, assistant/internal/config): the settings source reads the store cell (empty
  // until the store is opened below) and answers the `logging` settings of a usable Snapshot(). Until the
  // store exists there is no source, so the build's default level applies.
  servicelog::SettingsSource settings;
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

// From the configuration up to the listening input-method and screen sockets.
std::optional<int> Service::build_foundation() {
  // GAP(configuration store, assistant/internal/config): open the store on flags_.config and put it into
  // the store cell the log reads. A store that failed to load is still returned: log "config_unusable",
  // print "配置不可用，助手面不会生成草稿：" + " " + the error text on standard error, and go on.
  // GAP(configuration store, assistant/internal/config): RequireAccount() — from now on "assistant
  // allowed" means a usable configuration and an active cloud account.
  // GAP(data-service control client, assistant/internal/dataplanectl): socket control.sock in
  // flags_.dataplane_root, source id "wechat", access check = the store's AssistantAllowed.
  // GAP(data MCP client, assistant/internal/mcpclient): command flags_.dataplane_mcp, arguments "--root"
  // and flags_.dataplane_root exactly as given, access check = AssistantAllowed; closed at shutdown.
  // GAP(draft store, assistant/internal/drafts): wall clock, draft lifetime 365 days, SetUnlimited().
  // GAP(outbound gate, assistant/internal/outbound): over the store, flags_.outbound_log and the wall
  // clock; Prune() once.
  // GAP(history store, assistant/internal/history): open "generation-history" in flags_.state with the
  // wall clock for stored times, the system clock for elapsed times and logf_ as its diagnostic log. The
  // store object exists even when opening fails: then log "history_unavailable" and skip the history-only
  // steps below. Closed at shutdown either way.
  // GAP(draft ledger, assistant/internal/history; draft store): history only — list the ledger's active
  // rows as of now and PutRestored() each (kind "draft", conversation id and kind, text, source kind and
  // label, creation and expiry, request sequence, history, candidate and ledger ids); a failed listing
  // restores nothing. Then install the draft store's put and remove hooks (start-up wiring hooks).
  // GAP(start-up wiring hooks): create the empty engine cell (published once with an atomic store) and
  // install the draft store's retire hook, with or without history.
  // GAP(cloud account manager, assistant/internal/account): over the store, an HTTP client with a 15 s
  // whole-request time-out, logf_ and a UTC clock.
  // GAP(socket server, assistant/internal/server): build it with logf_.
  // GAP(title matcher, assistant/internal/convmatch): resolver = the data-service client; Checked and Seen
  // from the start-up wiring hooks.
  // GAP(foreground controller, assistant/internal/core): verify time-out 2 s, insert time-out 3 s, screen
  // debounce 350 ms, the title matcher, the draft store as draft source, logf_, the wall clock, the socket
  // server's SendIME and SendScreen, initial state "idle", initial screen permission "granted".
  // GAP(coverage gate and conversation input gate, assistant/internal/accept): the coverage gate over the
  // client's generation-coverage read and a store-id function, the input gate over the conversation-input
  // read and its own store-id function; SetCoverage() on the controller; install the gate's changed and
  // published-changed hooks.
  // GAP(foreground controller; start-up wiring hooks): SetOnInsertion() and SetOnNoDraft().
  // GAP(foreground controller): SetDisplayConfig() — with a usable configuration the page size of
  // draftDisplay when 1 to 9 (else 5) and its maximum age in days when set and 0 to 365 (else 7); else 5, 7.
  // GAP(draft store; foreground controller): the controller's OnDraftChanged becomes the change hook
  // (replaced once the group-chat engine exists).
  // GAP(socket server, assistant/internal/server): give it the controller and SetAssistantAccess(the
  // store's AssistantAllowed), then Listen(flags_.run); a failure is fatal: return fatal(error).
  return std::nullopt;
}

std::optional<int> Service::start_watchers() {
  root_ = base::Context::background().child();
  auto watch = SignalWatch::start(root_);
  if (!watch) return fatal(watch.error());
  signals_ = std::move(*watch);
  if (flags_.owner_stdin) {
    tasks_.spawn([this] { watch_owner(p_.stdin_fd, root_, logf_); });
  }
  return std::nullopt;
}

// The agent manager, the drafting chain and the context workers.
std::optional<int> Service::build_drafting() {
  // GAP(agent manager, assistant/internal/agentrun): newManager under root_ with the store; state folder =
  // the absolute folder of flags_.config, Node and entry paths from flags_.agent_node / flags_.agent_dsh,
  // MCP path flags_.dataplane_mcp, data root = the absolute flags_.dataplane_root, time-out and tool-call
  // limit 0 (the manager's defaults). Closed at shutdown.
  // GAP(context assembler, assistant/internal/contextpack): the MCP client as tool caller, the wall clock,
  // an empty memory cache and the input gate.
  // GAP(model client, assistant/internal/generate): HTTP client with a 25 s whole-request time-out, the
  // system clock.
  // GAP(remote MCP client, assistant/internal/extmcp): an HTTP client that refuses every redirect.
  // GAP(draft module, assistant/internal/draftgen): the coverage gate, the assembler, the model client,
  // the agent manager, the outbound gate, the three audio adapters (service adapters, each over the
  // data-service client and the store), the store as voice settings, the remote MCP client, logf_, the
  // wall clock, assemble retry 150 ms.
  // GAP(start-up wiring hooks): the history root function over the absolute data root.
  // GAP(context cache, assistant/internal/contextpack): open "context-cache.sqlite" in flags_.state with
  // the wall clock; on failure log "context_cache_unavailable" and go on without a cache; on success close
  // it at shutdown and give the assembler the cache and the history root function as its cache scope.
  // GAP(prewarm worker, assistant/internal/contextpack): assembler, store, a wake queue of one, logf_;
  // with a cache the assembler's prewarm-miss callback is the worker's Schedule.
  // GAP(summary worker, assistant/internal/contextpack): the cache (possibly none), the assembler, the
  // store, the outbound gate, the summary adapter over the model client, the wall clock, a wake queue of
  // one, the history root function as scope, logf_.
  // GAP(auto-write coordinator, assistant/internal/core; write-ledger and live-write adapters): history
  // only — the coordinator over the controller with the write-ledger adapter over the history store,
  // SetAutoWrite(coordinator, history root function), and the live-write opener over both.
  // GAP(context assembler, assistant/internal/contextpack): voice settings from the store, the
  // data-service client as image reader, audio fallback on, the voice scope function.
  return std::nullopt;
}

// The trigger engine, the access gate, the group-chat engine and the admin server.
std::optional<int> Service::build_engine_and_planes() {
  // GAP(trigger engine, assistant/internal/trigger): the coverage gate; the data-service client as event
  // source; the draft module; the assembler as pending lookup, forgetter and recovery validator; the draft
  // store; the store; the history store as history sink and active store; the history root function; the
  // client's conversation-name read; the controller's ActiveForegroundConversation; the live-write opener
  // when there is one; the prewarm worker's CancelInFlight and Schedule; the summary worker's
  // NoteActivity; the cache-reset hook; "cursor.json" in flags_.state; logf_; the wall clock; backfill
  // start-up delay 30 s; the controller's OnDraftChanged. HasActiveGeneration becomes both workers'
  // foreground-busy test.
  // GAP(configuration store; trigger engine): SetCommitGate(the engine's publish lock); a refusal is fatal:
  // return fatal(base::Error("configuration commit gate unavailable")).
  // GAP(trigger engine): InitProgress("message-progress.json" in flags_.state, progress root = lower-case
  // hex SHA-256 of the absolute data root with links resolved, empty when that fails); on failure log
  // "progress_unavailable" and go on. Give the controller GenerationStatus, GenerationOutcome and
  // GenerationFailure; publish the engine in the engine cell.
  // GAP(access gate; configuration store, socket server, foreground controller, prewarm worker, MCP
  // client, trigger engine, agent manager): record the current AssistantAllowed and subscribe the access
  // gate to the store ("configuration changed" true on every commit).
  // GAP(group-chat engine, assistant/internal/groupchat): New(store, draft store, the group runner and tail
  // adapters, remote MCP client, model client, outbound gate, history store, group history scope function,
  // the client's conversation-name read, "group-watermarks.json" and "group-drafts.json" in flags_.state,
  // the wall clock, logf_); HandleEvent becomes the engine's group-event callback; the draft store's change
  // hook becomes the combined hook (controller first, then PersistDrafts); Start(root_); the controller's
  // manual-request hook.
  // GAP(admin server, assistant/internal/admin): the store, outbound gate, history store, account
  // manager, remote MCP client, RequireAccount true, logf_, ManagedAgent = both agent flags given, the
  // group and plan run and test hooks, the controller's LastObservedTitle, the status builder and the
  // readiness source; Listen(flags_.run); a failure is fatal: return fatal(error).
  return std::nullopt;
}

void Service::start_background_tasks() {
  // GAP(trigger engine): the names task — RunHistoryNames under a child of root_ that shutdown cancels
  // first and waits for.
  // GAP(data MCP client): RunHealth(root_).
  // GAP(cloud account manager): Run(root_).
  // GAP(access gate): every 3 s with "configuration changed" false until root_ ends.
  // GAP(prewarm and summary workers): with a cache only, each worker's Run(root_), and the warm-up task:
  // wait 3 s (or until root_ ends), then WarmRecent(10) under a 5 s limit.
}

void Service::run_main_loop() {
  // GAP(trigger engine): the engine's Run(root_) is the main loop; it returns once root_ has ended. Until
  // the engine exists the main task only waits for that end.
  while (!root_.wait_for(std::chrono::hours(1))) {
  }
}

void Service::shut_down() {
  // GAP(trigger engine): cancel the names task's context and wait for the task.
  // GAP(group-chat engine): Close().
  // GAP(context cache): Close() when it was opened.
  // GAP(agent manager): Close().
  signals_->release();
  // GAP(history store): Close().
  // GAP(data MCP client): Close().
  // The socket and admin listeners stay open and their files stay; the next start replaces them.
  tasks_.join();
}

int Service::fatal(const base::Error& error) {
  say(p_.err, fatal_text(clock_.now(), error) + "\n");
  return 1;
}

void Service::say(std::FILE* to, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

}  // namespace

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
