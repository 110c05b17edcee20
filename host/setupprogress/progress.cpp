/*
 * Keeps the setup wizard's progress as one small JSON file and answers the requests that read it
 * or advance it. Both public requests open the folder and go through load(), which parses
 * setup-v2.json or creates it from the legacy file, so even a first read can write. An update
 * passes field checks, the request cache and, for the completing actions, the setup checks before
 * apply() compares revisions, changes the flags and writes. The caller must hold lock_ around
 * load(), apply() and the cache, because none of them takes it.
 */
#include "host/setupprogress/progress.h"

#include "host/hostlog/log.h"

namespace quornell::setupprogress {
namespace {

using base::Json;

const char* const kFile = "setup-v2.json";
const char* const kLegacy = "setup.json";
// Both modes are accepted for setup.json only; a legacy file with 0640 fails to read, and so does
// a setup-v2.json with 0644.
const std::set<uint16_t> kLegacyModes = {0600, 0644};

// A failure of the store's own: a progress that did not load.
const base::Error kErrUnavailable = base::Error::sentinel("setupprogress: progress unavailable");

Json failed(const char* code) { return Json{{"ok", false}, {"error", code}}; }

Json issuesJson(const std::vector<std::string>& issues, bool unavailable) {
  Json out = Json::array();
  if (unavailable) out.push_back("progress_unavailable");
  for (const auto& i : issues) out.push_back(i);
  return out;
}

// A syntax error keeps the parser's own error, while valid JSON of another kind, such as [],
// becomes kErrUnsafe.
base::Result<Json> parseObject(const std::string& data) {
  auto json = base::parse_strict(data);
  if (!json) return std::unexpected(json.error());
  if (!json->is_object()) return std::unexpected(safedir::kErrUnsafe.wrap("setupprogress: not an object"));
  return *json;
}

// A file that changed underneath a write gives "conflict", the same code as a stale revision, so a
// client sees one answer for both kinds of lost race.
std::string errorCode(const base::Error& e) {
  if (is(e, kErrUnavailable)) return "progress_unavailable";
  if (is(e, safedir::kErrChanged)) return "conflict";
  return "save_failed";
}

// apply() treats whatever is not one of its first three actions as "resume-assistant", so this
// list must reject unknown words before they get there.
bool isAction(const std::string& a) {
  return a == "complete-input" || a == "complete-assistant" || a == "defer-assistant" || a == "resume-assistant";
}

}  // namespace

// The same object is stored on disk and sent in replies, so renaming a key here changes the file
// format and must be matched in from().
Json SetupProgress::json() const {
  return Json{{"assistantCompleted", assistantCompleted}, {"assistantDeferred", assistantDeferred},
              {"inputCompleted", inputCompleted},         {"legacyCompleted", legacyCompleted},
              {"revision", revision},                     {"schema", 2}};
}

base::Result<SetupProgress> SetupProgress::from(const Json& o) {
  auto bad = [] { return std::unexpected(safedir::kErrUnsafe.wrap("setupprogress: malformed progress")); };
  // Six entries here plus the presence of six known names below prove that there is no extra key.
  if (!o.is_object() || o.size() != 6) return bad();
  for (const char* key : {"schema", "inputCompleted", "assistantCompleted", "assistantDeferred", "legacyCompleted",
                          "revision"})
    if (!o.contains(key)) return bad();
  // A schema that is no integer yields no value, which also compares unequal to 2 and is refused.
  if (hostlog::strictInteger(o["schema"]) != 2) return bad();
  auto input = hostlog::strictBool(o["inputCompleted"]);
  auto assistant = hostlog::strictBool(o["assistantCompleted"]);
  auto deferred = hostlog::strictBool(o["assistantDeferred"]);
  auto legacy = hostlog::strictBool(o["legacyCompleted"]);
  auto revision = hostlog::strictInteger(o["revision"]);
  if (!input || !assistant || !deferred || !legacy || !revision || *revision < 1) return bad();
  return SetupProgress{*input, *assistant, *deferred, *legacy, *revision};
}

SetupProgressStore::SetupProgressStore(Options options) : options_(std::move(options)) {}

setupchecks::SetupChecks SetupProgressStore::checks() const {
  if (options_.checks) return options_.checks();
  return setupchecks::SetupChecks{.issues = {"input_status_unknown", "assistant_status_unknown"}};
}

base::Result<SetupProgressStore::Loaded> SetupProgressStore::load(const safedir::SafeLocalDirectory& dir) {
  auto current = dir.read(kFile);
  if (!current) return std::unexpected(current.error());
  // Once setup-v2.json exists, an error in it is returned at once. Falling through to the
  // migration would replace a damaged file with fresh progress.
  if (*current) {
    auto object = parseObject((*current)->data);
    if (!object) return std::unexpected(object.error());
    auto progress = SetupProgress::from(*object);
    if (!progress) return std::unexpected(progress.error());
    return Loaded{*progress, **current};
  }
  auto legacy = dir.read(kLegacy, kLegacyModes);
  if (!legacy) return std::unexpected(legacy.error());
  bool completed = false;
  if (*legacy) {
    auto object = parseObject((*legacy)->data);
    if (!object) return std::unexpected(object.error());
    // A missing "completed" becomes null and fails the strict reading, so it is malformed rather
    // than false. Other keys in the legacy file are ignored.
    auto flag = hostlog::strictBool(object->value("completed", Json()));
    if (!flag) return std::unexpected(safedir::kErrUnsafe.wrap("setupprogress: malformed legacy progress"));
    completed = *flag;
  }
  // Two absent files compare equal, so a fresh folder passes; a setup.json that appears or changes
  // between the reads stops the migration before anything is written.
  auto again = dir.read(kLegacy, kLegacyModes);
  if (!again) return std::unexpected(again.error());
  if (*again != *legacy) return std::unexpected(safedir::kErrChanged.wrap("setupprogress: setup.json changed"));
  SetupProgress migrated;
  // With no legacy file, or with "completed" false, the defaults stand: all flags false at
  // revision 1.
  if (completed) migrated.inputCompleted = migrated.assistantCompleted = migrated.legacyCompleted = true;
  if (auto written = dir.write(kFile, base::write_canonical(migrated.json()), std::nullopt); !written)
    return std::unexpected(written.error());
  // The new file is read back because a later write in apply() needs its safedir::File to compare
  // against.
  auto read = dir.read(kFile);
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::unexpected(safedir::kErrIo.wrap("setupprogress: setup-v2.json vanished"));
  return Loaded{migrated, **read};
}

Json SetupProgressStore::get(const Json& request) {
  if (!hostsocket::onlyFields(request, {})) return failed("invalid_request");
  // The checks run before the lock is taken, so a slow check does not hold up other callers.
  auto c = checks();
  std::lock_guard guard(lock_);
  std::optional<Loaded> loaded;
  if (auto dir = safedir::SafeLocalDirectory::open(options_.directory, true)) {
    if (auto l = load(*dir)) loaded = std::move(*l);
  }
  // The check verdicts are still reported when the progress is not, and autoPrompt is true so that
  // the wizard opens.
  if (!loaded) {
    return Json{{"ok", false},          {"error", "progress_unavailable"}, {"progress", nullptr},
                {"inputCheck", c.input}, {"assistantCheck", c.assistant},  {"autoPrompt", true},
                {"issues", issuesJson(c.issues, true)}};
  }
  return Json{{"ok", true},
              {"progress", loaded->progress.json()},
              {"inputCheck", c.input},
              {"assistantCheck", c.assistant},
              {"autoPrompt", loaded->progress.autoPrompt()},
              {"issues", issuesJson(c.issues, false)}};
}

bool SetupProgressStore::autoPrompt() {
  std::lock_guard guard(lock_);
  auto dir = safedir::SafeLocalDirectory::open(options_.directory, true);
  if (!dir) return true;
  auto loaded = load(*dir);
  return !loaded || loaded->progress.autoPrompt();
}

Json SetupProgressStore::update(const Json& request) {
  if (!hostsocket::onlyFields(request, {"requestId", "expectedRevision", "action"})) return failed("invalid_request");
  auto id = hostsocket::validRequestID(request);
  auto expected = hostlog::strictInteger(request.value("expectedRevision", Json()));
  auto action = request.find("action");
  // The order matters: the action must be known to exist and be a string before get<std::string>()
  // is called on it.
  if (!id || !expected || *expected < 1 || action == request.end() || !action->is_string() ||
      !isAction(action->get<std::string>()))
    return failed("invalid_request");
  const std::string name = action->get<std::string>();
  const std::string payload = hostsocket::hostPayload(request);
  // Replay is tried before the capacity test, so a known request still gets its answer when the
  // cache is full. Call it only with lock_ held.
  auto cached = [&]() -> std::optional<Json> {
    if (auto replay = requests_.lookup(*id, payload, options_.clock())) return replay;
    if (requests_.full()) return failed("busy");
    return std::nullopt;
  };
  {
    // This first look spares a replayed or refused request the cost of the checks.
    std::lock_guard guard(lock_);
    if (auto answer = cached()) return *answer;
  }
  setupchecks::SetupChecks c;
  // Only the two completing actions read the verdicts, so deferring and resuming leave c at its
  // defaults.
  if (name.starts_with("complete-")) c = checks();
  std::lock_guard guard(lock_);
  // The lock was free while the checks ran, so the same request may have been answered by another
  // thread; without this second look it would be applied twice.
  if (auto answer = cached()) return *answer;
  Json answer = apply(name, *expected, c);
  // Failures are saved as well, so repeating an id after "conflict" returns that conflict again; a
  // new attempt needs a new id.
  requests_.save(*id, payload, answer, options_.clock());
  return answer;
}

Json SetupProgressStore::apply(const std::string& action, int64_t expected, const setupchecks::SetupChecks& c) {
  auto dir = safedir::SafeLocalDirectory::open(options_.directory, true);
  if (!dir) return failed(errorCode(dir.error()).c_str());
  auto loaded = load(*dir);
  if (!loaded) return failed("progress_unavailable");
  SetupProgress p = loaded->progress;
  // If the file is at revision 2 and the client sends 1, nothing is changed.
  if (p.revision != expected) return failed("conflict");
  auto verdict = [](const std::string& v) { return v == "unknown" ? "status_unknown" : "prerequisite_failed"; };
  SetupProgress next = p;
  if (action == "complete-input") {
    if (c.input != "passed") return failed(verdict(c.input));
    next.inputCompleted = true;
  } else if (action == "complete-assistant") {
    if (c.assistant != "passed") return failed(verdict(c.assistant));
    next.assistantCompleted = true;
    // Completion ends a deferral, so this action never leaves both flags set.
    next.assistantDeferred = false;
  } else if (action == "defer-assistant") {
    if (!p.inputCompleted) return failed("prerequisite_failed");
    next.assistantDeferred = true;
  } else {
    next.assistantDeferred = false;
  }
  // next still has p's revision here, so the comparison depends on the flags alone. Resuming when
  // nothing is deferred at revision 4 writes nothing and answers with 4.
  if (next != p) {
    if (p.revision >= kMaxRevision) return failed("save_failed");
    next.revision = p.revision + 1;
    if (options_.beforeWrite) options_.beforeWrite();
    // Passing loaded->file ties the write to the file this call read, which catches a writer that
    // kept the same revision number.
    if (auto written = dir->write(kFile, base::write_canonical(next.json()), loaded->file); !written)
      return failed(errorCode(written.error()).c_str());
  }
  // This stands outside the change test, so a repeated "complete-assistant" at the current
  // revision can still create the marker if an earlier attempt stored the progress but failed
  // here.
  if (action == "complete-assistant" && next.inputCompleted) {
    auto legacy = dir->read(kLegacy, kLegacyModes);
    if (!legacy) return failed(errorCode(legacy.error()).c_str());
    if (!*legacy) {
      if (auto written = dir->write(kLegacy, R"({"completed":true})", std::nullopt); !written)
        return failed(errorCode(written.error()).c_str());
    }
  }
  return Json{{"ok", true}, {"progress", next.json()}};
}

}  // namespace quornell::setupprogress
