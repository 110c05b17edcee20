/*
 * Decides whether the tool reads an agent made still hold as evidence for a draft. A recorded
 * payload is first decoded; certification then derives the head and the conversations it touched
 * and asks the input gate about each conversation. Validation replays the reads in recorded order
 * in a new session, certifies each successful replay and compares its content, carrying a map of
 * paging cursors from one read to the next. A separate check tells whether a message event could
 * change what the evidence saw, answering yes when it cannot tell.
 */
#include "assistant/internal/contextpack/agent_reads.h"

#include <map>
#include <optional>
#include <string>

#include "assistant/internal/contextpack/assembler.h"
#include "assistant/internal/contextpack/certified_session.h"
#include "assistant/internal/contextpack/errors.h"
#include "assistant/internal/contextpack/input_scope.h"
#include "assistant/internal/contextpack/item_json.h"
#include "assistant/internal/dataplanectl/input_gate.h"
#include "assistant/internal/mcpclient/errors.h"
#include "shared/base/time.h"

namespace quornell::contextpack {

const base::Error ErrMissingAgentInput = base::Error::sentinel("contextpack: missing agent input");

base::Result<InputEvidence> WithAgentReads(const std::optional<InputEvidence>& evidence,
                                           const std::vector<ToolRead>& reads) {
  if (!evidence) return base::fail(ErrMissingAgentInput);
  InputEvidence out = *evidence;
  // The agent reads are replaced while the Voice entries below are appended, so passing a result
  // back in would add the reads' Voice entries a second time.
  out.Agent = reads;
  for (const ToolRead& r : reads) out.Voice.insert(out.Voice.end(), r.Voice.begin(), r.Voice.end());
  return out;
}

}  // namespace quornell::contextpack

namespace quornell::contextpack {

namespace {

using OJson = nlohmann::ordered_json;

// args is filled for both outcomes; meta and data are set just for a successful read, error just
// for a failed one.
struct decodedRead {
  bool ok = false;
  OJson meta, data, error, args;
};

// Checks the shape before anything else looks at the read. A malformed payload is ErrInputPending,
// not a rejection, and callers pass that error on unchanged.
base::Result<decodedRead> decodeRead(const ToolRead& read) {
  const OJson& p = read.Payload;
  if (!p.is_object() || !p.contains("ok") || !p["ok"].is_boolean()) return base::fail(ErrInputPending);
  // Required of failed reads too, because validateAgentReads replays them with these arguments.
  if (!read.Args.is_object()) return base::fail(ErrInputPending);
  decodedRead d;
  d.ok = p["ok"].get<bool>();
  d.args = read.Args;
  if (d.ok) {
    if (!p.contains("meta") || !p.contains("data")) return base::fail(ErrInputPending);
    d.meta = p["meta"];
    d.data = p["data"];
  } else {
    if (!p.contains("error") || !p["error"].is_object()) return base::fail(ErrInputPending);
    const OJson& code = p["error"].value("code", OJson());
    // A failure without a code could not be compared with the replay's failure, so it is not
    // accepted as a recorded outcome.
    if (!code.is_string() || code.get<std::string>().empty()) return base::fail(ErrInputPending);
    d.error = p["error"];
  }
  return d;
}

std::optional<int64_t> headOf(const OJson& v) {
  // A head written as 5.0 or "5" counts as no head; the optional keeps that apart from a real head
  // of 0.
  if (!v.is_number_integer()) return std::nullopt;
  return v.get<int64_t>();
}

// The message head the read saw; none for two or more source bounds or a bound of another store.
std::optional<int64_t> readHead(const OJson& meta, std::string_view store_id) {
  if (!meta.is_object()) return std::nullopt;
  const OJson bounds = meta.value("sourceBounds", OJson());
  // An absent, null or empty sourceBounds means the head stands at the top level of meta. Once a
  // bound is given, its own head is used and the top-level one is ignored.
  if (bounds.is_null() || (bounds.is_array() && bounds.empty())) {
    return meta.contains("messageHeadCommitSeq") ? headOf(meta["messageHeadCommitSeq"]) : std::nullopt;
  }
  if (!bounds.is_array() || bounds.size() != 1 || !bounds[0].is_object()) return std::nullopt;
  const OJson& b = bounds[0];
  if (b.value("sourceId", OJson()) != "wechat" || b.value("storeId", OJson()) != store_id) return std::nullopt;
  return b.contains("messageHeadCommitSeq") ? headOf(b["messageHeadCommitSeq"]) : std::nullopt;
}

// A missing, non-string or unparseable time becomes the zero time. readConversations stores that
// as unbounded, which makes certification demand more, not less.
base::Time timeOf(const OJson& v) {
  if (!v.is_string()) return {};
  auto t = base::parse_rfc3339(v.get<std::string>());
  return t ? *t : base::Time{};
}

// Each conversation the read touched with the earliest time it reached into it (zero: unbounded).
std::optional<std::map<std::string, base::Time>> readConversations(const OJson& args, const OJson& data) {
  std::map<std::string, base::Time> out;
  if (args.contains("filters") && args["filters"].is_object()) {
    const OJson& f = args["filters"];
    const base::Time from = timeOf(f.value("sentAtFrom", OJson()));
    const OJson ids = f.value("conversationIds", OJson());
    if (ids.is_array()) {
      for (const OJson& id : ids) {
        // Conversations named in the filter count as touched even when no item came back from
        // them, since their absence from the result is also something the agent saw.
        if (id.is_string() && !id.get<std::string>().empty()) out.emplace(id.get<std::string>(), from);
      }
    }
  }
  if (!data.is_object() || !data.contains("items") || !data["items"].is_array()) return std::nullopt;
  for (const OJson& item : data["items"]) {
    if (!item.is_object()) return std::nullopt;
    const OJson id = item.value("conversationId", OJson());
    if (!id.is_string() || id.get<std::string>().empty()) continue;
    const base::Time at = timeOf(item.value("sentAt", OJson()));
    auto [it, fresh] = out.emplace(id.get<std::string>(), at);
    // The earliest time wins: a filter starting at 10:00 and an item sent at 09:00 leave 09:00 as
    // the time to certify from.
    if (!fresh && !at.is_zero() && at < it->second) it->second = at;
  }
  // With no conversation to ask the gate about there is nothing to prove the read by, so the
  // caller ends as pending instead of certifying an empty set.
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::string semanticReadValue(const nlohmann::ordered_json& value) { return contextpack::semanticRead(value); }

std::string semanticRead(std::string_view raw) {
  // The third argument turns exceptions off, so bad text yields a discarded value rather than a
  // throw.
  OJson v = OJson::parse(raw, nullptr, false);
  if (v.is_discarded()) return {};
  return semanticReadValue(v);
}

base::Status CertifyAgentRead(const base::Context& ctx, dataplanectl::InputGate* gate, const InputEvidence* evidence,
                              const ToolRead& read) {
  base::Result<decodedRead> d = decodeRead(read);
  if (!d) return base::fail(d.error());
  // Stands before the null checks below, so failed reads and snapshot or server-info reads are
  // certified even without a gate or evidence.
  if (!d->ok || read.Name == "get_server_info" || read.Name == "open_snapshot" || read.Name == "close_snapshot") {
    return {};
  }
  if (evidence == nullptr || gate == nullptr) return base::fail(ErrInputPending);
  // The head and the conversations are worked out before the loop, so a read that lacks either
  // costs no gate request.
  const std::optional<int64_t> head = readHead(d->meta, evidence->StoreID);
  if (!head) return base::fail(ErrInputPending);
  const auto touched = readConversations(d->args, d->data);
  if (!touched) return base::fail(ErrInputPending);
  // The map holds each conversation once, so the gate is asked once per conversation however many
  // items it has. The first one that fails decides the result.
  for (const auto& [conv, from] : *touched) {
    dataplanectl::InputCheck check = gate->Check(ctx, conv);
    if (!check.supported) return base::fail(ErrInputPending);
    if (!check.reason.empty()) return base::fail(InputReasonError(check.reason));
    if (!check.certificate) return base::fail(ErrInputPending);
    const dataplanectl::ConversationInput& cert = *check.certificate;
    // A certificate for another account or store is a rejection, unlike the pending results around
    // it, which mean that proof is lacking for now.
    if (cert.account_id != evidence->AccountID || cert.store_id != evidence->StoreID) {
      return base::fail(ErrInputRejected);
    }
    // An unbounded read needs a certificate that nothing precedes its lower bound.
    if (from.is_zero() && !cert.exhausted_before) return base::fail(ErrInputPending);
    // Both limits are inclusive: a read reaching back exactly to lower_bound passes, and so does a
    // head equal to message_commit. With message_commit 5, a head of 4 is pending.
    if (cert.state != "ready" || (!from.is_zero() && from < cert.lower_bound) || *head < cert.message_commit) {
      return base::fail(ErrInputPending);
    }
  }
  return {};
}

namespace {

bool isMetaRead(std::string_view name) {
  return name == "get_server_info" || name == "open_snapshot" || name == "close_snapshot";
}

// The replay's own arguments: the session's snapshot and the replay's cursor in place of the recorded one.
base::Result<OJson> replayArgs(const OJson& recorded, const InputEvidence& evidence, const InputSession& session,
                               const std::map<std::string, std::string>& cursors) {
  // Works on a copy, because the recorded arguments are used again later to certify the replayed
  // answer.
  OJson args = recorded;
  if (auto it = args.find("sourceId"); it != args.end() && it->is_string() && *it != "wechat") {
    return base::fail(ErrInputRejected);
  }
  if (auto it = args.find("storeId"); it != args.end() && it->is_string() && *it != evidence.StoreID) {
    return base::fail(ErrInputRejected);
  }
  // Set whether or not the recorded arguments had a token, so the replay reads from the session's
  // snapshot.
  args["snapshotToken"] = session.snapshot_token();
  if (auto it = args.find("cursor"); it != args.end() && it->is_string() && !it->get<std::string>().empty()) {
    auto mapped = cursors.find(it->get<std::string>());
    // A cursor is known once the page that returned it has been replayed. One without such an
    // earlier read cannot be translated, and sending the recorded value would mix two sessions.
    if (mapped == cursors.end()) return base::fail(ErrInputPending);
    *it = mapped->second;
  }
  return args;
}

// An empty next is a cursor that was present but blank, which validateAgentReads treats
// differently from none.
struct pageMeta {
  std::optional<std::string> next;  // nextCursor, absent or null: none
  bool truncated = false;
};

std::optional<pageMeta> decodePageMeta(const OJson& meta) {
  if (!meta.is_object()) return std::nullopt;
  pageMeta m;
  if (auto it = meta.find("nextCursor"); it != meta.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    m.next = it->get<std::string>();
  }
  auto t = meta.find("truncated");
  // Unlike nextCursor, truncated must be present: without it nobody can tell whether the two pages
  // were cut off alike.
  if (t == meta.end() || !t->is_boolean()) return std::nullopt;
  m.truncated = t->get<bool>();
  return m;
}

}  // namespace

// Stops at the first read that settles the matter, so an early change gives false even if a later
// read would have been pending or rejected. The reads must stay in recorded order, since a page's
// cursor is learnt from the page before it.
base::Result<bool> validateAgentReads(const base::Context& ctx, dataplanectl::InputGate* gate, InputSession& session,
                                      const InputEvidence& evidence) {
  std::map<std::string, std::string> cursors;  // recorded cursor -> the replay's
  for (const ToolRead& read : evidence.Agent) {
    base::Result<decodedRead> d = decodeRead(read);
    if (!d) return base::fail(d.error());
    if (isMetaRead(read.Name)) continue;
    base::Result<OJson> args = replayArgs(d->args, evidence, session, cursors);
    if (!args) return base::fail(args.error());
    base::Result<InputSession::Answer> again = session.call(ctx, read.Name, *args);
    // A recorded failure is unchanged when the replay fails with the same code, pending when it
    // fails otherwise, and changed when it now succeeds.
    if (!d->ok) {
      if (!again) {
        auto tool = mcpclient::ToolErrorOf(again.error());
        if (tool && tool->Code == d->error["code"].get<std::string>()) continue;
        return base::fail(ErrInputPending);
      }
      return false;
    }
    if (!again) {
      const base::Error& err = again.error();
      // These two codes count as a change in what the read returns; other failures leave the
      // question open.
      if (mcpclient::IsToolError(err, "not_visible") || mcpclient::IsToolError(err, "anchor_not_current_in_snapshot")) {
        return false;
      }
      return base::fail(ErrInputPending);
    }
    ToolRead replayed;
    replayed.Name = read.Name;
    // Certification reads the filters from the recorded arguments, while the head and items come
    // from the fresh answer.
    replayed.Args = d->args;
    replayed.Payload = OJson{{"ok", true}, {"data", again->data}, {"meta", again->meta}};
    if (auto st = CertifyAgentRead(ctx, gate, &evidence, replayed); !st) return base::fail(st.error());
    // The two search tools must also have their meta accepted by authorityMeta for the session's
    // head before their content is compared.
    if ((read.Name == "search_messages" || read.Name == "hybrid_search") &&
        !authorityMeta(again->meta, static_cast<int64_t>(session.head()))) {
      return base::fail(ErrInputPending);
    }
    // The presence of SafePayload selects the comparison, and the same form is applied to both
    // sides so that like is compared with like.
    const bool relayed = !read.SafePayload.is_null();
    if (relayed ? agentMessageSemantic(again->data) != agentMessageSemantic(d->data)
                : semanticReadValue(again->data) != semanticReadValue(d->data)) {
      return false;
    }
    const auto was = decodePageMeta(d->meta);
    const auto now = decodePageMeta(again->meta);
    if (!was || !now) return base::fail(ErrInputPending);
    // Cursor values belong to their own session, so just their presence is compared. This also
    // guarantees that now->next holds a value in the block below.
    if (was->truncated != now->truncated || was->next.has_value() != now->next.has_value()) return false;
    if (was->next && !was->next->empty()) {
      if (now->next->empty()) return false;
      // For example rec-1 maps to new-1, and a later recorded read with cursor rec-1 is then sent
      // with new-1.
      cursors[*was->next] = *now->next;
    }
    // Asks the gate again after the comparison, so an unchanged verdict needs the answer to be
    // certified both before and after it.
    if (auto st = CertifyAgentRead(ctx, gate, &evidence, replayed); !st) return base::fail(st.error());
  }
  return true;
}

// Returns false in a single case, at the final time comparison: the event is older than everything
// read and nothing else ties it to the evidence. Whatever cannot be decoded or placed counts as
// affected.
bool InputEvidence::Affected(std::string_view conversation_id, std::string_view identity_id,
                             base::Time sent_at) const {
  if (conversation_id != ConversationID) return true;
  std::optional<base::Time> oldest;
  for (const InputQuery& q : Queries) {
    // Other queries add nothing to oldest. If no context query covers the conversation, oldest
    // stays empty and the answer is true.
    if (q.Name != "get_message_context") continue;
    OJson sig = OJson::parse(q.Signature, nullptr, false);
    if (!sig.is_object() || !sig.contains("Refs") || !sig["Refs"].is_array()) return true;
    struct sigRef {
      std::string conv;
      MessageRef ref;
      base::Time at;
    };
    std::vector<sigRef> refs;
    for (const OJson& e : sig["Refs"]) {
      if (!e.is_object() || !e.contains("Conv") || !e["Conv"].is_string() || !e.contains("Ref")) return true;
      auto ref = DecodeRef(e["Ref"]);
      if (!ref) return true;
      refs.push_back({e["Conv"].get<std::string>(), *ref, timeOf(e.value("At", OJson()))});
    }
    const OJson& args = q.Args;
    // An absent before means no earlier messages were asked for, so the start-of-history test
    // below cannot hold.
    double before = 0;
    if (args.is_object() && args.contains("before")) {
      if (!args["before"].is_number()) return true;
      before = args["before"].get<double>();
    }
    if (!args.is_object() || !args.contains("anchor")) return true;
    auto anchor = DecodeRef(args["anchor"]);
    if (!anchor) return true;
    // i ends as the anchor's position, which is the number of messages the read found ahead of it.
    size_t i = 0;
    while (i < refs.size() && !(refs[i].ref == *anchor)) ++i;
    // Also catches an empty list, so refs.front() below has an element to return.
    if (i == refs.size()) return true;
    // The read found fewer earlier messages than it asked for: it reached the start of what was visible.
    if (refs.front().conv == conversation_id && double(i) < before &&
        (sent_at.is_zero() || !(sent_at < q.ScopeLowerBound))) {
      // With m4 and the anchor m5, i is 1. Asking for 3 earlier messages gives 1 < 3, so an older
      // message inside the query's scope would have been included; asking for 1 does not.
      return true;
    }
    for (const sigRef& r : refs) {
      if (r.conv != conversation_id) continue;
      if (r.ref.messageIdentityId == identity_id) return true;
      // Kept across queries, so it ends as the earliest message seen by the context reads of this
      // conversation.
      if (!oldest || r.at < *oldest) oldest = r.at;
    }
  }
  // A referenced message may be older than everything the queries returned, so it is matched by
  // identity before times are compared.
  for (const Item& it : References) {
    if (it.conversationId == conversation_id && it.ref.messageIdentityId == identity_id) return true;
  }
  // An event at exactly the oldest time counts as affected. With oldest at 10:00, one at 09:00
  // gives false and one at 10:30 gives true.
  if (oldest && !sent_at.is_zero()) return !(sent_at < *oldest);
  return true;
}

base::Status Assembler::CertifyAgentRead(const base::Context& ctx, const InputEvidence& evidence,
                                         const ToolRead& read) const {
  // The qualified name reaches the free function; unqualified, the lookup would find this member
  // instead. opt_.input serves as the gate.
  return contextpack::CertifyAgentRead(ctx, opt_.input, &evidence, read);
}

}  // namespace quornell::contextpack

namespace quornell::contextpack {

base::Result<bool> Assembler::validateAgentReads(const base::Context& ctx, InputSession& session,
                                                 const InputEvidence& evidence) const {
  // Qualified for the same reason as in CertifyAgentRead, with the same gate, so both entry points
  // judge by one source of certificates.
  return contextpack::validateAgentReads(ctx, opt_.input, session, evidence);
}

}  // namespace quornell::contextpack
