/*
 * Registers the named methods through which a page reaches the assistant, the host, the input
 * method and the chat data. registerMethods builds small helpers, one for each kind of peer, that
 * do the common checks and find the client; each method then reads its arguments, makes its call
 * and turns the answer into JSON. Settings methods go through settingsCall, which requires managed
 * mode, while chat methods go through control once the manager has granted access. The handlers
 * share the manager, the client source and one lazily built navigation object, so the service must
 * outlive the registry's use of them.
 */
#include "dataplane/ui/reply_assistant_service.h"

#include "dataplane/ui/mode.h"
#include "dataplane/ui/preferences.h"
#include "dataplane/ui/replyassistant/readiness.h"
#include "shared/base/files.h"
#include "dataplane/ui/replyassistant/host_client.h"
#include "dataplane/ui/replyassistant/local_client.h"

namespace quornell::ui {

namespace ra = replyassistant;

namespace {

using std::chrono::seconds;
using Deadline = std::optional<std::chrono::milliseconds>;

// Answered by the methods that talk to the host client. The settings methods report the same
// condition with the code "not_managed" instead, so a page that tests for it must know both texts.
const char* const kNotManagedByHost = "not managed by a host";

// Turns a typed client result into a page answer: an error passes through unchanged, a record goes
// through its ToJSON overload. The call is qualified with ra::, so an overload for a new record
// type must be declared in a header included above.
template <class T>
base::Result<base::Json> recordAnswer(const base::Result<T>& r) {
  if (!r) return base::fail(r.error());
  return ra::ToJSON(*r);
}

// For calls that yield only success or failure. Success becomes a default-constructed Json, so the
// page learns nothing beyond the absence of an error.
base::Result<base::Json> statusAnswer(const base::Status& s) {
  if (!s) return base::fail(s.error());
  return base::Json();
}

// Reads one argument as a typed record. A missing argument keeps the error from valueArg, while a
// record that does not parse gets its position in front, counted from one: index 0 is reported as
// "argument 1: ...".
template <class T>
base::Result<T> recordArg(const base::Json& args, size_t index) {
  auto v = valueArg(args, index);
  if (!v) return base::fail(v.error());
  auto r = ra::FromJSON<T>(*v);
  if (!r) return base::fail("argument " + std::to_string(index + 1) + ": " + r.error().message());
  return r;
}

// Strips only the space character, so tabs and line breaks stay.
std::string trimSpaces(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  // A string of nothing but spaces ends here; without this return, substr would be called with
  // npos and throw.
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// A control answer that does not prove success fails with its code in square brackets.
base::Status controlAnswered(const mgmt::ControlResponse& r, const std::optional<base::Json>& record) {
  // Both signs are required: a reply marked ok but lacking the expected record still fails, and
  // then the brackets hold whatever error text the reply carried, even none. Callers may
  // dereference the record only after this check.
  if (!r.ok || !record) return base::fail("[" + r.error + "]");
  return base::ok();
}

// An empty Error stands for a value within range; the caller tests it with empty().
base::Error inRange(bool ok) { return ok ? base::Error() : base::Error("invalid_request"); }

}  // namespace

base::Json hostInfo() {
  base::Json info = base::Json::object();
  info["managed"] = managedMode();
  info["product"] = kProductName;
  return info;
}

// A page hands over a name and gets one of three fixed addresses, so a string it made up is not
// passed on to be opened.
base::Result<std::string> settingsPaneAddress(const std::string& pane) {
  if (pane == "full-disk-access") return "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";
  if (pane == "screen-recording") {
    return "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
  }
  if (pane == "input-sources") return "x-apple.systempreferences:com.apple.Keyboard-Settings.extension";
  // The name is written as JSON, which puts it in quotes and escapes it: sound gives unsupported
  // settings pane "sound".
  return base::fail("unsupported settings pane " + base::write_canonical(base::Json(pane)));
}

// Runs before any request is sent. The revision, request and instance ids must be present for both
// saving and applying, because both send them on.
base::Status checkInputMethodChange(const ra::IMEChange& c, bool save) {
  static const char* const kFields[] = {"fontPoint",   "pageSize",           "candidateMode",
                                        "candidateTab", "candidateAutoExpand", "generateShortcut"};
  bool known = false;
  // The loop has no early exit; known stays true once a name has matched. A field name outside the
  // table, such as "fontSize", leaves it false and the change is refused.
  for (const char* f : kFields) known |= c.field == f;
  if (c.instanceId.empty() || c.requestId.empty() || c.expectedRevision.empty() || !known) {
    return base::fail("invalid_request");
  }
  // The target token goes with pageSize and with nothing else. Both sides are equal in the two bad
  // cases: pageSize with an empty token (true == true) and another field with a token (false ==
  // false).
  if ((c.field == "pageSize") == c.targetToken.empty()) return base::fail("invalid_request");
  if (save) {
    // Limits are inclusive: pageSize 10 passes and 11 fails, fontPoint 40 passes and 41 fails. The
    // four remaining fields are switches or two-way choices, so 2 fails for them. Applying skips
    // this, as it sends no value.
    bool ok = c.field == "pageSize"    ? c.value >= 1 && c.value <= 10
              : c.field == "fontPoint" ? c.value >= 10 && c.value <= 40
                                       : c.value == 0 || c.value == 1;
    if (auto err = inRange(ok); !err.empty()) return base::fail(err);
  }
  return base::ok();
}

base::Status checkSetupProgress(const ra::LocalReply& reply) {
  // The largest integer up to which a JavaScript number holds each whole value exactly. Above it,
  // two neighbouring revisions could look the same to a page.
  constexpr uint64_t kMaxRevision = 9007199254740991ULL;
  // The test for a missing record must stay first, since the others dereference it. Revision 0
  // counts as no usable progress.
  if (!reply.progress || reply.progress->schema != 2 || reply.progress->revision < 1 ||
      reply.progress->revision > kMaxRevision) {
    return base::fail("progress_unavailable");
  }
  return base::ok();
}

// The client source used when the constructor is given none. The path is asked for on each call,
// so the service keeps no client between requests.
base::Result<ra::Client> ReplyAssistantService::defaultClient() {
  auto path = ra::DefaultSocketPath();
  if (!path) return base::fail(path.error());
  return ra::Client{.SocketPath = *path};
}

// The manager is held by reference and must outlive this service. An empty control sender is valid
// and means that requests go through the manager.
ReplyAssistantService::ReplyAssistantService(ManagerService& manager, ClientSource source, ControlSender control)
    : manager_(manager), source_(std::move(source)), control_(std::move(control)) {}

base::Result<mgmt::ControlResponse> ReplyAssistantService::control(const base::Context& ctx,
                                                                   const mgmt::ControlRequest& request) {
  // A sender handed to the constructor replaces the manager entirely. Otherwise the manager object
  // is fetched anew for each request, not kept in a member.
  if (control_) return control_(ctx, request);
  return manager_.manager()->Control(ctx, request);
}

// Reports trouble inside the answer instead of failing. No client or no running assistant gives
// only present=false; an unsupported one gives present=true and compatible=false; otherwise both
// are true, with either a status or an error.
base::Json ReplyAssistantService::state(const base::Context& ctx) {
  base::Json out = base::Json::object();
  auto client = source_();
  if (!client) {
    out["present"] = false;
    return out;
  }
  auto status = client->Status(ctx);
  // Only the not-running error means absence. Other errors, such as a timeout, fall through and
  // are reported as a present assistant with a problem.
  if (!status && base::is(status.error(), ra::kErrNotRunning)) {
    out["present"] = false;
    return out;
  }
  out["present"] = true;
  if (!status && base::is(status.error(), ra::kErrUnsupported)) {
    out["compatible"] = false;
    return out;
  }
  // Reached for a good status and for errors other than the two handled above, so compatible=true
  // can stand beside an error text.
  out["compatible"] = true;
  if (!status) {
    out["error"] = status.error().message();
  } else {
    out["status"] = ra::ToJSON(*status);
  }
  return out;
}

// Looks up names in batches of 20 and merges them into one object keyed by conversation id: 45 ids
// make three requests of 20, 20 and 5. No ids means an empty object and no request. A failure in a
// later batch fails the whole call and drops the names already gathered.
base::Result<base::Json> ReplyAssistantService::conversationNames(const base::Context& ctx,
                                                                  const std::string& sourceId,
                                                                  const std::vector<std::string>& ids) {
  base::Json names = base::Json::object();
  for (size_t at = 0; at < ids.size(); at += 20) {
    mgmt::ControlRequest req;
    req.command = "resolve_conversation";
    req.sourceId = sourceId;
    // The end is clamped to the list size, as the last batch may be short; at offset 40 of 45 ids
    // the range is 40 to 45. Without the clamp the iterator would run past the end.
    req.conversationIds.assign(ids.begin() + static_cast<std::ptrdiff_t>(at),
                               ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + 20)));
    // The ten seconds apply to each batch, not to the whole list, so a long list may take a
    // multiple of that.
    auto answer = control(ctx.with_timeout(seconds(10)), req);
    if (!answer) return base::fail(answer.error());
    if (auto ok = controlAnswered(*answer, answer->conversationMatches); !ok) return base::fail(ok.error());
    const base::Json& view = *answer->conversationMatches;
    auto matches = view.find("matches");
    // A view without a list of matches adds nothing, and the next batch still runs.
    if (matches == view.end() || !matches->is_array()) continue;
    for (const auto& m : *matches) {
      // Entries without a string id or without a name are skipped, so an id that was asked for may
      // be absent from the result. If an id comes back twice, the later name wins.
      if (m.contains("conversationId") && m["conversationId"].is_string() && m.contains("name")) {
        names[m["conversationId"].get<std::string>()] = m["name"];
      }
    }
  }
  return names;
}

// Returns a pointer that the service owns; callers must not delete it. Once built, the object
// stays for the life of the service, so a later change of the preferences path has no effect on
// it.
ra::Navigation* ReplyAssistantService::navigation() {
  // Two first calls at once would otherwise both build the object. The lock covers the creation
  // and ends with this function.
  std::lock_guard lock(navMu_);
  if (!nav_) {
    const std::string path = managedPreferencesPath();
    // Without an absolute path there is no folder to keep the state in. The null is not
    // remembered, so the next call tries again.
    if (path.empty() || path[0] != '/') return nullptr;
    nav_ = std::make_unique<ra::Navigation>();
    nav_->Directory = base::dir_name(path);
  }
  return nav_.get();
}

// Answers which page to show and whether the host asks for another one. It reports trouble as an
// error field in the view, so the page has something to show in each case.
base::Json ReplyAssistantService::settingsNavigation(const base::Context& ctx) {
  // Gives the branches below one shape: page, instanceId and intent are present throughout, error
  // only when there is one.
  auto view = [](const std::string& page, const std::string& instance, const base::Json& intent,
                 const std::string& error) {
    base::Json v = base::Json::object();
    v["page"] = page;
    v["instanceId"] = instance;
    v["intent"] = intent;
    if (!error.empty()) v["error"] = error;
    return v;
  };
  if (!managedMode()) return view("assistant", "", nullptr, "not_managed");
  ra::Navigation* nav = navigation();
  if (!nav) return view("assistant", "", nullptr, "preferences_unavailable");
  // Loaded before the host is asked, so the stored page can still be shown when the host does not
  // answer.
  const std::string page = nav->Load();
  auto pending = settingsCall(ctx, "host.sock", "host.settings", "host.settings.pending", nullptr, false, "");
  if (!pending) return view(page, "", nullptr, "navigation_unavailable");
  // Accept decides whether the window follows the intent. An accepted one goes to the page without
  // an acknowledgement from here; SettingsNavigationAck is the method that sends it.
  if (pending->intent && nav->Accept(pending->intent)) {
    return view(page, pending->instanceId, ra::ToJSON(*pending->intent), "");
  }
  if (pending->intent) {
    // An intent the window will not follow is answered at once, so the host stops offering it.
    (void)settingsCall(ctx, "host.sock", "host.settings", "host.settings.ack",
                       base::Json{{"seq", pending->intent->seq}, {"result", "declined"}}, false, pending->instanceId);
  }
  return view(page, pending->instanceId, nullptr, "");
}

// The common path of the settings methods: check the mode, find the socket, make one request.
// Callers pass an empty instance on first contact and afterwards the one they learned from a
// reply.
base::Result<ra::LocalReply> ReplyAssistantService::settingsCall(const base::Context& ctx, std::string_view socket,
                                                                 std::string_view capability, std::string_view type,
                                                                 const base::Json& fields, bool longRequest,
                                                                 const std::string& instance) {
  if (!managedMode()) return base::fail("not_managed");
  auto path = ra::LocalSocket(socket);
  // The lookup error is replaced by a short code here, whereas an error from the client source
  // below is passed on as it is.
  if (!path) return base::fail("endpoint_unavailable");
  std::string socketPath = *path;
  // The admin socket takes its path from the client source, so a source given to the constructor
  // governs these calls as well as the assistant methods. The path found above is then
  // overwritten.
  if (socket == "admin.sock") {
    auto client = source_();
    if (!client) return base::fail(client.error());
    socketPath = client->SocketPath;
  }
  ra::LocalClient local{.SocketPath = socketPath, .ExpectedInstance = instance};
  return local.call(ctx, capability, type, fields, longRequest, ra::kLocalMaxRequestLine);
}

// The helper lambdas below live only during this call, but the handlers they register run later.
// Handlers therefore capture by value whatever they need, plus this; a reference to a local would
// dangle.
void ReplyAssistantService::registerMethods(ServiceRegistry& r) {
  const std::string s = kReplyAssistantService;
  const Deadline none;

  r.add(s, "Host", none, [](const base::Context&, const base::Json&) -> base::Result<base::Json> { return hostInfo(); });
  r.add(s, "State", seconds(5),
        [this](const base::Context& ctx, const base::Json&) -> base::Result<base::Json> { return state(ctx); });

  // Assistant methods: one admin request each through the client the source answers.
  using AdminFn = std::function<base::Result<base::Json>(const ra::Client&, const base::Context&, const base::Json&)>;
  // Registers a method that needs an admin client. The client is fetched when the method is
  // called, not when it is registered. A given sourceFailure replaces the error only when the
  // source fails; errors from the request itself keep their own text.
  auto admin = [&](const char* name, Deadline deadline, AdminFn fn, const char* sourceFailure = nullptr) {
    r.add(s, name, deadline,
          [this, fn, sourceFailure](const base::Context& ctx, const base::Json& args) -> base::Result<base::Json> {
            auto client = source_();
            if (!client) return sourceFailure ? base::fail(sourceFailure) : base::fail(client.error());
            return fn(*client, ctx, args);
          });
  };
  admin("Config", seconds(8), [](const ra::Client& c, const base::Context& ctx, const base::Json&) {
    return recordAnswer(c.Config(ctx));
  });
  admin("SaveConfig", seconds(8), [](const ra::Client& c, const base::Context& ctx, const base::Json& args) {
    auto patch = recordArg<ra::Patch>(args, 0);
    // The failure is wrapped in the full Result type because these lambdas have no declared return
    // type, and their return statements must all deduce to the same one.
    if (!patch) return base::Result<base::Json>(base::fail(patch.error()));
    return recordAnswer(c.SetConfig(ctx, *patch));
  });
  admin("SetOutbound", seconds(8), [](const ra::Client& c, const base::Context& ctx, const base::Json& args) {
    auto on = boolArg(args, 0);
    if (!on) return base::Result<base::Json>(base::fail(on.error()));
    return recordAnswer(c.SetOutbound(ctx, *on));
  });
  admin("OutboundLog", seconds(8), [](const ra::Client& c, const base::Context& ctx, const base::Json& args) {
    auto offset = intArg(args, 0);
    auto limit = intArg(args, 1);
    // With both arguments bad, the error for the offset is the one reported.
    if (!offset || !limit) return base::Result<base::Json>(base::fail(!offset ? offset.error() : limit.error()));
    return recordAnswer(c.Outbound(ctx, *offset, *limit));
  });
  admin("TestProvider", seconds(20), [](const ra::Client& c, const base::Context& ctx, const base::Json& args) {
    // The provider comes from the argument, so the page can test settings as they stand in its
    // form.
    auto p = recordArg<ra::Provider>(args, 0);
    if (!p) return base::Result<base::Json>(base::fail(p.error()));
    return recordAnswer(c.TestProvider(ctx, *p));
  });
  admin("ListProviderModels", seconds(20), [](const ra::Client& c, const base::Context& ctx, const base::Json& args) {
    auto p = recordArg<ra::Provider>(args, 0);
    if (!p) return base::Result<base::Json>(base::fail(p.error()));
    return recordAnswer(c.ListProviderModels(ctx, *p));
  });
  admin("TestVoiceRecognition", seconds(25), [](const ra::Client& c, const base::Context& ctx, const base::Json& args) {
    auto v = recordArg<ra::VoiceRecognition>(args, 0);
    if (!v) return base::Result<base::Json>(base::fail(v.error()));
    return recordAnswer(c.TestVoiceRecognition(ctx, *v));
  });
  // No deadline is set at registration for the media and history methods, unlike the methods
  // above.
  admin(
      "MediaConfig", none,
      [](const ra::Client& c, const base::Context& ctx, const base::Json&) { return recordAnswer(c.MediaConfig(ctx)); },
      "media_unavailable");
  admin(
      "SaveMediaConfig", none,
      [](const ra::Client& c, const base::Context& ctx, const base::Json& args) {
        auto change = recordArg<ra::MediaChange>(args, 0);
        if (!change) return base::Result<base::Json>(base::fail(change.error()));
        return recordAnswer(c.SaveMediaConfig(ctx, *change));
      },
      "save_result_unknown");
  // Captured by the handlers as a bare pointer, which stays valid because it points at a string
  // literal.
  const char* const kHistory = "history_unavailable";
  admin(
      "HistoryList", none,
      [](const ra::Client& c, const base::Context& ctx, const base::Json& args) {
        auto q = recordArg<ra::HistoryQuery>(args, 0);
        if (!q) return base::Result<base::Json>(base::fail(q.error()));
        return recordAnswer(c.HistoryList(ctx, *q));
      },
      kHistory);
  admin(
      "HistoryChanges", none,
      [](const ra::Client& c, const base::Context& ctx, const base::Json& args) {
        auto since = intArg(args, 0);
        auto limit = intArg(args, 1);
        // The sign must be tested before the cast: -1 would turn into 18446744073709551615 and ask
        // for changes after the highest possible number.
        if (!since || !limit || *since < 0) return base::Result<base::Json>(base::fail("invalid_request"));
        return recordAnswer(c.HistoryChanges(ctx, static_cast<uint64_t>(*since), *limit));
      },
      kHistory);
  admin(
      "HistoryDelete", none,
      [](const ra::Client& c, const base::Context& ctx, const base::Json& args) {
        auto id = stringArg(args, 0);
        if (!id) return base::Result<base::Json>(base::fail(id.error()));
        // Deletion returns no record, so success is the empty answer of statusAnswer.
        return statusAnswer(c.HistoryDelete(ctx, *id));
      },
      kHistory);
  admin(
      "HistoryClear", none,
      [](const ra::Client& c, const base::Context& ctx, const base::Json& args) {
        auto through = intArg(args, 0);
        // The same sign test as in HistoryChanges; here a wrapped negative would become a bound
        // that takes in the whole history.
        if (!through || *through < 0) return base::Result<base::Json>(base::fail("invalid_request"));
        return statusAnswer(c.HistoryClear(ctx, static_cast<uint64_t>(*through)));
      },
      kHistory);
  admin(
      "HistoryHealthGet", none,
      [](const ra::Client& c, const base::Context& ctx, const base::Json&) { return recordAnswer(c.HistoryHealthGet(ctx)); },
      kHistory);
  admin(
      "HistoryHealthCheck", none,
      [](const ra::Client& c, const base::Context& ctx, const base::Json&) {
        return recordAnswer(c.HistoryHealthCheck(ctx));
      },
      kHistory);
  admin(
      "HistoryHealthAcknowledge", none,
      [](const ra::Client& c, const base::Context& ctx, const base::Json& args) {
        auto gen = intArg(args, 0);
        // A generation below zero is refused before the cast to unsigned, and a missing one gets
        // the same code.
        if (!gen || *gen < 0) return base::Result<base::Json>(base::fail("invalid_request"));
        return recordAnswer(c.HistoryHealthAcknowledge(ctx, static_cast<uint64_t>(*gen)));
      },
      kHistory);
  admin("RunGroupNow", seconds(10), [](const ra::Client& c, const base::Context& ctx, const base::Json& args) {
    auto conv = stringArg(args, 0);
    auto mode = stringArg(args, 1);
    auto schedule = stringArg(args, 2);
    // The strings must be present but may be empty; no check here looks at their content.
    if (!conv || !mode || !schedule) return base::Result<base::Json>(base::fail("invalid_request"));
    return statusAnswer(c.RunGroupNow(ctx, *conv, *mode, *schedule));
  });
  // A rule that does not parse keeps its detailed message, while a missing mode or schedule gives
  // only the general code. The long deadline leaves room for a test run, unlike RunGroupNow with
  // its ten seconds.
  admin("TestGroupRule", seconds(120), [](const ra::Client& c, const base::Context& ctx, const base::Json& args) {
    auto rule = recordArg<ra::GroupRule>(args, 0);
    if (!rule) return base::Result<base::Json>(base::fail(rule.error()));
    auto mode = stringArg(args, 1);
    auto schedule = stringArg(args, 2);
    if (!mode || !schedule) return base::Result<base::Json>(base::fail("invalid_request"));
    return recordAnswer(c.TestGroupRule(ctx, *rule, *mode, *schedule));
  });
  admin("RunPlanNow", seconds(10), [](const ra::Client& c, const base::Context& ctx, const base::Json& args) {
    auto conv = stringArg(args, 0);
    auto schedule = stringArg(args, 1);
    if (!conv || !schedule) return base::Result<base::Json>(base::fail("invalid_request"));
    return statusAnswer(c.RunPlanNow(ctx, *conv, *schedule));
  });
  admin("TestPlan", seconds(120), [](const ra::Client& c, const base::Context& ctx, const base::Json& args) {
    auto target = recordArg<ra::PlanTarget>(args, 0);
    if (!target) return base::Result<base::Json>(base::fail(target.error()));
    auto schedule = stringArg(args, 1);
    auto save = boolArg(args, 2);
    // The flag has no default: leaving out the third argument is an error, so the caller has to
    // say whether to save.
    if (!schedule || !save) return base::Result<base::Json>(base::fail("invalid_request"));
    return recordAnswer(c.TestPlan(ctx, *target, *schedule, *save));
  });
  admin("CurrentWeChatTitle", seconds(5), [](const ra::Client& c, const base::Context& ctx, const base::Json&) {
    return recordAnswer(c.CurrentWeChatTitle(ctx));
  });
  admin("AccountStatus", seconds(8), [](const ra::Client& c, const base::Context& ctx, const base::Json&) {
    return recordAnswer(c.AccountStatus(ctx));
  });
  admin("AccountRegister", seconds(25), [](const ra::Client& c, const base::Context& ctx, const base::Json& args) {
    auto in = recordArg<ra::AccountAuthInput>(args, 0);
    if (!in) return base::Result<base::Json>(base::fail(in.error()));
    return recordAnswer(c.AccountRegister(ctx, *in));
  });
  admin("AccountLogin", seconds(25), [](const ra::Client& c, const base::Context& ctx, const base::Json& args) {
    auto in = recordArg<ra::AccountAuthInput>(args, 0);
    if (!in) return base::Result<base::Json>(base::fail(in.error()));
    return recordAnswer(c.AccountLogin(ctx, *in));
  });
  admin("AccountRefresh", seconds(25), [](const ra::Client& c, const base::Context& ctx, const base::Json& args) {
    auto rotate = boolArg(args, 0);
    if (!rotate) return base::Result<base::Json>(base::fail(rotate.error()));
    return recordAnswer(c.AccountRefresh(ctx, *rotate));
  });
  admin("AccountActivateOfficial", seconds(25), [](const ra::Client& c, const base::Context& ctx, const base::Json&) {
    return recordAnswer(c.AccountActivateOfficial(ctx));
  });
  admin("AccountSelectModel", seconds(10), [](const ra::Client& c, const base::Context& ctx, const base::Json& args) {
    auto model = stringArg(args, 0);
    if (!model) return base::Result<base::Json>(base::fail(model.error()));
    return recordAnswer(c.AccountSelectModel(ctx, *model));
  });
  // Registered without the admin helper because the jobs must be cancelled before the client is
  // fetched. They stay cancelled even if the source or the logout then fails.
  r.add(s, "AccountLogout", seconds(15), [this](const base::Context& ctx, const base::Json&) -> base::Result<base::Json> {
    // The background jobs belong to the account being left: both end before the logout.
    manager_.cancelModelInstall();
    manager_.cancelWechatLogin();
    auto client = source_();
    if (!client) return base::fail(client.error());
    return recordAnswer(client->AccountLogout(ctx));
  });
  admin("ExtMCPTest", seconds(25), [](const ra::Client& c, const base::Context& ctx, const base::Json& args) {
    auto server = recordArg<ra::ExternalMCPServer>(args, 0);
    if (!server) return base::Result<base::Json>(base::fail(server.error()));
    return recordAnswer(c.ExtMCPTest(ctx, *server));
  });
  admin("ExtMCPTools", seconds(25), [](const ra::Client& c, const base::Context& ctx, const base::Json& args) {
    auto server = recordArg<ra::ExternalMCPServer>(args, 0);
    if (!server) return base::Result<base::Json>(base::fail(server.error()));
    auto tools = c.ExtMCPTools(ctx, *server);
    if (!tools) return base::Result<base::Json>(base::fail(tools.error()));
    // Built by hand because the result is a list and not a single record. No tools gives an empty
    // array, not an error.
    base::Json list = base::Json::array();
    for (const auto& t : *tools) list.push_back(ra::ToJSON(t));
    return base::Result<base::Json>(list);
  });

  // Host methods: only a managed app has a host to ask.
  using HostFn = std::function<base::Result<base::Json>(const ra::HostClient&, const base::Context&)>;
  // Registers a method that asks the host. The mode is tested at each call, so the methods exist
  // in both modes and simply fail outside managed mode.
  auto host = [&](const char* name, Deadline deadline, HostFn fn) {
    r.add(s, name, deadline, [fn](const base::Context& ctx, const base::Json&) -> base::Result<base::Json> {
      if (!managedMode()) return base::fail(kNotManagedByHost);
      auto path = ra::DefaultHostSocketPath();
      if (!path) return base::fail(path.error());
      return fn(ra::HostClient{.SocketPath = *path}, ctx);
    });
  };
  host("HostStatus", seconds(5), [](const ra::HostClient& c, const base::Context& ctx) { return recordAnswer(c.Status(ctx)); });
  // Makes the raw call with a type and a capability, then drops the content of the reply; the page
  // learns only whether the request succeeded. The deadline is far longer than for the other host
  // methods.
  host("HostInstallInputMethod", seconds(60), [](const ra::HostClient& c, const base::Context& ctx) {
    auto answer = c.call(ctx, "host.ime.install", "host.ime");
    if (!answer) return base::Result<base::Json>(base::fail(answer.error()));
    return base::Result<base::Json>(base::Json());
  });
  host("HostRestartBackground", seconds(8),
       [](const ra::HostClient& c, const base::Context& ctx) { return statusAnswer(c.RestartBackground(ctx)); });
  host("HostRecheckScreenPermission", seconds(8),
       [](const ra::HostClient& c, const base::Context& ctx) { return statusAnswer(c.RecheckScreenPermission(ctx)); });

  // Data methods: the data service's control socket, behind the account check.
  using DataFn = std::function<base::Result<base::Json>(const base::Context&, const base::Json&)>;
  // The access check comes before the handler looks at its arguments, so without access the page
  // gets the access error even for a malformed request, and nothing reaches the data service.
  auto data = [&](const char* name, Deadline deadline, DataFn fn) {
    r.add(s, name, deadline, [this, fn](const base::Context& ctx, const base::Json& args) -> base::Result<base::Json> {
      if (auto access = manager_.requireAssistantAccess(ctx); !access) return base::fail(access.error());
      return fn(ctx, args);
    });
  };
  // Sends one request and returns the record that fits it: the senders of a group when the flag is
  // set, conversation matches otherwise. A reply with the wrong kind of record fails in
  // controlAnswered. The handlers below keep a copy of this lambda.
  auto matches = [this](const base::Context& ctx, const mgmt::ControlRequest& req, bool senders) -> base::Result<base::Json> {
    auto answer = control(ctx, req);
    if (!answer) return base::fail(answer.error());
    const auto& record = senders ? answer->groupSenders : answer->conversationMatches;
    if (auto ok = controlAnswered(*answer, record); !ok) return base::fail(ok.error());
    return *record;
  };
  data("FindConversations", seconds(10), [matches](const base::Context& ctx, const base::Json& args) -> base::Result<base::Json> {
    auto source = stringArg(args, 0);
    auto title = stringArg(args, 1);
    if (!source || !title) return base::fail("invalid_request");
    mgmt::ControlRequest req;
    req.command = "resolve_conversation";
    req.sourceId = *source;
    req.title = trimSpaces(*title);
    // Tested after trimming, so a title of three spaces is refused here, while "  team  " is
    // searched as "team".
    if (req.title.empty()) return base::fail("请输入会话名");
    // Caps the number of matches asked for. The same command in conversationNames sets ids in
    // place of a title and sets no limit.
    req.limit = 8;
    return matches(ctx, req, false);
  });
  // Has no deadline at registration, since its time grows with the list; conversationNames limits
  // each batch instead.
  data("ConversationNames", none, [this](const base::Context& ctx, const base::Json& args) -> base::Result<base::Json> {
    auto source = stringArg(args, 0);
    auto ids = valueArg(args, 1);
    if (!source || !ids || !ids->is_array()) return base::fail("invalid_request");
    std::vector<std::string> list;
    for (const auto& id : *ids) {
      // One id that is not a string refuses the whole list before any request goes out.
      if (!id.is_string()) return base::fail("invalid_request");
      list.push_back(id.get<std::string>());
    }
    return conversationNames(ctx, *source, list);
  });
  // Both methods share one handler body and differ only in the kind they ask for.
  for (auto [name, kind] : {std::pair{"ListDirectConversations", "direct"}, std::pair{"ListGroupConversations", "group"}}) {
    // Copied into a string of its own so that the handler can capture it; the loop variables are
    // gone when the handler runs.
    std::string k = kind;
    data(name, seconds(10), [matches, k](const base::Context& ctx, const base::Json& args) -> base::Result<base::Json> {
      auto source = stringArg(args, 0);
      if (!source) return base::fail(source.error());
      mgmt::ControlRequest req;
      req.command = "list_conversations";
      req.sourceId = *source;
      req.conversationKind = k;
      return matches(ctx, req, false);
    });
  }
  data("ListGroupSenders", seconds(10), [matches](const base::Context& ctx, const base::Json& args) -> base::Result<base::Json> {
    auto source = stringArg(args, 0);
    auto conv = stringArg(args, 1);
    if (!source || !conv) return base::fail("invalid_request");
    mgmt::ControlRequest req;
    req.command = "list_group_senders";
    req.sourceId = *source;
    req.conversationId = *conv;
    // The flag picks the group senders from the reply; with false the call would look for
    // conversation matches and fail.
    return matches(ctx, req, true);
  });

  // Settings methods: the local settings envelope of a managed app.
  auto replyAnswer = [](const base::Result<ra::LocalReply>& reply) -> base::Result<base::Json> {
    if (!reply) return base::fail(reply.error());
    return ra::ToJSON(*reply);
  };
  // Makes two requests and merges them into one answer. The settings are required; the runtime
  // part is an extra.
  r.add(s, "InputMethodSettings", none, [this](const base::Context& ctx, const base::Json&) -> base::Result<base::Json> {
    auto first = settingsCall(ctx, "ime-settings.sock", "ime.settings", "ime.settings.get", nullptr, false, "");
    if (!first) return base::fail(first.error());
    if (!first->settings) return base::fail("invalid_response");
    // Pinned to the instance that answered the first request, so that settings and runtime state
    // are not mixed from two different processes.
    auto runtime = settingsCall(ctx, "ime-settings.sock", "ime.runtime", "ime.runtime.get", nullptr, false,
                                first->instanceId);
    // If the second request fails or brings no runtime, the answer is still sent, with the runtime
    // as the first reply had it.
    if (runtime && runtime->runtime) first->runtime = runtime->runtime;
    return ra::ToJSON(*first);
  });
  // Registers InputMethodSave for true and InputMethodApply for false. They differ in the range
  // check, the message type and whether a value is sent.
  for (bool save : {true, false}) {
    r.add(s, save ? "InputMethodSave" : "InputMethodApply", none,
          [this, save](const base::Context& ctx, const base::Json& args) -> base::Result<base::Json> {
            auto change = recordArg<ra::IMEChange>(args, 0);
            // The parse message is replaced by the general code, so the page cannot tell a
            // malformed record from a change that fails the checks.
            if (!change) return base::fail("invalid_request");
            if (auto ok = checkInputMethodChange(*change, save); !ok) return base::fail(ok.error());
            base::Json fields = {{"requestId", change->requestId},
                                 {"field", change->field},
                                 {"expectedRevision", change->expectedRevision}};
            // Sent only for the field that needs it; the check above has already made sure that it
            // is not empty.
            if (change->field == "pageSize") fields["targetToken"] = change->targetToken;
            if (save) fields["value"] = change->value;
            auto reply = settingsCall(ctx, "ime-settings.sock", "ime.settings",
                                      save ? "ime.settings.set" : "ime.settings.apply", fields, true,
                                      change->instanceId);
            if (!reply) return base::fail(reply.error());
            // A reply alone is not success: it must say accepted and carry an operation id. That
            // id is what InputMethodOperation later takes to ask for the outcome.
            if (!reply->accepted || reply->operationId.empty()) return base::fail("request_unconfirmed");
            return ra::ToJSON(*reply);
          });
  }
  // Starts one of two maintenance jobs, deploy or sync. The answer confirms only that the job was
  // accepted, not that it has finished.
  r.add(s, "InputMethodMaintain", none, [this](const base::Context& ctx, const base::Json& args) -> base::Result<base::Json> {
    auto action = stringArg(args, 0);
    auto request = stringArg(args, 1);
    auto instance = stringArg(args, 2);
    // The presence tests come first, because the later parts dereference the same values.
    if (!action || !request || !instance || (*action != "deploy" && *action != "sync") || request->empty() ||
        instance->empty()) {
      return base::fail("invalid_request");
    }
    auto reply = settingsCall(ctx, "ime-settings.sock", "ime.maintenance", "ime.maintenance.start",
                              base::Json{{"action", *action}, {"requestId", *request}}, true, *instance);
    if (!reply) return base::fail(reply.error());
    if (!reply->accepted || reply->operationId.empty()) return base::fail("request_unconfirmed");
    return ra::ToJSON(*reply);
  });
  r.add(s, "InputMethodOperation", none, [this](const base::Context& ctx, const base::Json& args) -> base::Result<base::Json> {
    auto op = stringArg(args, 0);
    auto instance = stringArg(args, 1);
    if (!op || !instance || op->empty() || instance->empty()) return base::fail("invalid_request");
    auto reply = settingsCall(ctx, "ime-settings.sock", "ime.settings", "ime.settings.operation",
                              base::Json{{"operationId", *op}}, false, *instance);
    if (!reply) return base::fail(reply.error());
    // The reply must speak of the operation that was asked about; the state of another one would
    // be shown as the result of this one.
    if (!reply->operation || reply->operation->id != *op) return base::fail("invalid_response");
    return ra::ToJSON(*reply);
  });
  // A reply without valid progress becomes an error, so a page that gets an answer can rely on its
  // progress record.
  r.add(s, "SettingsSetup", none, [this, replyAnswer](const base::Context& ctx, const base::Json&) -> base::Result<base::Json> {
    auto reply = settingsCall(ctx, "host.sock", "host.setup", "host.setup.get", nullptr, false, "");
    if (reply) {
      if (auto ok = checkSetupProgress(*reply); !ok) return base::fail(ok.error());
    }
    return replyAnswer(reply);
  });
  r.add(s, "SettingsSetupUpdate", none,
        [this, replyAnswer](const base::Context& ctx, const base::Json& args) -> base::Result<base::Json> {
          auto action = stringArg(args, 0);
          auto revision = intArg(args, 1);
          auto request = stringArg(args, 2);
          auto instance = stringArg(args, 3);
          // The presence of the action is tested first, so a missing one makes this false without
          // being dereferenced.
          const bool known = action && (*action == "complete-input" || *action == "complete-assistant" ||
                                        *action == "defer-assistant" || *action == "resume-assistant");
          if (!known || !revision || *revision == 0 || !request || request->empty() || !instance ||
              instance->empty()) {
            return base::fail("invalid_request");
          }
          auto reply = settingsCall(ctx, "host.sock", "host.setup", "host.setup.update",
                                    base::Json{{"action", *action}, {"expectedRevision", *revision}, {"requestId", *request}},
                                    true, *instance);
          if (reply) {
            // The reply to an update must pass the same progress check as a plain read. Failing
            // here means that the answer was unusable, not that the update was refused.
            if (auto ok = checkSetupProgress(*reply); !ok) return base::fail(ok.error());
          }
          return replyAnswer(reply);
        });
  r.add(s, "SettingsReadiness", none, [this](const base::Context& ctx, const base::Json&) -> base::Result<base::Json> {
    // settingsCall tests the mode too, but its error would vanish in the summary below. This test
    // makes it a real failure.
    if (!managedMode()) return base::fail("not_managed");
    const auto started = std::chrono::steady_clock::now();
    auto reply = settingsCall(ctx, "admin.sock", "admin.readiness", "admin.readiness.get", nullptr, false, "");
    // Taken right after the call, so it covers the round trip and not the checks that follow. It
    // is measured for failed calls too and goes into the summary.
    const auto elapsed = std::chrono::steady_clock::now() - started;
    std::optional<ra::Readiness> report;
    // The report must name the same instance as the reply that carries it. In other cases, a
    // failed call included, the summary is made from no report, and the method still answers.
    if (reply && reply->readiness && reply->readiness->instanceId == reply->instanceId) report = reply->readiness;
    return ra::ToJSON(ra::SummarizeReadiness(report, elapsed));
  });
  r.add(s, "SettingsNavigation", none,
        [this](const base::Context& ctx, const base::Json&) -> base::Result<base::Json> { return settingsNavigation(ctx); });
  // Stores the page that is now shown and whether the user chose it. It does not contact the host,
  // so it tests the mode itself instead of leaving that to settingsCall.
  r.add(s, "SettingsNavigate", none, [this](const base::Context&, const base::Json& args) -> base::Result<base::Json> {
    auto page = stringArg(args, 0);
    auto byUser = boolArg(args, 1);
    if (!page || !byUser) return base::fail("invalid_request");
    if (!managedMode()) return base::fail("not_managed");
    ra::Navigation* nav = navigation();
    if (!nav) return base::fail("preferences_unavailable");
    return statusAnswer(nav->Save(*page, *byUser));
  });
  // Tells the host how an intent ended, applied or declined, with the sequence number and instance
  // it came with. Other words are refused before anything is sent.
  r.add(s, "SettingsNavigationAck", none, [this](const base::Context& ctx, const base::Json& args) -> base::Result<base::Json> {
    auto seq = intArg(args, 0);
    auto result = stringArg(args, 1);
    auto instance = stringArg(args, 2);
    if (!seq || *seq == 0 || !result || (*result != "applied" && *result != "declined") || !instance ||
        instance->empty()) {
      return base::fail("invalid_request");
    }
    auto reply = settingsCall(ctx, "host.sock", "host.settings", "host.settings.ack",
                              base::Json{{"seq", *seq}, {"result", *result}}, false, *instance);
    if (!reply) return base::fail(reply.error());
    // The content of the reply is not passed on; a reply without an error is enough.
    return base::Json();
  });

  // Works outside managed mode as well. The name is turned into a fixed address first, and an
  // unknown one fails before the manager is asked to open anything.
  r.add(s, "OpenSystemSettings", none, [this](const base::Context&, const base::Json& args) -> base::Result<base::Json> {
    auto pane = stringArg(args, 0);
    if (!pane) return base::fail(pane.error());
    auto address = settingsPaneAddress(*pane);
    if (!address) return base::fail(address.error());
    return statusAnswer(manager_.openAddress(*address));
  });
}

}  // namespace quornell::ui
