/*
 * Keeps the input method's end of the message link: the offer that stands, the requests awaiting
 * an answer and the capabilities granted by hello_ack. Socket events are posted through MainTimers
 * before they touch this state, and handle sends each message to its method. Accepted "ime.arm"
 * offers become armed_ or panel_; user actions turn them into requests that lapse after a timeout.
 * Two counters sort out late messages: epochs order the offers, and gen_, raised by
 * contextChanged, ties offers and answers to the present context. "ime.write.*" messages go on to
 * the AutoWriteController.
 */
#include "input-method/link/ime_state.h"

#include "input-method/link/auto_write.h"

#include <cmath>

#include "shared/localsocket/wire.h"

namespace quornell::im::link {
namespace {

using base::Json;
using localsocket::wireBool;
using localsocket::wireNumber;
using localsocket::wireUInt;

const Json* stateMember(const Json& msg, std::string_view key) { return base::find_member(msg, key); }

std::optional<uint64_t> readUInt(const Json& msg, std::string_view key) {
  const Json* v = stateMember(msg, key);
  return v ? wireUInt(*v) : std::nullopt;
}
std::optional<bool> readFlag(const Json& msg, std::string_view key) {
  const Json* v = stateMember(msg, key);
  return v ? wireBool(*v) : std::nullopt;
}
std::optional<double> readTime(const Json& msg, std::string_view key) {
  const Json* v = stateMember(msg, key);
  if (!v) return std::nullopt;
  auto d = wireNumber(*v);
  // A time that is not finite counts as missing, so no offer can carry an expiry that does not
  // come.
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}
std::string readString(const Json& msg, std::string_view key) {
  const Json* v = stateMember(msg, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

Json caretJson() { return Json{{"in_input_band", true}, {"sel_empty", true}, {"bundle_ok", true}}; }
const char* boolText(bool b) { return b ? "true" : "false"; }

// Null both without a record and when its target is gone. The strong pointer outlives the record,
// so the clear functions can reset first and call the target afterwards.
template <class Record>
std::shared_ptr<DraftTarget> targetOf(const std::optional<Record>& r) {
  return r ? r->target.lock() : nullptr;
}

// Sets a value kept in a message; in place when the slot holds that type already.
template <class Stored, class T>
void setIn(Json& slot, T value) {
  if (auto* held = slot.get_ptr<Stored*>()) {
    *held = value;
  } else {
    slot = value;
  }
}

}  // namespace

// Lets through at most 32 letters, digits and underscores, so spaces, line breaks and long text
// from a message stay out of the log line.
std::string logReason(const Json& value) {
  if (!value.is_string()) return "other";
  const auto& s = value.get_ref<const std::string&>();
  if (s.size() > 32) return "other";
  for (unsigned char c : s)
    if (!std::isalnum(c) && c != '_') return "other";
  return s;
}

// Built member by member: a braced list copies every value once more, and these go out on every key.
Json anchorJson(const HintAnchor& a) {
  Json out(Json::value_t::object);
  auto& o = out.get_ref<Json::object_t&>();
  o.reserve(3);
  // present overwrites these values by position, so the order dx, dy, h must stay.
  o.emplace_back("dx", a.dx);
  o.emplace_back("dy", a.dy);
  o.emplace_back("h", a.h);
  return out;
}

std::vector<std::string> ImeState::capabilities(bool withWriteStream) {
  std::vector<std::string> caps{"ime.arm", "ime.insert", "ime.pick", "ime.generate", "ime.presentation"};
  if (withWriteStream) caps.push_back("ime.write.stream.v1");
  return caps;
}

// alive_ holds a pointer to this object, and posted callbacks keep a weak reference to it, so they
// do nothing once the object is gone. The controller's callbacks capture this directly, which
// suits a controller the object owns.
ImeState::ImeState(localsocket::MessageSink& sink, MainTimers& main, support::LogSink& log)
    : sink_(sink),
      main_(main),
      log_(log),
      alive_(std::make_shared<ImeState*>(this)),
      autoWriteController_(std::make_unique<AutoWriteController>(sink, log)),
      autoWrite_(autoWriteController_.get()) {
  clock = [] { return 0.0; };
  autoWriteController_->clock = [this] { return now(); };
  autoWriteController_->currentImeGen = [this] { return gen_; };
  autoWriteController_->onWriteCompleted = [this] { autoWriteCompleted(); };
}

// Defaulted here because destroying the unique_ptr needs the complete AutoWriteController, which
// auto_write.h supplies.
ImeState::~ImeState() = default;

// Each callback posts its work to main instead of touching the state where it is called. The
// message is captured by value, since the reference need not outlast the callback. start comes
// last, so the handlers are in place before the first event.
void ImeState::attach(localsocket::SocketClient& client, std::string build) {
  build_ = std::move(build);
  std::weak_ptr<ImeState*> weak = alive_;
  MainTimers& main = main_;
  client.onConnected([weak, &main] {
    main.post([weak] {
      if (auto s = weak.lock()) (*s)->connectedNow();
    });
  });
  client.onDisconnected([weak, &main] {
    main.post([weak] {
      if (auto s = weak.lock()) (*s)->disconnected();
    });
  });
  client.onMessage([weak, &main](const Json& msg) {
    main.post([weak, msg] {
      if (auto s = weak.lock()) (*s)->handle(msg);
    });
  });
  client.start();
}

// Only offers the capabilities; the enabled flags are set when helloAck brings the answer.
void ImeState::connectedNow() {
  connected_ = true;
  Json caps = Json::array();
  for (const auto& c : capabilities(offerWriteStream_)) caps.push_back(c);
  send(Json{{"t", "hello"}, {"caps", caps}, {"build", build_}});
  log_.line("connected");
}

void ImeState::disconnected() {
  connected_ = false;
  pickEnabled_ = generateEnabled_ = presentationEnabled_ = writeStreamEnabled_ = false;
  presentationNeedsContext_ = false;
  lastPresentation_.reset();
  autoWrittenActive_ = false;
  autoWrite_->stop("disconnected");
  clearAll();
  // Offers older than latestEpoch_ are refused, so a kept value would shut out a peer whose epochs
  // start low again. gen_ is not reset and goes on rising.
  latestEpoch_ = 0;
  blockedEpoch_.reset();
  log_.line("disconnected");
}

void ImeState::handle(const Json& msg) {
  const Json* t = stateMember(msg, "t");
  if (!t || !t->is_string()) return;
  const auto& type = t->get_ref<const std::string&>();
  if (type == "hello_ack") {
    helloAck(msg);
  } else if (type.starts_with("ime.write.")) {
    if (writeStreamEnabled_ && (type == "ime.write.prepare" || type == "ime.write.begin" ||
                                type == "ime.write.append" || type == "ime.write.finish" ||
                                type == "ime.write.stop"))
      autoWrite_->handle(type, msg);
  } else if (type == "ime.generate_ack") {
    generateAck(msg);
  } else if (type == "ime.arm") {
    offer(msg);
  } else if (type == "ime.cancel") {
    cancel(msg);
  } else if (type == "ime.insert") {
    insert(msg);
  }
}

// The granted set replaces the former one as a whole: a missing or malformed "caps" revokes
// everything, and so does an ack handled while disconnected.
void ImeState::helloAck(const Json& msg) {
  std::vector<std::string> caps;
  if (const Json* c = stateMember(msg, "caps"); c && c->is_array()) {
    for (const auto& v : *c)
      if (v.is_string()) caps.push_back(v.get<std::string>());
  }
  auto has = [&](std::string_view cap) {
    if (!connected_) return false;
    for (const auto& c : caps)
      if (c == cap) return true;
    return false;
  };
  bool pick = has("ime.pick"), gen = has("ime.generate"), pres = has("ime.presentation");
  bool write = has("ime.write.stream.v1");
  // Offers and requests were accepted under the former set, so a change to these three voids them.
  // A change to the write stream alone leaves them standing.
  if (pick != pickEnabled_ || gen != generateEnabled_ || pres != presentationEnabled_) clearAll();
  if (pres != presentationEnabled_) {
    // Forgetting the last report keeps present from dropping the first one under the new grant as
    // a repeat.
    lastPresentation_.reset();
    presentationNeedsContext_ = pres;
  }
  if (writeStreamEnabled_ && !write) autoWrite_->stop("cap_revoked");
  pickEnabled_ = pick;
  generateEnabled_ = gen;
  presentationEnabled_ = pres;
  writeStreamEnabled_ = write;
}

// An equal epoch passes, so an offer can be renewed, while the generation must match exactly.
// offer dereferences the epoch and expiry again without a test, relying on true here.
bool ImeState::basicOfferChecks(const Json& msg, bool needPick) const {
  if (!connected_ || (needPick && !pickEnabled_) || generating_) return false;
  auto epoch = readUInt(msg, "epoch");
  auto g = readUInt(msg, "ime_gen");
  auto expires = readTime(msg, "expires_at");
  return epoch && *epoch >= latestEpoch_ && g && *g == gen_ && expires && *expires > now();
}

// "armed" wins over "panel", and neither of them withdraws the offer. With "re" the message
// answers a reopen and is dropped unless it names the one still open, in the same generation and
// within 1500 ms.
void ImeState::offer(const Json& msg) {
  const bool armed = readFlag(msg, "armed") == true;
  const bool panel = !armed && readFlag(msg, "panel") == true;
  std::optional<Reopening> answered;
  if (stateMember(msg, "re")) {
    auto re = readUInt(msg, "re");
    if (!re || !reopening_ || reopening_->id != *re) return;
    // Copied because clearReopening resets the record, and its fields are still needed below.
    Reopening r = *reopening_;
    clearReopening();
    if (r.gen != gen_ || now() - r.sentAt >= 1500) return;
    if (!armed && !panel) {
      armed_.reset();
      panel_.reset();
      clearPending();
      return;
    }
    auto target = r.target.lock();
    // A panel answer needs only canPeekNow, an armed one canReopenNow.
    if (!target || !(panel ? target->canPeekNow() : target->canReopenNow())) return;
    answered = r;
  }
  if (!armed && !panel) {
    disarm();
    return;
  }
  // The dismissed and blocked epochs, or the answered reopen's rules: true when the offer may be taken.
  auto epochAllowed = [&](uint64_t epoch) {
    if (answered) {
      // An answer must bring a newer epoch than the reopen named: after a reopen for 7, 7 is
      // refused and 8 taken. blockedEpoch_ does not apply here, and a standing dismissal must be
      // the one that was reopened.
      if (!pickEnabled_ || answered->target.expired() || epoch <= answered->epoch) return false;
      if (!dismissed_) return true;
      return dismissed_->epoch == answered->epoch && dismissed_->gen == gen_ &&
             dismissed_->target.lock() == answered->target.lock();
    }
    // Unasked offers must get past both marks. With 7 dismissed, 7 and below stay refused and 8
    // passes.
    if (dismissed_ && epoch <= dismissed_->epoch) return false;
    if (blockedEpoch_ && epoch <= *blockedEpoch_) return false;
    return true;
  };
  // A newer epoch voids the pick and the reopen still waiting; the same epoch again leaves them
  // alone and just refreshes the offer.
  auto takeEpoch = [&](uint64_t epoch) {
    if (epoch > latestEpoch_) {
      clearPending();
      dismissed_.reset();
      reopening_.reset();
    }
    latestEpoch_ = epoch;
    dismissed_.reset();
  };
  if (armed) {
    if (!basicOfferChecks(msg, false)) return;
    // While presentation reports are on, an offer is armed only if the last report was selectable.
    if (presentationEnabled_ && !(lastPresentation_ && lastPresentation_->selectable())) return;
    const uint64_t epoch = *readUInt(msg, "epoch");
    int count = 1;
    bool tab = true;
    if (const Json* c = stateMember(msg, "count")) {
      auto n = wireUInt(*c);
      // A malformed or out-of-range value takes the standing offer away instead of leaving the old
      // one in force.
      if (!n || *n < 1 || *n > 9) return disarm();
      count = static_cast<int>(*n);
    }
    if (const Json* t = stateMember(msg, "tab")) {
      auto b = wireBool(*t);
      if (!b) return disarm();
      tab = *b;
    }
    // Without "ime.pick" only the plain form is accepted, a count of 1 with tab.
    if (!pickEnabled_ && !(count == 1 && tab)) return disarm();
    if (!epochAllowed(epoch)) return;
    takeEpoch(epoch);
    panel_.reset();
    armed_ = Armed{epoch, *readTime(msg, "expires_at"), count, tab};
    log_.line("armed epoch=" + std::to_string(epoch) + " count=" + std::to_string(count) +
              " tab=" + boolText(tab));
    return;
  }
  // These go before the checks, so a panel offer ends the armed one and the pending pick even when
  // it is itself refused.
  armed_.reset();
  clearPending();
  if (!basicOfferChecks(msg, true)) {
    panel_.reset();
    return;
  }
  const uint64_t epoch = *readUInt(msg, "epoch");
  if (!epochAllowed(epoch)) return;
  takeEpoch(epoch);
  panel_ = Panel{epoch, *readTime(msg, "expires_at")};
  log_.line("panel epoch=" + std::to_string(epoch));
}

void ImeState::cancel(const Json& msg) {
  auto epoch = readUInt(msg, "epoch");
  // Blocks up to the higher of the two epochs. With 5 as the latest, a cancel for 7 also refuses
  // an unasked offer 6 that arrives later; a cancel without an epoch blocks 5. clearAll leaves
  // this mark in place.
  blockedEpoch_ = epoch && *epoch > latestEpoch_ ? *epoch : latestEpoch_;
  clearAll();
  const Json* reason = stateMember(msg, "reason");
  log_.line("cancel reason=" + (reason ? logReason(*reason) : std::string("other")));
}

// Each path sends one "ime.inserted" with the token. A message that does not match the waiting
// pick is answered false and leaves that pick waiting.
void ImeState::insert(const Json& msg) {
  auto epoch = readUInt(msg, "epoch");
  auto g = readUInt(msg, "ime_gen");
  const std::string text = readString(msg, "text");
  const std::string token = readString(msg, "token");
  auto answer = [&](bool ok) { send(Json{{"t", "ime.inserted"}, {"token", token}, {"ok", ok}}); };
  if (!pending_ || epoch != pending_->epoch || g != pending_->gen || g != gen_) return answer(false);
  Pending p = *pending_;
  // The record is dropped before the target is called, so code that insert sets off finds no pick
  // left to clear.
  pending_.reset();
  armed_.reset();
  auto target = p.target.lock();
  const double elapsed = now() - p.sentAt;
  // The pick was made earlier, so the target is asked again at the moment of insertion whether it
  // can take text.
  if (connected_ && elapsed < 1500 && !text.empty() && !token.empty() && target &&
      !target->hasCompositionNow() && target->canInsertNow()) {
    const bool ok = target->insert(text);
    if (ok) {
      log_.line("inserted total_ms=" + std::to_string(static_cast<int64_t>(elapsed)));
    } else {
      target->clearPlaceholder();
    }
    return answer(ok);
  }
  if (target) target->clearPlaceholder();
  answer(false);
}

void ImeState::generateAck(const Json& msg) {
  if (!connected_ || !generateEnabled_ || !generating_) return;
  auto re = readUInt(msg, "re");
  auto g = readUInt(msg, "ime_gen");
  auto epoch = readUInt(msg, "epoch");
  // "ok" has to be readable, but false ends the wait just as true does.
  if (re == generating_->id && g == generating_->gen && g == gen_ && epoch && *epoch >= latestEpoch_ &&
      readFlag(msg, "ok").has_value())
    generating_.reset();
}

// Expiry is tested on each reading, without a timer, so armed_ may hold a lapsed offer. Code that
// decides whether a key picks should ask here and not read the member.
std::optional<ImeState::Armed> ImeState::armedNow() const {
  if (!connected_ || inFlight() || dismissed_ || !armed_ || armed_->expiresMs <= now()) return std::nullopt;
  return armed_;
}

std::optional<ImeState::Panel> ImeState::panelNow() const {
  if (!connected_ || inFlight() || dismissed_ || !pickEnabled_ || !panel_ || panel_->expiresMs <= now())
    return std::nullopt;
  return panel_;
}

std::optional<uint64_t> ImeState::dismissibleEpochNow() const {
  if (auto a = armedNow()) return a->epoch;
  if (auto p = panelNow()) return p->epoch;
  return std::nullopt;
}

// Raising gen_ is what disowns the old context: offers, inserts and acks carrying the former
// number fail their comparison. clearAll then drops the local records, and the block on epochs can
// go, since the generation now keeps old offers out. A "commit" leaves autoWrittenActive_ set, so
// a later reopen can still use it.
void ImeState::contextChanged(std::string_view reason, std::optional<HintAnchor> anchor,
                              std::optional<bool> empty) {
  autoWrite_->stop("context_changed");
  if (reason != "commit") autoWrittenActive_ = false;
  ++gen_;
  presentationNeedsContext_ = false;
  lastPresentation_.reset();
  presentationSeq_ = 0;
  clearAll();
  blockedEpoch_.reset();
  const bool front = frontmostIsWeChat();
  log_.line("context reason=" + std::string(reason) + " gen=" + std::to_string(gen_) +
            " front_wechat=" + boolText(front) + " anchor=" + boolText(anchor.has_value()) +
            " empty=" + (empty ? (*empty ? "1" : "0") : "-"));
  // With another app in front the reason is replaced, and neither anchor nor emptiness is sent.
  Json msg{{"t", "ime.context_changed"}, {"reason", front ? std::string(reason) : "other_app"}, {"ime_gen", gen_}};
  if (front) {
    if (anchor) msg["anchor"] = anchorJson(*anchor);
    if (empty) msg["empty"] = *empty;
  }
  send(std::move(msg));
}

void ImeState::present(const DraftPresentation& p) {
  // Nothing is reported while a pick waits for its text.
  if (!connected_ || !presentationEnabled_ || pending_) return;
  if (lastPresentation_ == p) return;
  lastPresentation_ = p;
  ++presentationSeq_;
  if (!p.selectable()) {
    // Blocking the latest epoch keeps an offer sent before this change from being armed again; a
    // newer one can be.
    if (!blockedEpoch_ || *blockedEpoch_ < latestEpoch_) blockedEpoch_ = latestEpoch_;
    armed_.reset();
  }
  // The report goes out on every caret move, so its message is kept and its values are set in place; it
  // is built again only when it gains or loses a member.
  const size_t members = 4 + (p.anchor ? 1 : 0) + (p.empty ? 1 : 0);
  auto* o = presentationMsg_.is_object() ? &presentationMsg_.get_ref<Json::object_t&>() : nullptr;
  // The layout is t, ime_gen, seq, composing, then anchor, then empty. Sizes 4 and 6 are
  // unambiguous, but 5 may mean either optional member, so the key at index 4 decides.
  if (!o || o->size() != members || (members == 5 && (p.anchor.has_value() != (o->begin()[4].first == "anchor")))) {
    presentationMsg_ = Json(Json::value_t::object);
    o = &presentationMsg_.get_ref<Json::object_t&>();
    o->reserve(members);
    o->emplace_back("t", "ime.presentation");
    o->emplace_back("ime_gen", gen_);
    o->emplace_back("seq", presentationSeq_);
    o->emplace_back("composing", p.composing);
    if (p.anchor) o->emplace_back("anchor", anchorJson(*p.anchor));
    if (p.empty) o->emplace_back("empty", *p.empty);
  } else {
    const auto m = o->begin();
    setIn<Json::number_unsigned_t>(m[1].second, gen_);
    setIn<Json::number_unsigned_t>(m[2].second, presentationSeq_);
    setIn<Json::boolean_t>(m[3].second, p.composing);
    if (p.anchor) {
      const auto a = m[4].second.get_ref<Json::object_t&>().begin();
      setIn<Json::number_float_t>(a[0].second, p.anchor->dx);
      setIn<Json::number_float_t>(a[1].second, p.anchor->dy);
      setIn<Json::number_float_t>(a[2].second, p.anchor->h);
    }
    // When present, empty is the last member, at index 4 or 5 depending on the anchor.
    if (p.empty) setIn<Json::boolean_t>(o->back().second, *p.empty);
  }
  send(presentationMsg_);
}

void ImeState::disarm() {
  armed_.reset();
  panel_.reset();
  clearPending();
}

// The record is reset before the target is called, so a call back into this object sees no pick
// waiting.
void ImeState::clearPending() {
  auto target = targetOf(pending_);
  pending_.reset();
  if (target) target->clearPlaceholder();
}

void ImeState::clearReopening() {
  auto target = targetOf(reopening_);
  reopening_.reset();
  if (target) target->clearPlaceholder();
}

// Leaves gen_, latestEpoch_ and blockedEpoch_ alone; callers that need those changed do it
// themselves.
void ImeState::clearAll() {
  armed_.reset();
  panel_.reset();
  clearReopening();
  dismissed_.reset();
  generating_.reset();
  clearPending();
}

// The flag lets reopen name latestEpoch_ although nothing was dismissed.
void ImeState::autoWriteCompleted() {
  autoWrittenActive_ = true;
  armed_.reset();
}

bool ImeState::generatingFor(const DraftTarget* target) const {
  return generating_ && generating_->target.lock().get() == target;
}
bool ImeState::reopeningFor(const DraftTarget* target) const {
  return reopening_ && reopening_->target.lock().get() == target;
}

// ---- requests ----

void ImeState::tabSwallowed(const Armed& armed, const std::shared_ptr<DraftTarget>& target,
                            std::optional<int> index) {
  if (inFlight()) return;
  // The id tells this request from later ones, so an old timer cannot cancel a newer pick.
  const uint64_t id = ++nextID_;
  pending_ = Pending{id, armed.epoch, gen_, target, now()};
  armed_.reset();
  // Keeps a repeat of the offer just used from being armed again.
  blockedEpoch_ = armed.epoch;
  Json msg{{"t", "ime.tab"}, {"epoch", armed.epoch}, {"caret", caretJson()}};
  if (index) msg["index"] = *index;
  send(std::move(msg));
  log_.line("draft_pick epoch=" + std::to_string(armed.epoch) + " gen=" + std::to_string(gen_) +
            " index=" + std::to_string(index.value_or(1)) + " count=" + std::to_string(armed.count));
  std::weak_ptr<ImeState*> weak = alive_;
  main_.after(pendingTimeout, [weak, id] {
    auto s = weak.lock();
    if (!s) return;
    ImeState& self = **s;
    if (!self.pending_ || self.pending_->id != id) return;
    self.armed_.reset();
    self.clearPending();
    self.log_.line("pending timeout");
  });
}

void ImeState::dismiss(uint64_t epoch, const std::shared_ptr<DraftTarget>& target) {
  if (!pickEnabled_ || inFlight()) return;
  // Remembers generation and target as well, because reopen names this epoch only for the same
  // field in the same context.
  dismissed_ = Dismissed{epoch, gen_, target};
  armed_.reset();
  panel_.reset();
  send(Json{{"t", "ime.dismiss"}, {"epoch", epoch}});
}

// Changes nothing locally: the offer stands as it is until another message replaces it.
void ImeState::page(uint64_t epoch, int delta) {
  if (!connected_ || !pickEnabled_ || inFlight() || (delta != 1 && delta != -1)) return;
  send(Json{{"t", "ime.page"}, {"epoch", epoch}, {"ime_gen", gen_}, {"delta", delta}});
  log_.line("draft_page epoch=" + std::to_string(epoch) + " gen=" + std::to_string(gen_) +
            " delta=" + std::to_string(delta));
}

// False means that nothing was sent. The epoch tells the peer what is being reopened and sets the
// floor for the answer: the one dismissed in this field, the latest after a completed auto-write,
// or otherwise 0, which any higher epoch satisfies.
bool ImeState::reopen(const std::shared_ptr<DraftTarget>& target, bool empty) {
  if (!connected_ || !pickEnabled_ || inFlight() || armedNow() || panelNow()) return false;
  if (empty && !target->canReopenNow()) return false;
  uint64_t epoch = 0;
  if (dismissed_ && dismissed_->gen == gen_ && dismissed_->target.lock() == target) {
    epoch = dismissed_->epoch;
  } else if (autoWrittenActive_ && !armed_) {
    epoch = latestEpoch_;
  }
  const uint64_t id = ++nextID_;
  reopening_ = Reopening{id, epoch, gen_, empty, target, now()};
  send(Json{{"t", "ime.reopen"}, {"id", id}, {"epoch", epoch}, {"ime_gen", gen_}, {"caret", caretJson()},
            {"empty", empty}});
  std::weak_ptr<ImeState*> weak = alive_;
  main_.after(pendingTimeout, [weak, id] {
    auto s = weak.lock();
    if (s && (*s)->reopening_ && (*s)->reopening_->id == id) (*s)->clearReopening();
  });
  return true;
}

// Drops the standing offer and blocks its epoch. While generating_ is set basicOfferChecks refuses
// all offers, so the ack, the timeout or a clearAll has to end it before a result can be armed.
bool ImeState::generate(const std::shared_ptr<DraftTarget>& target, std::optional<HintAnchor> anchor) {
  if (!connected_ || !generateEnabled_ || inFlight() || !target->canReopenNow()) return false;
  const uint64_t id = ++nextID_;
  generating_ = Generating{id, gen_, target};
  armed_.reset();
  panel_.reset();
  dismissed_.reset();
  autoWrittenActive_ = false;
  blockedEpoch_ = latestEpoch_;
  Json msg{{"t", "ime.generate"}, {"id", id}, {"ime_gen", gen_}, {"caret", caretJson()}, {"empty", true}};
  if (anchor) msg["anchor"] = anchorJson(*anchor);
  send(std::move(msg));
  std::weak_ptr<ImeState*> weak = alive_;
  main_.after(generateTimeout, [weak, id] {
    auto s = weak.lock();
    if (s && (*s)->generating_ && (*s)->generating_->id == id) (*s)->generating_.reset();
  });
  return true;
}

void ImeState::continuedInput(bool isSendKey) {
  // Runs first so that the remote side gets this reason; the stop inside contextChanged then finds
  // no write and stays silent.
  autoWrite_->stop(isSendKey ? "send_suspected" : "user_edit");
  if (generating_) {
    // A new generation makes a draft asked for before this input fail its check on arrival.
    contextChanged("input", std::nullopt, std::nullopt);
    return;
  }
  if (pending_) {
    // The text for the pick may still be on its way; with the record gone, insert answers it with
    // false.
    blockedEpoch_ = pending_->epoch;
    armed_.reset();
    clearPending();
  }
  clearReopening();
}

}  // namespace quornell::im::link
