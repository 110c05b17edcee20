/*
 * Carries one request to the data service over a Unix socket and turns the one-line JSON answer
 * into a ControlResponse. SendControl checks the root and the socket file, connects, writes the
 * line that ToLine builds, reads one line back and hands it to DecodeControlResponse. Decoding
 * fills a default-constructed response field by field, so a top-level key that is absent or null
 * leaves its default, and one bad field fails the whole reply. ToJson goes the other way, from a
 * decoded response to JSON.
 */
#include "dataplane/internal/mgmt/control.h"

#include <sys/stat.h>

#include "dataplane/internal/mgmt/views.h"
#include "shared/base/files.h"
#include "shared/base/linesock.h"

namespace quornell::mgmt {

// Two places give it: validateSocket when the file is missing, and SendControl when the connect is
// refused or finds no file.
const base::Error kErrNotRunning = base::Error::sentinel("Quornell sync daemon is not running");

// Keys appear in the order of these calls, the media configuration first when it is set. The tests
// compare whole request lines, so moving a call changes the text they expect.
std::string ControlRequest::ToLine() const {
  base::JsonObjectWriter w;
  if (mediaConfig) w.field("mediaConfig", domain::ToJson(*mediaConfig));
  w.field("command", command)
      .field_if_nonempty("candidateId", candidateId)
      .field_if_nonempty("scope", scope)
      .field_if_nonempty("choice", choice)
      .field_if_nonempty("sourceId", sourceId)
      .field_if_nonempty("storeId", storeId);
  if (expectedRevision) w.field("expectedRevision", *expectedRevision);
  if (!expectedRevisions.empty()) {
    base::Json revs = base::Json::object();
    for (const auto& [k, v] : expectedRevisions) revs[k] = v;
    w.field("expectedRevisions", revs);
  }
  w.field_if_nonempty("requestId", requestId)
      .field_if_nonempty("limit", limit)
      .field_if_nonempty("offset", offset)
      .field_if_nonempty("attachmentKind", attachmentKind)
      .field_if_nonempty("attachmentState", attachmentState)
      .field_if_nonempty("title", title);
  if (!conversationIds.empty()) w.field("conversationIds", base::Json(conversationIds));
  w.field_if_nonempty("conversationId", conversationId).field_if_nonempty("conversationKind", conversationKind);
  return w.str();
}

base::Json ControlResponse::ToJson() const {
  base::Json j = base::Json::object();
  if (mediaConfig) j["mediaConfig"] = domain::ToJson(*mediaConfig);
  // A false accepted and a zero savedRevision are left out, so a reader of this JSON must take a
  // missing key as the default.
  if (accepted) j["accepted"] = true;
  if (savedRevision != 0) j["savedRevision"] = savedRevision;
  j["ok"] = ok;
  if (!error.empty()) j["error"] = error;
  if (status) j["status"] = *status;
  if (!sources.empty()) {
    base::Json s = base::Json::object();
    for (const auto& [k, v] : sources) s[k] = v;
    j["sources"] = std::move(s);
  }
  if (attachments) j["attachments"] = *attachments;
  if (build) j["build"] = *build;
  if (conversationMatches) j["conversationMatches"] = *conversationMatches;
  if (groupSenders) j["groupSenders"] = *groupSenders;
  return j;
}

namespace {

// The overload is picked by the type of the target field. An absent key and a null both succeed
// without touching `out`; a value of another type is an error, so neither 1 nor "true" passes for
// true.
base::Status take_scalar(const base::Json& obj, const char* key, bool& out) {
  const base::Json* v = base::find_member(obj, key);
  if (v == nullptr || v->is_null()) return base::ok();
  if (!v->is_boolean()) return base::fail(std::string("json: ") + key + ": want true or false");
  out = v->get<bool>();
  return base::ok();
}

base::Status take_scalar(const base::Json& obj, const char* key, int64_t& out) {
  const base::Json* v = base::find_member(obj, key);
  if (v == nullptr || v->is_null()) return base::ok();
  // The range test has to come before the signed read: 9223372036854775807 passes, while
  // 9223372036854775808 is held as unsigned and refused. A number with a fraction part, such as
  // 3.0, is not an integer here.
  if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)))
    return base::fail(std::string("json: ") + key + ": want a 64-bit integer");
  out = v->get<int64_t>();
  return base::ok();
}

base::Status take_scalar(const base::Json& obj, const char* key, std::string& out) {
  const base::Json* v = base::find_member(obj, key);
  if (v == nullptr || v->is_null()) return base::ok();
  if (!v->is_string()) return base::fail(std::string("json: ") + key + ": want a text");
  out = v->get<std::string>();
  return base::ok();
}

base::Status take_record(const base::Json& obj, const char* key, const ViewSchema& schema,
                         std::optional<base::Json>& out) {
  const base::Json* v = base::find_member(obj, key);
  if (v == nullptr || v->is_null()) return base::ok();
  auto r = NormalizeView(*v, schema);
  // Passed on without a prefix, since the text already names the schema and the field, as in
  // "SyncStatusView.revision".
  if (!r) return base::fail(r.error());
  out = std::move(*r);
  return base::ok();
}

base::Status take_sources(const base::Json& obj, std::map<std::string, base::Json>& out) {
  const base::Json* v = base::find_member(obj, "sources");
  if (v == nullptr || v->is_null()) return base::ok();
  if (!v->is_object()) return base::fail("json: sources: want an object");
  for (const auto& [id, entry] : v->items()) {
    // A null entry is not skipped as a null key is; it goes through the schema too. On a failure
    // the entries stored before it stay in `out`, but DecodeControlResponse then drops the
    // half-filled response.
    auto r = NormalizeView(entry, kSourceStatus);
    if (!r) return base::fail(r.error());
    out[id] = std::move(*r);
  }
  return base::ok();
}

base::Status decode_fields(const base::Json& obj, ControlResponse& r) {
  if (const base::Json* media = base::find_member(obj, "mediaConfig"); media != nullptr && !media->is_null()) {
    auto view = domain::MediaConfigViewFromJson(*media);
    if (!view) return base::fail(view.error());
    r.mediaConfig = *view;
  }
  // The braces run all the take_ calls, left to right, before the loop looks at the first result.
  // With two bad fields the error returned is that of the earlier one in this list.
  for (auto st : {take_scalar(obj, "accepted", r.accepted), take_scalar(obj, "savedRevision", r.savedRevision),
                  take_scalar(obj, "ok", r.ok), take_scalar(obj, "error", r.error),
                  take_record(obj, "status", kSyncStatusView, r.status), take_sources(obj, r.sources),
                  take_record(obj, "attachments", kAttachmentListView, r.attachments),
                  take_record(obj, "build", kBuildInfo, r.build),
                  take_record(obj, "conversationMatches", kConversationMatchesView, r.conversationMatches),
                  take_record(obj, "groupSenders", kGroupSendersView, r.groupSenders)}) {
    if (!st) return st;
  }
  return base::ok();
}

base::Status validateSocket(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, so a symbolic link to a good socket fails the S_ISSOCK test
  // below; stat would follow it.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::fail(kErrNotRunning);
    return base::fail(base::os_error("lstat", path, errno));
  }
  // The mask keeps the setuid, setgid and sticky bits beside the nine permission bits, so 0660 and
  // 01600 are both refused.
  if (!S_ISSOCK(st.st_mode) || (st.st_mode & 07777) != 0600) {
    return base::fail("control endpoint is not a 0600 unix socket: " + path);
  }
  return base::ok();
}

}  // namespace

base::Result<ControlResponse> DecodeControlResponse(std::string_view line) {
  auto doc = base::parse_strict(line);
  if (!doc) return base::fail(doc.error());
  if (!doc->is_object()) return base::fail("json: control response: want an object");
  ControlResponse r;
  if (auto st = decode_fields(*doc, r); !st) return base::fail(st.error());
  return r;
}

base::Result<ControlResponse> SendControl(const base::Context& ctx, const std::string& root,
                                          const ControlRequest& request, base::Clock& clock) {
  if (root.empty() || root[0] != '/') return base::fail("data root must be absolute");
  const std::string path = base::join_path(root, "control.sock");
  if (auto st = validateSocket(path); !st) return base::fail(st.error());

  // One deadline covers connect, write and read together: if connecting takes 2 s, 3 s remain for
  // the rest.
  const base::Context bounded = ctx.with_timeout(clock, kControlTimeout);
  auto conn = base::unix_connect(path, bounded);
  if (!conn) {
    // The file can vanish between the check above and the connect, so a missing path has to be
    // handled here as well.
    if (base::is(conn.error(), base::kErrRefused) || base::is(conn.error(), base::kErrNotExist))
      return base::fail(kErrNotRunning);
    return base::fail(base::Error::wrapping("connect control endpoint: " + conn.error().message(), conn.error()));
  }
  if (auto st = base::write_line(conn->get(), request.ToLine(), bounded); !st) {
    return base::fail(base::Error::wrapping("send control request: " + st.error().message(), st.error()));
  }
  // The reader's limit does not count the newline, hence the minus one: 4194303 bytes and a
  // newline fill the 4194304 allowed.
  base::LineReader reader(conn->get(), kMaxControlReply - 1);
  auto line = reader.read_line(bounded);
  if (!line) {
    if (base::is(line.error(), base::kErrLineTooLong)) return base::fail("control response too large");
    return base::fail(base::Error::wrapping("read control response: " + line.error().message(), line.error()));
  }
  auto reply = DecodeControlResponse(*line);
  if (!reply) {
    return base::fail(base::Error::wrapping("decode control response: " + reply.error().message(), reply.error()));
  }
  return reply;
}

}  // namespace quornell::mgmt
