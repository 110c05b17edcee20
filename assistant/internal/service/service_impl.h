// The service object behind run_service(): the components in the order start-up builds them, and the
// steps that build, run and close them. Private to this folder.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "assistant/internal/account/manager.h"
#include "assistant/internal/admin/readiness.h"
#include "assistant/internal/agentrun/agent_manager.h"
#include "assistant/internal/admin/server.h"
#include "assistant/internal/config/store.h"
#include "assistant/internal/contextpack/assembler.h"
#include "assistant/internal/contextpack/cache.h"
#include "assistant/internal/contextpack/certified.h"
#include "assistant/internal/convmatch/matcher.h"
#include "assistant/internal/core/controller.h"
#include "assistant/internal/core/core.h"
#include "assistant/internal/core/gate_coverage.h"
#include "assistant/internal/dataplanectl/client.h"
#include "assistant/internal/dataplanectl/coverage_gate.h"
#include "assistant/internal/dataplanectl/input_gate.h"
#include "assistant/internal/draftgen/adapters.h"
#include "assistant/internal/draftgen/module.h"
#include "assistant/internal/draftgen/voice_resolve.h"
#include "assistant/internal/drafts/store.h"
#include "assistant/internal/generate/client.h"
#include "assistant/internal/groupchat/engine.h"
#include "assistant/internal/history/store.h"
#include "assistant/internal/mcpclient/client.h"
#include "assistant/internal/outbound/gate.h"
#include "assistant/internal/server/server.h"
#include "assistant/internal/service/access.h"
#include "assistant/internal/service/adapters.h"
#include "assistant/internal/service/engine_cell.h"
#include "assistant/internal/service/extmcp_adapter.h"
#include "assistant/internal/service/live_write.h"
#include "assistant/internal/service/flags.h"
#include "assistant/internal/service/group_tail.h"
#include "assistant/internal/service/held.h"
#include "assistant/internal/service/history_adapters.h"
#include "assistant/internal/service/ledger.h"
#include "assistant/internal/service/mcp_caller.h"
#include "assistant/internal/service/scope.h"
#include "assistant/internal/service/service.h"
#include "assistant/internal/service/signals.h"
#include "assistant/internal/servicelog/service_log.h"
#include "assistant/internal/contextpack/workers.h"
#include "assistant/internal/trigger/assembler_lookup.h"
#include "assistant/internal/trigger/generation.h"
#include "assistant/internal/trigger/reply_engine.h"
#include "shared/base/clock.h"
#include "shared/base/context.h"
#include "shared/base/http.h"
#include "shared/base/task.h"

namespace quornell::service {

class Service {
 public:
  explicit Service(const Process& process) : p_(process) {}
  ~Service();

  int run();

 private:
  // Steps 1 to 4.
  std::optional<int> parse_command_line();
  std::optional<int> open_log();
  std::optional<int> check_flag_paths();
  // Steps 5 to 22.
  std::optional<int> build_foundation();
  void open_config();
  void build_data_clients();
  void build_drafts_and_history();
  void open_history();
  // Whenever the history cannot be used (at start-up or later): tries it again on a back-off until it
  // opens, until root_ ends.
  void keep_history();
  // After each opening by the keeper: the first one gives a service started without its history what
  // start-up gives one over an open history; the names task starts once.
  void history_reopened();
  void attach_history();
  std::optional<admin::StateIssue> history_issue() const;
  HoldWait state_wait(std::string_view what, const base::Error& held);
  void restore_drafts();
  void build_account();
  void build_links_and_gates();
  void build_controller();
  void wire_controller();
  std::optional<int> listen_links();
  // Step 23.
  std::optional<int> start_watchers();
  // Steps 24 to 29.
  std::optional<int> build_drafting();
  void build_agent_manager();
  void build_draft_module();
  void open_context_cache();
  // Steps 30 to 34.
  std::optional<int> build_engine_and_planes();
  std::optional<int> build_engine();
  void build_group_engine();
  std::optional<int> build_admin();
  void subscribe_access_gate();
  // Steps 35 to 37.
  void start_background_tasks();
  void start_names_task();
  void start_names_locked();  // names_mu_ held
  void run_main_loop();
  void shut_down();
  void close_history();
  void closed(std::string_view component);

  int fatal(const base::Error& error);
  void say(std::FILE* to, std::string_view text);

  const Process& p_;
  base::Clock& clock_ = p_.clock != nullptr ? *p_.clock : base::system_clock();
  Flags flags_;
  bool release_ = true;
  std::unique_ptr<servicelog::ServiceLog> log_;
  servicelog::LogFn logf_ = servicelog::discard_log();
  std::string data_root_abs_;
  ScopeFn history_root_;

  // Built in this order; closed in the shutdown order.
  std::atomic<config::Store*> store_cell_{nullptr};  // read by the log on every line
  // Built late but declared before the store: its publish lock is the store's commit gate, which must
  // outlive the store.
  std::unique_ptr<trigger::ReplyEngine> engine_;
  std::unique_ptr<config::Store> store_;
  std::unique_ptr<dataplanectl::Client> ctl_;
  std::unique_ptr<mcpclient::Client> mcp_;
  std::unique_ptr<McpToolCaller> mcp_caller_;
  std::unique_ptr<drafts::Store> drafts_;
  std::unique_ptr<outbound::Gate> outbound_;
  std::unique_ptr<history::Store> history_;  // never null once built; maybe unavailable
  bool history_opened_ = false;              // it opened at start-up: the steps marked "history" run
  // The restored drafts, the ledger hooks and the engine's active store are in place (at start-up, or at
  // the first opening after it): from then on an outage of the history pauses direct drafting.
  std::atomic<bool> history_attached_{false};
  std::string history_folder_;
  std::atomic<bool> history_held_{false};  // the last try failed on another process's hold
  std::unique_ptr<HistorySinkAdapter> history_sink_;
  std::unique_ptr<HistoryDraftLedger> draft_ledger_;
  std::unique_ptr<HistoryActiveStore> active_store_;  // the engine's active candidates; none without history
  std::unique_ptr<LedgerQueue> ledger_queue_;  // history only
  EngineCell cell_;
  std::unique_ptr<base::HttpClient> account_http_;
  std::unique_ptr<account::Manager> account_;  // its task ends with root_
  std::unique_ptr<server::Server> links_;
  convmatch::Matcher matcher_;
  std::unique_ptr<core::Core> core_;
  core::Controller* controller_ = nullptr;  // core_ as the links and hooks see it
  std::shared_ptr<dataplanectl::InputGate> input_gate_;
  std::unique_ptr<dataplanectl::CoverageGate> coverage_;
  std::unique_ptr<core::GateCoverage> gate_coverage_;
  std::unique_ptr<AudioReaderAdapter> audio_;
  std::unique_ptr<contextpack::Assembler> assembler_;
  std::unique_ptr<contextpack::CertifiedInput> certified_;  // borrows assembler_
  std::unique_ptr<generate::Client> model_;
  std::unique_ptr<ExtMCPClient> ext_mcp_;
  std::unique_ptr<agentrun::Manager> agent_;  // borrows store_
  std::unique_ptr<draftgen::ContextAssembler> draft_assembler_;
  std::unique_ptr<draftgen::ModelGenerator> draft_model_;
  std::unique_ptr<draftgen::VoiceResolver> draft_voice_;
  std::unique_ptr<draftgen::Module> drafter_;
  std::unique_ptr<trigger::ModuleDraftGen> draft_gen_;
  std::unique_ptr<SummaryGenAdapter> summary_gen_;
  std::unique_ptr<contextpack::CacheStore> cache_;
  std::unique_ptr<contextpack::PrewarmWorker> prewarm_;  // borrows assembler_ and store_
  std::unique_ptr<contextpack::SummaryWorker> summary_;  // borrows cache_, assembler_, store_, outbound_
  std::unique_ptr<HistoryWriteLedger> write_ledger_;  // history only
  std::unique_ptr<core::AutoWriteCoordinator> auto_write_;  // history only
  std::unique_ptr<LiveWriteOpenerAdapter> live_write_;     // history only
  std::unique_ptr<trigger::ClientEventSource> events_;
  std::unique_ptr<trigger::AssemblerLookup> lookup_;
  std::unique_ptr<GroupTailAdapter> group_tail_;
  std::unique_ptr<GroupRunnerAdapter> group_runner_;
  // Closed at shutdown; destroyed before what it borrows. The trigger engine's group-event forwarder
  // reads it through the cell, empty until it is built.
  std::unique_ptr<groupchat::Engine> group_;
  std::atomic<groupchat::Engine*> group_cell_{nullptr};
  std::unique_ptr<AccessGate> access_;
  // Last, so that it goes first: no admin request runs once the components above close.
  std::unique_ptr<admin::ReadinessSource> readiness_;
  std::unique_ptr<admin::Server> admin_;

  base::Context root_ = base::Context::background().child();
  std::unique_ptr<SignalWatch> signals_;
  base::Context names_ctx_ = root_.child();  // the names task's own context, cancelled first at shutdown
  base::TaskGroup names_task_;
  // Guards names_closed_, names_started_, the names task's start and what attach_history builds.
  std::mutex names_mu_;
  bool names_closed_ = false;  // shutdown has begun: no names task and no attaching from here on
  bool names_started_ = false;  // the names task runs once, whenever the history first opens
  base::TaskGroup tasks_;
};

}  // namespace quornell::service
