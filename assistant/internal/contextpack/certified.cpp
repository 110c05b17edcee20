/*
 * Assembles context, lists unanswered messages and replays recorded evidence, reading through a
 * session that is bound to a certificate from the input gate. Open asks the gate and opens the
 * snapshot; the operation then sets the lower bound, reads up to the certified end and calls
 * finish before it reports success. Assembly stores in the pack which reads and messages it rests
 * on, and ValidateInput repeats them later in a fresh session. There false means that something
 * has changed, while an error means that the question could not be settled.
 */
#include "assistant/internal/contextpack/certified.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "assistant/internal/contextpack/input_scope.h"
#include "assistant/internal/contextpack/item_json.h"
#include "assistant/internal/contextpack/item_rules.h"
#include "assistant/internal/contextpack/media_evidence.h"
#include "assistant/internal/contextpack/pack_ops.h"
#include "assistant/internal/dataplanectl/input_gate.h"
#include "shared/base/text.h"

namespace quornell::contextpack {

namespace {

using namespace std::chrono_literals;

constexpr auto kUnansweredWindow = std::chrono::hours(48);
constexpr auto kAhead = 60s;
// The tail is one page and no cursor is followed, so the unanswered read looks no further back
// than the newest 50 messages.
constexpr int kTailPage = 50;

// Closes a session on every way out of the operation that owns it.
struct Closer {
  // Held by reference, so the session has to outlive this object.
  CertifiedSession& s;
  ~Closer() { s.close(); }
};

// The tail read and the unanswered read: the newest messages of one conversation in [from, to].
Json TailArgs(std::string_view conversation_id, base::Time from, base::Time to) {
  Json filters = Json::object();
  filters["conversationIds"] = Json::array({std::string(conversation_id)});
  filters["senderIds"] = Json::array();
  filters["messageKinds"] = Json::array();
  filters["sentAtFrom"] = base::format_rfc3339(from);
  filters["sentAtTo"] = base::format_rfc3339(to);
  Json args = Json::object();
  args["sourceId"] = "wechat";
  // The empty query is also the mark by which SelectQueries and Replay recognise a tail read
  // later.
  args["query"] = "";
  args["matchMode"] = "all";
  // Callers rely on newest first: assembly takes the first item as the newest message, and the
  // unanswered read stops at the first message of the user's own.
  args["sort"] = "TIME_DESC";
  args["pageSize"] = kTailPage;
  args["filters"] = std::move(filters);
  return args;
}

// One message alone, for the reference check.
Json SingleArgs(const MessageRef& ref) {
  Json args = Json::object();
  args["sourceId"] = "wechat";
  // No neighbours are asked for, so the answer should hold exactly the anchor message;
  // CheckReferences refuses any other count.
  args["before"] = 0;
  args["after"] = 0;
  args["anchor"] = Json{{"messageIdentityId", ref.messageIdentityId},
                        {"messageVersionId", ref.messageVersionId},
                        {"contentHash", ref.contentHash}};
  return args;
}

bool EmptyQuery(const Json& args) {
  // A missing query, null and an empty string count alike; a query of blanks does not.
  auto q = args.find("query");
  return q == args.end() || q->is_null() || (q->is_string() && q->get<std::string>().empty());
}

contextpack::Pending PendingOfItem(const Item& it) {
  contextpack::Pending p;
  p.SortSeq = it.sortSeq;
  p.IsText = IsTextItem(it);
  p.IsVoice = isVoiceMessage(it);
  p.IsImage = isImageMessage(it);
  p.IdentityID = it.ref.messageIdentityId;
  p.VersionID = it.ref.messageVersionId;
  p.ContentHash = it.ref.contentHash;
  p.At = it.sentAt;
  return p;
}

bool PendingBefore(const contextpack::Pending& a, const contextpack::Pending& b) {
  if (a.SortSeq > 0 && b.SortSeq > 0 && a.SortSeq != b.SortSeq) return a.SortSeq < b.SortSeq;
  return a.At < b.At;
}

MessageRef CertifiedRefOf(const contextpack::Pending& p) { return {p.IdentityID, p.VersionID, p.ContentHash}; }

// Nothing in the automatic pack can be answered yet: no text, no voice or image text, no native image,
// and no voice line that the audio fallback could still hear.
bool NothingToAnswer(const Pack& pack, bool audio_fallback) {
  // A pending picture counts when its message id is among the dependencies of the native images.
  // One answerable line is enough, and a pack without pending lines has nothing to answer.
  std::set<std::string> native;
  for (const NativeImage& n : pack.Native) native.insert(n.Dependency.MessageIdentityID);
  for (const Line& l : pack.Pending) {
    if (!l.Text.empty()) return false;
    if (l.Voice && !l.Voice->Texts.empty()) return false;
    if (audio_fallback && l.VoicePending) return false;
    if (l.Image && !l.Image->Texts.empty()) return false;
    if (native.contains(l.ID)) return false;
  }
  return true;
}

std::vector<Item> SelectReferences(const Pack& pack, const std::vector<Item>& refs) {
  // Related lines carry a message id, but style samples and cross pairs are bare text and can only
  // be matched by their wording. Two messages with the same wording are therefore both kept, which
  // adds a reference to check but loses none.
  std::set<std::string> ids;
  for (const Line& l : pack.Related) ids.insert(l.ID);
  std::set<std::string> texts(pack.Style.begin(), pack.Style.end());
  for (const Pair& p : pack.Cross) {
    texts.insert(p.Other);
    texts.insert(p.Self);
  }
  // Otherwise every message without text would match an empty style or pair entry and become a
  // reference.
  texts.erase("");
  std::vector<Item> out;
  for (const Item& it : refs) {
    if (ids.contains(it.ref.messageIdentityId) || texts.contains(NormaliseText(it.text)) ||
        texts.contains(std::string(base::trim_space(it.text)))) {
      out.push_back(it);
    }
  }
  return out;
}

// The conversation of a recorded signature's first reference; none when it names no message.
std::optional<std::string> FirstConversation(const std::string& signature) {
  auto sig = base::parse_strict(signature);
  if (!sig || !sig->is_object() || !sig->contains("Refs")) return std::nullopt;
  const Json& refs = (*sig)["Refs"];
  if (!refs.is_array() || refs.empty() || !refs[0].is_object() || !refs[0].contains("Conv")) return std::nullopt;
  const Json& conv = refs[0]["Conv"];
  return conv.is_string() ? std::optional(conv.get<std::string>()) : std::nullopt;
}

std::vector<InputQuery> SelectQueries(const std::vector<InputQuery>& queries, const std::string& conversation_id,
                                      const std::vector<Item>& refs) {
  std::vector<InputQuery> out;
  for (const InputQuery& q : queries) {
    if (q.Name == "get_message_context") {
      // A context read is kept if its first message is in the target conversation or if its
      // signature names a kept reference. A signature without a first conversation drops the read.
      auto conv = FirstConversation(q.Signature);
      if (!conv) continue;
      bool keep = *conv == conversation_id ||
                  std::any_of(refs.begin(), refs.end(), [&](const Item& r) {
                    // An empty id would be found in any signature, so it must not take part in the
                    // search.
                    return !r.ref.messageIdentityId.empty() &&
                           q.Signature.find(r.ref.messageIdentityId) != std::string::npos;
                  });
      if (keep) out.push_back(q);
    } else if (q.Name == "search_messages" && EmptyQuery(q.Args)) {
      out.push_back(q);
    }
  }
  return out;
}

}  // namespace

CertifiedInput::CertifiedInput(Assembler& outer, CertifiedSeams seams) : outer_(outer), seams_(std::move(seams)) {}

CertifiedHooks CertifiedInput::Hooks() {
  // The hooks capture this object, so it has to outlive them. The first three get the general
  // session type and answer ErrInputPending for a session of another kind, which they leave open;
  // the candidate hook takes no session at all.
  CertifiedHooks h;
  h.opener = this;
  h.assemble = [this](const base::Context& ctx, InputSession& s, const AssemblyRequest& req) -> base::Result<Pack> {
    auto* session = dynamic_cast<CertifiedSession*>(&s);
    if (session == nullptr) return base::fail(ErrInputPending);
    return assembleInput(ctx, *session, req);
  };
  h.unanswered = [this](const base::Context& ctx, InputSession& s, std::string_view id,
                        std::chrono::nanoseconds window) -> base::Result<std::vector<contextpack::Pending>> {
    auto* session = dynamic_cast<CertifiedSession*>(&s);
    if (session == nullptr) return base::fail(ErrInputPending);
    return unansweredInput(ctx, *session, id, window);
  };
  h.recovery = [this](const base::Context& ctx, InputSession& s, std::string_view id,
                      const draftstate::Evidence& evidence) -> base::Result<bool> {
    auto* session = dynamic_cast<CertifiedSession*>(&s);
    if (session == nullptr) return base::fail(ErrInputPending);
    return validateRecoveryInput(ctx, *session, id, evidence);
  };
  h.candidate_recovery = [this](const base::Context& ctx, std::string_view id,
                                const draftstate::Candidate& candidate) -> base::Result<bool> {
    return ValidateCandidateRecovery(ctx, id, candidate);
  };
  return h;
}

base::Result<std::unique_ptr<CertifiedSession>> CertifiedInput::Open(const base::Context& ctx,
                                                                     std::string_view conversation_id,
                                                                     bool& supported) {
  supported = false;
  dataplanectl::InputGate* gate = outer_.opt_.input;
  // Without a gate, or for a conversation the gate does not support, the result is a null session
  // with supported false. That is a success, and callers have to test the pointer.
  if (gate == nullptr) return std::unique_ptr<CertifiedSession>();
  dataplanectl::InputCheck check = gate->Check(ctx, conversation_id);
  if (!check.supported) return std::unique_ptr<CertifiedSession>();
  // Set before the checks that can fail, so an error from here on concerns a supported
  // conversation.
  supported = true;
  // A certificate that comes with a reason is not used, and a missing one is an error even when no
  // reason is given.
  if (!check.reason.empty() || !check.certificate) return base::fail(InputReasonError(check.reason));
  auto session = std::make_unique<CertifiedSession>(*outer_.opt_.caller, *gate, std::move(*check.certificate),
                                                    outer_.opt_.close_timeout);
  if (auto st = session->OpenSnapshot(ctx); !st) return base::fail(st.error());
  return session;
}

base::Result<CertifiedAssembler::Opened> CertifiedInput::OpenInputSession(const base::Context& ctx,
                                                                          std::string_view conversation_id) {
  bool supported = false;
  auto session = Open(ctx, conversation_id, supported);
  if (!session) return base::fail(session.error());
  return Opened{std::move(*session), supported};
}

NativeInput CertifiedInput::Natives(const CertifiedSession& session) const {
  NativeInput in;
  in.config = outer_.config_;
  in.reader = seams_.image_reader;
  const dataplanectl::ConversationInput& cert = session.cert();
  in.scope = seams_.voice_scope ? seams_.voice_scope(cert.source_id, cert.store_id) : std::string();
  in.timer_clock = &outer_.timer_clock_;
  return in;
}

std::unique_ptr<Assembler> CertifiedInput::Inner(CertifiedSession& session, bool with_cache) const {
  AssemblerOptions o;
  // The session takes the place of the data caller, so the ordinary assembly reads through it and
  // its reads can be picked up afterwards as evidence. The new assembler points to the session and
  // must not outlive it.
  o.caller = &session;
  o.clock = &outer_.clock_;
  o.timer_clock = &outer_.timer_clock_;
  o.session_caller = true;
  o.close_timeout = outer_.opt_.close_timeout;
  auto inner = std::make_unique<Assembler>(std::move(o));
  // The cache, its scope and the miss callback are handed over together; without them the inner
  // assembler works with its defaults.
  if (with_cache) {
    inner->cache_ = outer_.cache_;
    inner->scope_ = outer_.scope_;
    inner->on_prewarm_miss_ = outer_.on_prewarm_miss_;
  }
  inner->config_ = outer_.config_;
  return inner;
}

base::Result<Pack> CertifiedInput::assembleInput(const base::Context& ctx, CertifiedSession& session,
                                                 const AssemblyRequest& req) {
  Closer closer{session};
  return AssembleIn(ctx, session, req);
}

base::Result<Pack> CertifiedInput::AssembleIn(const base::Context& ctx, CertifiedSession& session,
                                              const AssemblyRequest& req) {
  const dataplanectl::ConversationInput& cert = session.cert();
  // 2, 3. From when the conversation is read.
  base::Time lower;
  if (req.manual) {
    // A manual request reaches back as far as the certificate allows, or to a fixed early time
    // when the certificate names no lower bound.
    lower = cert.lower_bound.is_zero() ? manualTailEpoch() : cert.lower_bound;
  } else {
    lower = outer_.Now().add(-std::chrono::nanoseconds(kAssemblyLookBack));
    // A last pending message older than the look-back pulls the start back to its own time, and
    // the certificate then has the final say. With a look-back start of 12:00, a message from
    // 09:00 and a certificate from 10:00, the start moves to 09:00 and then to 10:00.
    if (!req.pending.empty() && !req.pending.back().At.is_zero() && req.pending.back().At < lower) {
      lower = req.pending.back().At;
    }
    if (lower < cert.lower_bound) lower = cert.lower_bound;
  }
  // The range would be empty: nothing from the wanted start on is certified yet. Equal times still
  // leave one instant to read.
  if (lower > cert.verified_through) return base::fail(ErrInputPending);
  session.set_lower(lower);
  // 4. The newest certified messages.
  auto tail = session.Tool(ctx, "search_messages", TailArgs(req.conversation_id, lower, cert.verified_through));
  if (!tail) return base::fail(tail.error());
  auto items = DecodeItems(*tail);
  if (!items) return base::fail(ErrInputPending);
  // 5 to 7. They are still the messages the request answers.
  if (req.manual && items->empty()) {
    // The certificate is asked again first, so that an empty conversation is reported only while
    // the certificate still holds.
    if (auto st = session.finish(ctx); !st) return base::fail(st.error());
    return base::fail(ErrNoMessages);
  }
  AssemblyRequest inner_req = req;
  if (!req.manual && !req.pending.empty()) {
    if (items->empty() || items->front().conversationId != req.conversation_id) return base::fail(ErrInputPending);
    const Item& newest = items->front();
    // The newest message has to be the last pending one, in the same version and with the same
    // content. A later message, an edit or a reply by the user makes the request outdated, and so
    // does an unknown sender, because an unset fromSelf does not equal false.
    if (newest.fromSelf != std::optional<bool>(false) || !(newest.ref == CertifiedRefOf(req.pending.back()))) {
      return base::fail(ErrInputChanged);
    }
    if (isVoiceMessage(newest) || isImageMessage(newest)) {
      // The event may have called it text; the message itself says what it is.
      inner_req.pending.back().IsVoice = isVoiceMessage(newest);
      inner_req.pending.back().IsImage = isImageMessage(newest);
      inner_req.pending.back().IsText = IsTextItem(newest);
    }
  }
  // 8. The ordinary assembly, reading through the session.
  std::unique_ptr<Assembler> inner = Inner(session);
  // Only the automatic path passes pending messages on; a manual request is assembled from the
  // conversation alone.
  auto built = req.manual ? inner->AssembleManualWithMinBefore(ctx, req.conversation_id, req.profile, req.settings,
                                                               req.replied_at, req.min_before)
                          : inner->Assemble(ctx, req.conversation_id, req.profile, req.settings, inner_req.pending);
  if (!built) return base::fail(built.error());
  Pack pack = std::move(*built);
  // 9 to 11. Media evidence, something to answer, and the certificate asked again. From here on a failure
  // wipes the picture bytes.
  auto fail = [&pack](const base::Error& err) -> base::Result<Pack> {
    ClearNativeImages(pack);
    return base::fail(err);
  };
  MediaInput media;
  media.config = outer_.config_;
  media.scope = seams_.voice_scope ? seams_.voice_scope(cert.source_id, cert.store_id) : std::string();
  media.cert = &cert;
  // Taken after the inner assembly, so that the messages it read are among the items the voice
  // step can use.
  media.items = &session.refs();
  assembleVoice(media, pack, req.settings.max_chars);
  if (auto st = assembleNative(ctx, Natives(session), session, pack); !st) return fail(st.error());
  // This has to follow both media steps, because a voice text or a native picture may be the only
  // thing to answer. A manual request goes on without either.
  if (!req.manual && NothingToAnswer(pack, seams_.audio_fallback)) return fail(ErrVoicePending);
  if (auto st = session.finish(ctx); !st) return fail(st.error());
  // 12, 13. The evidence.
  InputEvidence ev;
  ev.StoreID = cert.store_id;
  ev.AccountID = cert.account_id;
  ev.ConversationID = req.conversation_id;
  // Stays empty when the tail is empty, which an automatic request without pending messages can
  // reach.
  ev.TargetKind = items->empty() ? std::string() : items->front().conversationKind;
  ev.Voice = pack.voice;
  ev.voiceCertificate = cert;
  // References come before queries, since SelectQueries uses them to decide which context reads of
  // other conversations are kept.
  ev.References = SelectReferences(pack, session.refs());
  ev.Queries = SelectQueries(session.queries(), req.conversation_id, ev.References);
  ev.LowerBound = session.lower();
  ev.VerifiedThrough = cert.verified_through;
  pack.Input = std::move(ev);
  return pack;
}

base::Result<std::vector<contextpack::Pending>> CertifiedInput::unansweredInput(const base::Context& ctx,
                                                                                CertifiedSession& session,
                                                                                std::string_view conversation_id,
                                                                                std::chrono::nanoseconds window) {
  Closer closer{session};
  const dataplanectl::ConversationInput& cert = session.cert();
  // A zero or negative window means the default of 48 hours.
  if (window <= std::chrono::nanoseconds::zero()) window = kUnansweredWindow;
  // The window is counted from a minute ahead of the clock, so 48 hours start 47 hours and 59
  // minutes ago. The upper end of the read is the certified end, not this shifted time.
  base::Time lower = outer_.Now().add(kAhead).add(-window);
  if (lower < cert.lower_bound) lower = cert.lower_bound;
  if (lower > cert.verified_through) return base::fail(ErrInputPending);
  session.set_lower(lower);
  auto read = session.Tool(ctx, "search_messages", TailArgs(conversation_id, lower, cert.verified_through));
  if (!read) return base::fail(read.error());
  auto items = DecodeItems(*read);
  if (!items) return base::fail(ErrInputPending);
  if (auto st = session.finish(ctx); !st) return base::fail(st.error());
  std::vector<contextpack::Pending> out;
  // Runs from the newest message back to the user's last own one. Given other C, a notice, other
  // B, own, other A, it collects C and B and returns B, C; A counts as answered.
  for (const Item& it : *items) {
    if (it.conversationId != conversation_id) return base::fail(ErrInputPending);
    // Notices are skipped before the sender is looked at, so one without a known sender does not
    // fail the read.
    if (isSystemNotice(it)) continue;
    // With an unknown sender it cannot be told whether the unanswered run ends here, so no partial
    // list is returned.
    if (!it.fromSelf) return base::fail(ErrInputPending);
    if (*it.fromSelf) break;
    out.push_back(PendingOfItem(it));
  }
  // The stable sort keeps the order of messages that compare equal, so they have to be turned to
  // oldest first beforehand.
  std::reverse(out.begin(), out.end());
  std::stable_sort(out.begin(), out.end(), PendingBefore);
  return out;
}

base::Result<bool> CertifiedInput::ValidateInput(const base::Context& ctx, const InputEvidence& evidence) {
  if (evidence.StoreID.empty() || evidence.ConversationID.empty()) return base::fail(ErrInputPending);
  bool supported = false;
  auto opened = Open(ctx, evidence.ConversationID, supported);
  if (!opened) return base::fail(opened.error());
  // Evidence from a conversation that is no longer supported cannot be confirmed, so the null
  // session becomes an error here.
  if (!*opened) return base::fail(ErrInputPending);
  CertifiedSession& session = **opened;
  // Declared after the owning pointer and therefore destroyed before it, while the session still
  // exists.
  Closer closer{session};
  return Replay(ctx, session, evidence);
}

base::Result<bool> CertifiedInput::Replay(const base::Context& ctx, CertifiedSession& session,
                                          const InputEvidence& evidence) {
  const dataplanectl::ConversationInput& cert = session.cert();
  // 3, 4. The same store and account, and a certificate that still covers the evidence.
  if (cert.store_id != evidence.StoreID || cert.account_id != evidence.AccountID) {
    // Another store or account is refused outright, because no later certificate for it could
    // confirm this evidence.
    return base::fail(ErrInputRejected);
  }
  session.set_lower(evidence.LowerBound);
  // The certificate has to span the evidence, and the snapshot must have reached the certificate's
  // commit. For evidence from 10:00 to 12:00, a certificate from 09:00 to 12:30 will do, while one
  // from 10:30 or one ending at 11:59 gives ErrInputPending. Evidence without an end time skips
  // the check of the end.
  if (cert.state != "ready" || cert.lower_bound > evidence.LowerBound || session.head_seq() < cert.message_commit ||
      (!evidence.VerifiedThrough.is_zero() && cert.verified_through < evidence.VerifiedThrough)) {
    return base::fail(ErrInputPending);
  }
  // 5. Every recorded read signs alike; the newest messages are read up to the new certified end.
  for (const InputQuery& q : evidence.Queries) {
    // A copy, because the end time is changed below and the recorded evidence has to stay as it
    // was.
    Json args = copyArgs(q.Args);
    if (q.Name == "search_messages" && EmptyQuery(args) && args.contains("filters") && args["filters"].is_object()) {
      // With the recorded end, a message that arrived since would stay out of the result and the
      // change would go unnoticed.
      args["filters"]["sentAtTo"] = base::format_rfc3339(cert.verified_through);
    }
    auto data = session.Tool(ctx, q.Name, args);
    if (!data) return base::fail(data.error());
    auto items = DecodeItems(*data);
    if (!items) return base::fail(ErrInputPending);
    Json shape = *data;
    // Such a read vouches for the newest message only: the rest of the page and the shape of the
    // data are left out of the signature, so a change among older messages does not invalidate it.
    if (q.LatestOnly) {
      if (items->size() > 1) items->resize(1);
      shape = Json::object();
    }
    if (queryInputSignature(q.Name, args, *items, shape) != q.Signature) return false;
  }
  // 6. Every reference, once.
  auto refs = CheckReferences(ctx, session, evidence);
  if (!refs || !*refs) return refs;
  // 7. Media evidence and agent reads.
  if (auto ok = validateVoice(ctx, session, evidence.TargetKind, evidence.Voice, false); !ok || !*ok) return ok;
  if (!evidence.Agent.empty()) {
    // Recorded agent reads that nothing here can check must not pass unchecked.
    if (!seams_.agent_reads) return base::fail(ErrInputPending);
    auto ok = seams_.agent_reads(ctx, session, evidence);
    if (!ok || !*ok) return ok;
  }
  // 8.
  if (auto st = session.finish(ctx); !st) return base::fail(st.error());
  return true;
}

base::Result<bool> CertifiedInput::CheckReferences(const base::Context& ctx, CertifiedSession& session,
                                                   const InputEvidence& evidence) {
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (const Item& ref : evidence.References) {
    // All three parts form the key: an exact repeat is skipped, but the same message in another
    // version is checked on its own.
    if (!seen.insert({ref.ref.messageIdentityId, ref.ref.messageVersionId, ref.ref.contentHash}).second) continue;
    // A reference may come from another conversation than the target, whose certificate says
    // nothing about it, so its own conversation is checked at the gate.
    dataplanectl::InputCheck check = session.gate().Check(ctx, ref.conversationId);
    if (!check.supported || !check.reason.empty() || !check.certificate) {
      return base::fail(InputReasonError(check.supported ? check.reason : ""));
    }
    const dataplanectl::ConversationInput& c = *check.certificate;
    if (c.store_id != evidence.StoreID || c.account_id != evidence.AccountID) return base::fail(ErrInputRejected);
    // The message is read from the session's snapshot, so that snapshot must have reached the
    // commit of this conversation's certificate too, and the message must not lie before the
    // certified range.
    if (c.state != "ready" || ref.sentAt < c.lower_bound || session.head_seq() < c.message_commit) {
      return base::fail(ErrInputPending);
    }
    auto data = session.Tool(ctx, "get_message_context", SingleArgs(ref.ref));
    if (!data) return base::fail(data.error());
    auto items = DecodeItems(*data);
    // No message or several leave the question open and give an error; only a single message that
    // differs counts as a change.
    if (!items || items->size() != 1) return base::fail(ErrInputPending);
    const Item& now = items->front();
    if (!(now.ref == ref.ref) || now.conversationId != ref.conversationId || now.sentAt != ref.sentAt ||
        now.fromSelf != ref.fromSelf) {
      return false;
    }
  }
  return true;
}

}  // namespace quornell::contextpack
