/*
 * Opens one snapshot of the data service for an input certificate, serves reads from it and
 * records what they returned. OpenSnapshot sets token_ and head_, which later reads depend on.
 * Tool adds the token to the arguments and hands them to Read, which sends them through call,
 * checks the answer and then appends to refs_ and queries_. Context reads also move lower_ back to
 * the earliest message they saw. finish compares lower_ and head_ with a new certificate, so it
 * belongs after the last read; close gives the token back.
 */
#include "assistant/internal/contextpack/certified_session.h"

#include "assistant/internal/contextpack/input_scope.h"
#include "assistant/internal/contextpack/item_json.h"
#include "assistant/internal/contextpack/item_rules.h"
#include "assistant/internal/dataplanectl/input_gate.h"
#include "assistant/internal/mcpclient/errors.h"

namespace quornell::contextpack {

namespace {

// A missing, null or "" query counts as empty: {"sort":"TIME_DESC"} is a latest-only read, the
// same with "query":"爬山" is not. Read demands authority for such a read and signs its newest item
// alone.
bool IsLatestOnly(std::string_view tool, const Json& args) {
  if (tool != "search_messages") return false;
  auto q = args.find("query");
  bool empty_query = q == args.end() || q->is_null() || (q->is_string() && q->get<std::string>().empty());
  auto s = args.find("sort");
  return empty_query && s != args.end() && s->is_string() && s->get<std::string>() == "TIME_DESC";
}

bool RefComplete(const Item& it) {
  return !it.ref.messageIdentityId.empty() && !it.ref.messageVersionId.empty() && !it.ref.contentHash.empty();
}

// A sender is required except on a system notice. A zero sentAt is refused because lower_ uses
// zero for "nothing read yet".
bool ItemOk(const Item& it) {
  return (it.fromSelf.has_value() || isSystemNotice(it)) && RefComplete(it) && !it.conversationId.empty() &&
         !it.sentAt.is_zero();
}

// `truncated` present and false.
bool NotTruncated(const Json& meta) {
  if (!meta.is_object()) return false;
  auto it = meta.find("truncated");
  return it != meta.end() && it->is_boolean() && !it->get<bool>();
}

}  // namespace

base::Error InputReasonError(std::string_view reason) {
  if (reason.empty() || reason == "input_pending" || reason == "conversation_input_unsupported") {
    return ErrInputPending;
  }
  return ErrInputRejected;
}

CertifiedSession::CertifiedSession(ToolCaller& caller, dataplanectl::InputGate& gate,
                                   dataplanectl::ConversationInput cert, std::chrono::nanoseconds close_timeout)
    : caller_(caller), gate_(gate), cert_(std::move(cert)), close_timeout_(close_timeout) {}

CertifiedSession::~CertifiedSession() { close(); }

base::Status CertifiedSession::OpenSnapshot(const base::Context& ctx) {
  Json args = Json::object();
  args["consistency"] = "authority";
  args["sourceIds"] = Json::array({"wechat"});
  auto opened = call(ctx, "open_snapshot", args);
  if (!opened) {
    const base::Error& cause = opened.error();
    return base::fail(base::Error::wrapping(ErrInputPending.message() + ": " + cause.message(), ErrInputPending,
                                            std::string(cause.code())));
  }
  const Json& data = opened->data;
  if (!data.is_object() || !data.contains("snapshotToken") || !data["snapshotToken"].is_string() ||
      data["snapshotToken"].get<std::string>().empty()) {
    return base::fail(ErrInputPending);
  }
  // Stored before the bounds are checked, so that close() below has a token to release when no
  // bound fits.
  token_ = data["snapshotToken"].get<std::string>();
  auto bounds = data.find("sourceBounds");
  if (bounds != data.end() && bounds->is_array()) {
    for (const Json& b : *bounds) {
      if (!b.is_object() || b.value("sourceId", Json()) != cert_.source_id ||
          b.value("storeId", Json()) != cert_.store_id) {
        continue;
      }
      // The first bound with matching ids decides. With a commit of 100, a head of 100 is accepted
      // and 99 ends the search in failure.
      auto h = b.find("messageHeadCommitSeq");
      if (h != b.end() && h->is_number_integer() && h->get<int64_t>() >= cert_.message_commit) {
        head_ = h->get<int64_t>();
        return base::ok();
      }
      break;
    }
  }
  close();
  return base::fail(ErrInputPending);
}

base::Result<InputSession::Answer> CertifiedSession::call(const base::Context& ctx, std::string_view tool,
                                                          const Json& args) {
  // The checks in Read need the envelope's meta, so a caller that cannot give one is refused
  // before anything is sent.
  auto* env = dynamic_cast<EnvelopeCaller*>(&caller_);
  if (env == nullptr) return base::fail(ErrInputPending);
  auto res = env->ToolEnvelope(ctx, tool, args);
  if (!res) return base::fail(res.error());
  return Answer{std::move(res->data), std::move(res->meta)};
}

void CertifiedSession::close() {
  if (token_.empty()) return;
  Json args = Json::object();
  args["snapshotToken"] = token_;
  // Cleared before the request, so a repeated close() returns at once even if this request fails;
  // args already holds its own copy.
  token_.clear();
  base::Context fresh = base::Context::detached(close_timeout_);
  (void)call(fresh, "close_snapshot", args);
}

base::Result<Json> CertifiedSession::Tool(const base::Context& ctx, std::string_view tool, const Json& args) {
  // Answered from memory: an assembler reading through this session gets the token already held,
  // and its close_snapshot leaves that token usable for later reads.
  if (tool == "open_snapshot") {
    Json out = Json::object();
    out["snapshotToken"] = token_;
    out["messageHeadCommitSeq"] = head_;
    return out;
  }
  if (tool == "close_snapshot") return Json::object();
  Json copied = copyArgs(args);
  if (tool == "search_messages" || tool == "hybrid_search") boundOwnSearch(cert_, copied);
  copied["snapshotToken"] = token_;
  return Read(ctx, tool, std::move(copied));
}

base::Result<Json> CertifiedSession::Read(const base::Context& ctx, std::string_view tool, Json args) {
  auto answer = call(ctx, tool, args);
  if (!answer) {
    const base::Error& err = answer.error();
    if (mcpclient::IsToolError(err, "anchor_not_current_in_snapshot") || mcpclient::IsToolError(err, "not_visible")) {
      return base::fail(ErrInputChanged);
    }
    return base::fail(err);
  }
  const bool context = tool == "get_message_context";
  if (!context && tool != "search_messages" && tool != "hybrid_search") return std::move(answer->data);
  Json data = std::move(answer->data);
  ScopedContext scoped;
  if (context) {
    if (!NotTruncated(answer->meta)) return base::fail(ErrInputPending);
    auto within = contextWithinScope(cert_, data, args);
    if (!within) return base::fail(within.error());
    scoped = std::move(*within);
    data = scoped.data;
  }
  if (!data.is_object() || !data.contains("items") || !data["items"].is_array()) return base::fail(ErrInputPending);
  if (context && (!data.contains("hasMoreBefore") || !data.contains("hasMoreAfter"))) {
    return base::fail(ErrInputPending);
  }
  const bool latest = IsLatestOnly(tool, args);
  if ((context || latest) && !authorityMeta(answer->meta, head_)) return base::fail(ErrInputPending);
  auto items = DecodeItems(data);
  if (!items) return base::fail(ErrInputPending);
  for (const Item& it : *items) {
    if (!ItemOk(it)) return base::fail(ErrInputPending);
    if (context && it.conversationId == cert_.conversation_id && (lower_.is_zero() || it.sentAt < lower_)) {
      lower_ = it.sentAt;
    }
  }
  // Clipping dropped older messages, so the evidence reaches back to the bound: with the oldest
  // kept item 180 minutes old and the bound at 180.5, lower_ becomes the bound.
  if (scoped.clipped && cert_.lower_bound < lower_) lower_ = cert_.lower_bound;
  refs_.insert(refs_.end(), items->begin(), items->end());
  // The token belongs to this snapshot; removing it before signing keeps it out of both the
  // signature and the stored arguments.
  args.erase("snapshotToken");
  InputQuery q;
  q.ScopeLowerBound = scoped.scoped ? cert_.lower_bound : base::Time{};
  q.Name = std::string(tool);
  q.LatestOnly = latest;
  // Only the newest item is signed, so a change further down the page leaves this signature as it
  // was.
  if (latest) {
    std::vector<Item> first;
    if (!items->empty()) first.push_back(items->front());
    q.Signature = inputSignature(first, Json::object());
  } else {
    q.Signature = queryInputSignature(tool, args, *items, data);
  }
  q.Args = std::move(args);
  queries_.push_back(std::move(q));
  return data;
}

base::Status CertifiedSession::finish(const base::Context& ctx) {
  dataplanectl::InputCheck again = gate_.Check(ctx, cert_.conversation_id);
  if (!again.supported || !again.reason.empty() || !again.certificate) {
    return base::fail(InputReasonError(again.supported ? again.reason : ""));
  }
  const dataplanectl::ConversationInput& now = *again.certificate;
  // Checked ahead of state and range, so a changed store, source or account is a rejection even
  // when the certificate is also behind.
  if (now.store_id != cert_.store_id || now.source_id != cert_.source_id || now.account_id != cert_.account_id) {
    return base::fail(ErrInputRejected);
  }
  // A head of 100 no longer covers a commit of 101, and evidence older than a raised lower bound
  // is no longer certified.
  if (now.state != "ready" || lower_ < now.lower_bound || now.message_commit > head_ ||
      now.verified_through < cert_.verified_through) {
    return base::fail(ErrInputPending);
  }
  return base::ok();
}

}  // namespace quornell::contextpack
