// Not a test of its own: the fake librime table that the engine and session tests share.
#include "input-method/rime/fake_rime_test.h"

#include <cstring>

namespace quornell::im::rime::testing {

FakeRime* FakeRime::current = nullptr;

namespace {

// The table's functions are lambdas without captures, since they must convert to plain function
// pointers, so they reach their state through `current`. Calling one while no FakeRime is alive
// dereferences null.
FakeRime& F() { return *FakeRime::current; }
// The first hit creates the entry at zero and then counts it. The name must match the one a test
// passes to count(), which answers 0 for a name it does not find.
void hit(const char* name) { ++F().calls[name]; }

}  // namespace

FakeRime::FakeRime() {
  current = this;
  // Sets the size field by which librime's structs tell which members they hold. Table members not
  // assigned below stay null from the `api{}` initializer.
  RIME_STRUCT_INIT(RimeApi, api);
  api.setup = [](RimeTraits* t) {
    hit("setup");
    // Copies the struct with its pointers, not the strings behind them, so a test can read those
    // strings only while the caller keeps them alive.
    F().traits = *t;
    F().traitsDataSize = t->data_size;
  };
  api.set_notification_handler = [](RimeNotificationHandler h, void* ctx) {
    hit("set_notification_handler");
    F().handler = h;
    F().handlerContext = ctx;
  };
  api.initialize = [](RimeTraits*) { hit("initialize"); };
  api.finalize = [] { hit("finalize"); };
  api.get_version = [] { return F().version; };
  api.start_maintenance = [](Bool full) -> Bool {
    hit("start_maintenance");
    F().fullChecks.push_back(full != 0);
    return F().startMaintenanceResult;
  };
  api.is_maintenance_mode = []() -> Bool { return F().maintenanceMode; };
  api.join_maintenance_thread = [] {
    hit("join_maintenance_thread");
    if (F().maintenanceUntilJoin) F().maintenanceMode = false;
  };
  api.sync_user_data = []() -> Bool {
    hit("sync_user_data");
    return F().syncResult;
  };
  api.cleanup_all_sessions = [] {
    hit("cleanup_all_sessions");
    // nextSession is not reset here, so an id from before the cleanup is never handed out again
    // and find_session keeps answering False for it.
    F().sessions.clear();
  };
  api.create_session = []() -> RimeSessionId {
    hit("create_session");
    const RimeSessionId id = F().nextSession++;
    F().sessions[id] = true;
    return id;
  };
  api.find_session = [](RimeSessionId id) -> Bool {
    hit("find_session");
    return F().sessions.contains(id);
  };
  api.destroy_session = [](RimeSessionId id) -> Bool {
    hit("destroy_session");
    return F().sessions.erase(id) > 0;
  };
  api.get_option = [](RimeSessionId, const char* name) -> Bool {
    return std::strcmp(name, "ascii_mode") == 0 && F().asciiOption;
  };
  api.process_key = [](RimeSessionId id, int, int) -> Bool {
    hit("process_key");
    // The handler runs inside process_key, on the same thread, so the code under test is
    // re-entered before its own call has returned.
    if (const auto& n = F().processKeyNotice) F().notify(id, n->first.c_str(), n->second.c_str());
    return True;
  };
  api.get_commit = [](RimeSessionId, RimeCommit*) -> Bool { return False; };
  api.free_commit = [](RimeCommit*) -> Bool { return True; };
  api.get_context = [](RimeSessionId id, RimeContext* ctx) -> Bool {
    // Counted before the checks, so failed calls count too. To compare with freeContexts, leave
    // out the calls that returned False.
    ++F().getContexts;
    if (!F().contextOK || !F().sessions.contains(id)) return False;
    ctx->composition.length = F().compositionLength;
    ctx->composition.cursor_pos = F().cursorPos;
    ctx->composition.sel_start = F().selStart;
    ctx->composition.sel_end = F().selEnd;
    // The context borrows the fake's own buffers, so it stays valid only until the test changes
    // the scripted strings. Empty text becomes a null pointer.
    ctx->composition.preedit = F().preedit.empty() ? nullptr : F().preedit.data();
    // Static, so that the array outlives this call. The next get_context refills it, which ends
    // the life of the candidates in an earlier context.
    static std::vector<RimeCandidate> cands;
    cands.clear();
    for (auto& [text, comment] : F().menu) {
      cands.push_back({text.data(), comment.empty() ? nullptr : comment.data(), nullptr});
    }
    ctx->menu.num_candidates = int(cands.size());
    ctx->menu.candidates = cands.empty() ? nullptr : cands.data();
    ctx->menu.page_size = 5;
    ctx->menu.select_keys = F().selectKeys.empty() ? nullptr : F().selectKeys.data();
    return True;
  };
  api.free_context = [](RimeContext*) -> Bool {
    ++F().freeContexts;
    return True;
  };
  api.get_current_schema = [](RimeSessionId id, char* out, size_t size) -> Bool {
    hit("get_current_schema");
    if (!F().sessions.contains(id)) return False;
    std::strncpy(out, F().schemaId.c_str(), size);
    return True;
  };
  api.get_input = [](RimeSessionId) -> const char* { return "ni"; };
  api.clear_composition = [](RimeSessionId) { hit("clear_composition"); };
  api.schema_open = [](const char* id, RimeConfig* config) -> Bool {
    hit("schema_open");
    // Recorded before the lookup, so openedSchemas also lists the ids whose opening failed.
    F().openedSchemas.push_back(id);
    if (!F().schemaPageSize.contains(id)) return False;
    // The config is just a pointer to the page size, which config_get_int reads back whatever key
    // it is given. Map elements do not move, so adding other schemas leaves the pointer valid.
    config->ptr = &F().schemaPageSize[id];
    return True;
  };
  api.user_config_open = [](const char*, RimeConfig* config) -> Bool {
    hit("user_config_open");
    if (!F().userConfigOpens) return False;
    // With no font point the open still succeeds and config_get_int then fails, which plays a
    // config that exists but lacks the key. userConfigOpens plays one that cannot be opened.
    config->ptr = F().fontPoint ? &*F().fontPoint : nullptr;
    return True;
  };
  api.config_get_int = [](RimeConfig* config, const char*, int* out) -> Bool {
    if (config->ptr == nullptr) return False;
    *out = *static_cast<int*>(config->ptr);
    return True;
  };
  api.config_close = [](RimeConfig*) -> Bool {
    hit("config_close");
    return True;
  };
  api.candidate_list_from_index = [](RimeSessionId, RimeCandidateListIterator* it, int from) -> Bool {
    hit("candidate_list_from_index");
    // Starts one before `from` because candidate_list_next steps first and reads second: from 0
    // gives -1, and the first next reads candidate 0.
    it->index = from - 1;
    return True;
  };
  api.candidate_list_next = [](RimeCandidateListIterator* it) -> Bool {
    ++it->index;
    if (it->index >= int(F().allCandidates.size())) return False;
    auto& [text, comment] = F().allCandidates[size_t(it->index)];
    it->candidate.text = text.data();
    it->candidate.comment = comment.empty() ? nullptr : comment.data();
    return True;
  };
  api.candidate_list_end = [](RimeCandidateListIterator*) { hit("candidate_list_end"); };
}

FakeRime::~FakeRime() { current = nullptr; }

}  // namespace quornell::im::rime::testing
