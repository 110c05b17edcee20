// Start-up steps 5 to 34: every component in its fixed order, wired with the hooks and adapters.
#include <chrono>

#include "assistant/internal/admin/probes.h"
#include "assistant/internal/admin/readiness.h"
#include "assistant/internal/generate/audio.h"
#include "assistant/internal/service/group_forward.h"
#include "assistant/internal/service/held.h"
#include "assistant/internal/service/hooks.h"
#include "assistant/internal/service/service_impl.h"
#include "assistant/internal/trigger/progress_file.h"
#include "shared/base/files.h"
#include "shared/base/process.h"

namespace quornell::service {

using namespace std::chrono_literals;

namespace {

constexpr auto kDraftLifetime = std::chrono::hours(24 * 365);

}  // namespace

// From the configuration up to the listening input-method and screen sockets.
std::optional<int> Service::build_foundation() {
  data_root_abs_ = absolute_path(flags_.dataplane_root);
  open_config();
  build_data_clients();
  build_drafts_and_history();
  build_links_and_gates();
  return listen_links();
}

// Steps 5 and 6.
void Service::open_config() {
  auto opened = config::Store::Open(flags_.config);
  store_ = std::move(opened.store);
  store_cell_.store(store_.get(), std::memory_order_release);
  if (!opened.status) {
    logf_("config_unusable", {});
    say(p_.err, "配置不可用，助手面不会生成草稿： " + opened.status.error().message() + "\n");
  }
  store_->RequireAccount();
}

// Steps 7 and 8.
void Service::build_data_clients() {
  config::Store* store = store_.get();
  auto allowed = [store] { return store->AssistantAllowed(); };
  ctl_ = std::make_unique<dataplanectl::Client>(base::join_path(flags_.dataplane_root, "control.sock"), "wechat",
                                                allowed, clock_);
  mcp_ = std::make_unique<mcpclient::Client>(flags_.dataplane_mcp, flags_.dataplane_root, allowed, clock_);
  mcp_caller_ = std::make_unique<McpToolCaller>(*mcp_);
}

// Steps 9 to 13.
void Service::build_drafts_and_history() {
  drafts_ = drafts::Store::New(kDraftLifetime, wall_now);
  drafts_->SetUnlimited(true);
  outbound_ = std::make_unique<outbound::Gate>(store_.get(), flags_.outbound_log, wall_now);
  outbound_->SetLog(logf_);
  outbound_->Prune();
  // The outbound log's folder gets its private mode now, as the log's first line would give it: once the
  // history holds the folders above its own, a mode changed there reads as a folder changed under it.
  (void)base::force_private_dir(base::dir_name(flags_.outbound_log));
  open_history();
  if (history_opened_) restore_drafts();
  // The retire hook exists with or without history; an unavailable store refuses its events.
  drafts_->OnRetire(retire_hook(history_sink_.get(), cell_, wall_now));
  build_account();
}

// Step 14: the cloud account manager. It reads the clock only as Unix seconds, so the system clock serves
// as its UTC clock.
void Service::build_account() {
  account_http_ = std::make_unique<base::HttpClient>(base::HttpOptions{.timeout = 15s});
  account::ManagerDeps deps;
  deps.cfg = store_.get();
  deps.http = account_http_.get();
  deps.logf = logf_;
  deps.clock = &clock_;
  account_ = std::make_unique<account::Manager>(std::move(deps));
}

// Step 11. The store object exists even when opening fails; then the service runs without the steps
// marked "history".
void Service::open_history() {
  history::Store::Options options;
  options.elapsed = &clock_;
  history_folder_ = absolute_path(base::join_path(flags_.state, "generation-history"));
  // A predecessor still stopping holds the folder for a moment: wait for it rather than run without.
  auto open = [&]() -> base::Status {
    auto opened = history::Store::open(history_folder_, options);
    history_ = std::move(opened.store);
    if (!opened.error.empty()) return base::fail(opened.error);
    return base::ok();
  };
  const base::Status st = open_when_released(clock_, root_, state_wait("history", history::ErrHeld), open);
  history_->SetDiagnosticLog(logf_);
  history_opened_ = st && !history_->unavailable();
  history_attached_.store(history_opened_);
  history_held_.store(!st && base::is(st.error(), history::ErrHeld));
  if (!history_opened_) logf_("history_unavailable", {});
  history_sink_ = std::make_unique<HistorySinkAdapter>(*history_, clock_);
}

// Waiting for a predecessor's hold on one part of the state, announced once as "state_held".
HoldWait Service::state_wait(std::string_view what, const base::Error& held) {
  HoldWait w;
  w.held = [&held](const base::Error& e) { return base::is(e, held); };
  w.waiting = [this, what] { logf_("state_held", {"what", what}); };
  return w;
}

// Step 12: the ledger's active drafts go back into the draft store before the put and remove hooks are
// installed, so that they are not recorded a second time. "drafts_restored" (a debug line) says how many.
void Service::restore_drafts() {
  draft_ledger_ = std::make_unique<HistoryDraftLedger>(*history_);
  Republished r = republish_ledger(*draft_ledger_, *drafts_, wall_now);
  ledger_queue_ = std::move(r.queue);
  logf_("drafts_restored", {"count", r.restored});
}

// Steps 15 to 21.
void Service::build_links_and_gates() {
  links_ = std::make_unique<server::Server>(logf_);
  const dataplanectl::Client* ctl = ctl_.get();
  matcher_.Ctl = [ctl](const base::Context& ctx, std::string_view title, int64_t limit) {
    return ctl->ResolveConversation(ctx, title, limit);
  };
  matcher_.Checked = checked_fn(*store_);
  matcher_.Seen = seen_fn(cell_);
  matcher_.clock = &clock_;
  build_controller();
  input_gate_ = std::make_shared<dataplanectl::InputGate>(
      [ctl](const base::Context& ctx, std::string_view store, std::string_view conv) {
        return ctl->ConversationInput(ctx, store, conv);
      },
      input_store_id(cell_));
  dataplanectl::CoverageGateHooks hooks;
  hooks.Input = input_gate_;
  hooks.Read = [ctl](const base::Context& ctx) { return ctl->GenerationCoverage(ctx); };
  hooks.StoreID = coverage_store_id(cell_);
  hooks.Changed = coverage_changed(cell_);
  hooks.PublishedChanged = published_changed(cell_, controller_);
  coverage_ = std::make_unique<dataplanectl::CoverageGate>(std::move(hooks), clock_);
  wire_controller();
}

// Step 17: the controller over the matcher, the draft store and the two links.
void Service::build_controller() {
  core::Options o;
  o.cfg = core::Config{};  // verify 2 s, insert 3 s, debounce 350 ms
  const convmatch::Matcher* matcher = &matcher_;
  o.matcher.Match = [matcher](std::string_view title) { return matcher->Match(title); };
  o.matcher.MatchCandidates = [matcher](std::string_view title) { return matcher->MatchCandidates(title); };
  drafts::Store* drafts = drafts_.get();
  o.drafts.List = [drafts](const std::string& c) { return drafts->List(c); };
  o.drafts.ConsumeByID = [drafts](const std::string& c, uint64_t id) { return drafts->ConsumeByID(c, id); };
  o.drafts.DismissByID = [drafts](const std::string& c, uint64_t id) { return drafts->DismissByID(c, id); };
  o.log = logf_;
  o.clock = &clock_;
  server::Server* links = links_.get();
  o.send_ime = [links](const proto::Msg& m) { links->SendIME(m); };
  o.send_screen = [links](const proto::Msg& m) { links->SendScreen(m); };
  core_ = std::make_unique<core::Core>(std::move(o));
  controller_ = core_.get();
}

// Steps 18 (the controller's share) to 21.
void Service::wire_controller() {
  gate_coverage_ = std::make_unique<core::GateCoverage>(*coverage_);
  core_->SetCoverage(gate_coverage_.get());
  core_->SetOnInsertion(insertion_hook(history_sink_.get(), wall_now));
  core_->SetOnNoDraft(no_draft_hook(cell_));
  // Without a group-chat engine "plan:" keys are refused; replaced once that engine exists.
  core_->SetOnManual(manual_hook(nullptr, cell_));
  push_display(*core_, *store_);
  // Replaced once the group-chat engine exists, which then also persists its drafts.
  core::Core* c = core_.get();
  drafts_->OnChange([c](const std::string& id) { c->OnDraftChanged(id); });
}

// Step 22.
std::optional<int> Service::listen_links() {
  if (controller_) links_->SetCore(controller_);
  links_->SetAssistantAccess(store_->AssistantAllowed());
  if (auto st = links_->Listen(flags_.run); !st) return fatal(st.error());
  // The accept and connection tasks belong to the process, not to the root context: clients stay
  // connected through the shutdown sequence, which ends them as its very last act.
  links_->Serve(base::Context::background());
  return std::nullopt;
}

// The agent manager, the drafting chain and the context workers: steps 24 to 29.
std::optional<int> Service::build_drafting() {
  build_agent_manager();
  contextpack::AssemblerOptions options;
  options.caller = mcp_caller_.get();
  options.clock = &clock_;
  options.input = input_gate_.get();
  assembler_ = std::make_unique<contextpack::Assembler>(std::move(options));
  certified_ = std::make_unique<contextpack::CertifiedInput>(*assembler_);
  assembler_->SetCertified(certified_->Hooks());
  model_ = std::make_unique<generate::Client>();
  ext_mcp_ = std::make_unique<ExtMCPClient>();  // no overall time-out, every redirect refused
  audio_ = std::make_unique<AudioReaderAdapter>(ctl_.get(), store_.get());
  build_draft_module();
  history_root_ = history_root_fn(data_root_abs_);
  open_context_cache();
  {
    contextpack::PrewarmWorkerDeps p;
    p.assembler = assembler_.get();
    p.config = store_.get();
    p.log = logf_;
    p.timer_clock = &clock_;
    p.foreground_busy = [this] { return engine_ && engine_->HasActiveGeneration(); };
    prewarm_ = contextpack::NewPrewarmWorker(std::move(p));
    contextpack::PrewarmWorker* worker = prewarm_.get();
    if (cache_) assembler_->SetPrewarmMiss([worker](std::string_view id) { worker->Schedule(id); });
  }
  summary_gen_ = std::make_unique<SummaryGenAdapter>(*model_);
  {
    contextpack::SummaryWorkerDeps s;
    s.cache = cache_.get();
    s.assembler = assembler_.get();
    s.config = store_.get();
    s.gate = outbound_.get();
    s.generator = summary_gen_.get();
    s.now = wall_now;
    s.scope = history_root_;
    s.log = logf_;
    s.foreground_busy = [this] { return engine_ && engine_->HasActiveGeneration(); };
    s.timer_clock = &clock_;
    summary_ = contextpack::NewSummaryWorker(std::move(s));
  }
  if (history_opened_) write_ledger_ = std::make_unique<HistoryWriteLedger>(*history_);
  if (history_opened_) {
    auto_write_ = std::make_unique<core::AutoWriteCoordinator>(*core_, write_ledger_.get(), logf_, &clock_);
    core_->SetAutoWrite(auto_write_.get(), history_root_);
    live_write_ = std::make_unique<LiveWriteOpenerAdapter>(*auto_write_, history_root_);
  }
  assembler_->SetConfig(store_.get());
  // Step 29: the certified path's media settings.
  contextpack::CertifiedSeams media;
  media.voice_scope = [root = history_root_](std::string_view source, std::string_view store) {
    return voice_scope(root, source, store);
  };
  media.audio_fallback = true;
  const dataplanectl::Client* ctl = ctl_.get();
  media.image_reader = [ctl](const base::Context& ctx, dataplanectl::ImageInputRequest request) {
    return ctl->ReadImageInput(ctx, std::move(request));
  };
  media.agent_reads = [a = assembler_.get()](const base::Context& ctx, contextpack::CertifiedSession& session,
                                             const contextpack::InputEvidence& evidence) {
    return a->validateAgentReads(ctx, session, evidence);
  };
  assembler_->SetVoiceScope([root = history_root_](std::string_view source, std::string_view store) {
    return voice_scope(root, source, store);
  });
  certified_->SetSeams(std::move(media));
  return std::nullopt;
}

// Step 24: the agent manager, under the root context; closed at shutdown.
void Service::build_agent_manager() {
  agentrun::Options o;
  o.state_dir = base::dir_name(absolute_path(flags_.config));
  o.node_path = flags_.agent_node;
  o.dsh_path = flags_.agent_dsh;
  o.mcp_path = flags_.dataplane_mcp;
  o.data_root = data_root_abs_;
  o.log = logf_;
  // The agent's processes that outlive their parent become ours, so that they are reaped.
  (void)base::become_child_subreaper();
  agent_ = agentrun::NewManager(root_, store_.get(), std::move(o));
}

// Step 25: the draft module, with the agent manager and the remote MCP client.
void Service::build_draft_module() {
  draft_assembler_ = std::make_unique<draftgen::ContextAssembler>(*assembler_, certified_.get());
  draft_model_ = std::make_unique<draftgen::ModelGenerator>(*model_);
  draftgen::ModuleDeps deps;
  deps.coverage = coverage_.get();
  deps.assembler = draft_assembler_.get();
  deps.model = draft_model_.get();
  deps.agent = agent_.get();
  deps.gate = outbound_.get();
  deps.audio_reader = audio_.get();
  deps.audio_transcriber = audio_.get();
  deps.voice_transcripts = audio_.get();
  deps.voice_config = store_.get();
  deps.ext_mcp = ext_mcp_.get();
  deps.log = logf_;
  deps.now = wall_now;
  deps.clock = &clock_;
  deps.assemble_retry = 150ms;
  // Voice resolution over the same readers; cloud speech-to-text makes its own client per transcription.
  draft_voice_ = std::make_unique<draftgen::VoiceResolver>(deps);
  deps.voice = draft_voice_.get();
  drafter_ = std::make_unique<draftgen::Module>(std::move(deps));
}

// Step 26: the context cache.
void Service::open_context_cache() {
  auto cache = contextpack::CacheStore::OpenCache(base::join_path(flags_.state, "context-cache.sqlite"), &clock_);
  if (!cache) {
    logf_("context_cache_unavailable", {});
    return;
  }
  cache_ = std::move(*cache);
  assembler_->SetCache(cache_.get(), history_root_);
}

// The trigger engine, the access gate, the group-chat engine and the admin server: steps 30 to 34.
std::optional<int> Service::build_engine_and_planes() {
  if (auto status = build_engine()) return status;
  // The controller reads the engine's generation state via the cell (nothing until it is published).
  core_->SetGenerationStatus(generation_status_fn(cell_));
  core_->SetGenerationOutcome(generation_outcome_fn(cell_));
  core_->SetGenerationFailure(generation_failure_fn(cell_));
  subscribe_access_gate();
  group_tail_ = std::make_unique<GroupTailAdapter>(mcp_caller_->fn(), wall_now);
  build_group_engine();
  return build_admin();
}

// Step 33: the group-chat engine. Its drafts are mirrored in the group drafts file after every change of
// the draft store, and a "plan:" manual request runs the plan on it.
void Service::build_group_engine() {
  group_runner_ = std::make_unique<GroupRunnerAdapter>(store_.get(), agent_.get());
  const dataplanectl::Client* ctl = ctl_.get();
  auto name = [ctl](const base::Context& ctx, std::string_view store, std::string_view conv) {
    return ctl->ConversationName(ctx, store, conv);
  };
  group_ = groupchat::New(store_.get(), drafts_.get(), group_runner_.get(), group_tail_.get(), ext_mcp_.get(),
                          model_.get(), outbound_.get(), history_.get(),
                          group_history_scope(history_root_, cell_), std::move(name),
                          base::join_path(flags_.state, "group-watermarks.json"),
                          base::join_path(flags_.state, "group-drafts.json"), wall_now, logf_, &clock_);
  groupchat::Engine* group = group_.get();
  group_cell_.store(group, std::memory_order_release);
  core::Core* c = core_.get();
  drafts_->OnChange([c, group](const std::string& id) {
    c->OnDraftChanged(id);
    group->PersistDrafts();
  });
  group->Start(root_);
  core_->SetOnManual(manual_hook(group, cell_));
}

// Step 34: the admin server over the store, the outbound log, the history (when it opened), the status
// builder and the readiness source; a failed Listen is fatal.
std::optional<int> Service::build_admin() {
  const bool managed = !flags_.agent_node.empty() && !flags_.agent_dsh.empty();
  readiness_ = std::make_unique<admin::ReadinessSource>();
  admin::ReadinessSource& r = *readiness_;
  const dataplanectl::Client* ctl = ctl_.get();
  r.Coverage = [ctl](const base::Context& ctx) { return ctl->GenerationCoverage(ctx); };
  r.Data = [ctl](const base::Context& ctx) { return ctl->Readiness(ctx); };
  r.Cfg = store_.get();
  core::Core* fg = core_.get();
  r.Connections = [fg] {
    const core::Connections c = fg->ConnectionSnapshot();
    return admin::ConnectionsReading{c.ime_online, c.screen_online, c.screen_permission, c.revision};
  };
  trigger::ReplyEngine* engine = engine_.get();
  r.Events = [engine] {
    const trigger::EventStatus e = engine->GetEventStatus();
    return admin::EventsReading{e.state, e.store_id, e.observed};
  };
  mcpclient::Client* mcp = mcp_.get();
  r.MCP = [mcp] {
    const mcpclient::Health h = mcp->Health();
    return admin::MCPReading{h.State, h.ObservedAt, h.Generation};
  };
  auto agent = agent_readiness(agent_.get(), managed);
  r.Agent = [agent](const config::Config& cfg, bool usable) {
    AgentReadiness a = agent(cfg, usable);
    return admin::AgentReading{a.status, a.observed};
  };
  r.Now = wall_now;

  admin::ServerDeps d;
  d.RequireAccount = true;
  d.Cfg = store_.get();
  d.Gate = outbound_.get();
  d.StatusFn = status_builder({store_.get(), controller_, &cell_, agent_.get(), managed, outbound_.get(),
                               history_root_, [this] { return history_issue(); }});
  d.Log = logf_;
  d.ManagedAgent = managed;
  d.History = history_.get();  // an unavailable store answers "history_unavailable" until it opens
  d.Account = account_.get();
  d.ExtMCP = ext_mcp_.get();
  d.VoiceProbe = [](const config::VoiceRecognition& voice) {
    const std::string wav = generate::BuildSilentWAV(400, 16000);
    return admin::runVoiceProbe(voice, wav, [](const config::VoiceRecognition& v, std::string_view message_id,
                                               const std::string& clip, int64_t duration_ms) {
      using namespace std::chrono_literals;
      const base::HttpClient http({.timeout = 20s});
      const base::Context ctx = base::Context::background().with_timeout(20s);
      generate::Transcription t = generate::TranscribeAudio(
          ctx, &http, v, generate::AudioInput{std::string(message_id), clip, duration_ms});
      ctx.cancel();
      admin::TranscribeOutcome out{t.status, base::ok()};
      if (!t.text) out.status = base::fail(t.text.error());
      return out;
    });
  };
  d.Readiness = readiness_.get();
  GroupHooks group = group_hooks(group_.get());
  d.GroupRun = std::move(group.group_run);
  d.GroupTest = std::move(group.group_test);
  d.PlanRun = std::move(group.plan_run);
  d.PlanTest = std::move(group.plan_test);
  d.CurrentWeChatTitle = [fg] {
    const core::ObservedTitle t = fg->LastObservedTitle();
    return std::pair{t.title, t.at};
  };
  admin_ = admin::NewServer(std::move(d));
  if (auto st = admin_->Listen(flags_.run); !st) return fatal(st.error());
  return std::nullopt;
}

// Steps 30 and 31: the trigger engine over what exists, its publish lock as the configuration's commit
// gate, its message progress, and its publication in the cell.
std::optional<int> Service::build_engine() {
  events_ = std::make_unique<trigger::ClientEventSource>(*ctl_);
  lookup_ = std::make_unique<trigger::AssemblerLookup>(*assembler_, certified_.get());
  trigger::EngineDeps d;
  d.Coverage = coverage_.get();
  d.Input = input_gate_.get();
  d.Src = events_.get();
  draft_gen_ = std::make_unique<trigger::ModuleDraftGen>(*drafter_);
  d.Draft = draft_gen_.get();
  d.Lookup = lookup_.get();
  d.Asm = lookup_.get();
  // Certified drafts are published only once the certified path has replayed their input evidence.
  d.Validator = draft_assembler_.get();
  d.Recovery = lookup_.get();
  if (history_opened_) active_store_ = std::make_unique<HistoryActiveStore>(*history_);
  d.Active = active_store_.get();  // none without history: replies are published without a durable copy
  d.Store = drafts_.get();
  d.Cfg = store_.get();
  d.Log = logf_;
  d.Now = wall_now;
  d.History = history_sink_.get();
  d.HistoryRoot = history_root_;
  const dataplanectl::Client* ctl = ctl_.get();
  d.HistoryName = [ctl](const base::Context& ctx, std::string_view store, std::string_view conv) {
    return ctl->ConversationName(ctx, store, conv);
  };
  core::Core* fg = core_.get();
  d.ForegroundConversation = [fg] { return fg->ActiveForegroundConversation(); };
  d.OnGenerationChanged = [fg](std::string_view conversation) { fg->OnDraftChanged(conversation); };
  d.LiveWrite = live_write_.get();  // none without history
  contextpack::PrewarmWorker* prewarm = prewarm_.get();
  d.OnGenerationStart = [prewarm] { prewarm->CancelInFlight(); };
  d.OnPrewarm = [prewarm](std::string_view id) { prewarm->Schedule(id); };
  contextpack::SummaryWorker* summary = summary_.get();
  d.OnSummaryActivity = [summary](std::string_view id, bool edited) { summary->NoteActivity(id, edited); };
  d.OnCacheReset = cache_reset(cache_.get());
  // The group-chat engine is built after this one; its events are dropped until it is.
  forward_to_group(d, group_cell_);
  d.CursorPath = base::join_path(flags_.state, "cursor.json");
  d.BackfillStartupDelay = 30s;
  d.Clock = &clock_;
  d.OpenProgress = trigger::disk_progress_opener(logf_);
  engine_ = std::make_unique<trigger::ReplyEngine>(std::move(d));
  if (!engine_->InitRecovery()) {
    return fatal(base::Error("configuration commit gate unavailable"));
  }
  const std::string progress = base::join_path(flags_.state, "message-progress.json");
  const std::string root = history_root_ ? history_root_() : std::string();
  auto init = [&] { return engine_->InitProgress(progress, root); };
  if (!open_when_released(clock_, root_, state_wait("progress", base::kErrLocked), init)) {
    logf_("progress_unavailable", {});
  }
  cell_.Publish(engine_.get());
  return std::nullopt;
}

// Step 32: the access gate, initialised from the store and run after every committed change.
void Service::subscribe_access_gate() {
  AccessTargets t;
  config::Store* store = store_.get();
  server::Server* links = links_.get();
  mcpclient::Client* mcp = mcp_.get();
  contextpack::PrewarmWorker* prewarm = prewarm_.get();
  t.allowed = [store] { return store->AssistantAllowed(); };
  t.set_links = [links](bool allowed) { links->SetAssistantAccess(allowed); };
  t.on_lost = [mcp, prewarm] {
    prewarm->CancelInFlight();
    mcp->Suspend();
  };
  agentrun::Manager* agent = agent_.get();
  t.on_config_changed = [this, store, agent] {
    if (controller_ && store->Usable()) push_display(*controller_, *store);
    if (trigger::Engine* e = cell_.Load()) e->ConfigChanged();
    agent->Refresh();
  };
  access_ = std::make_unique<AccessGate>(std::move(t));
  access_->Init();
  AccessGate* gate = access_.get();
  store_->Subscribe([gate] { gate->Evaluate(true); });
}

}  // namespace quornell::service
