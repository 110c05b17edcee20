/*
 * Turns "ime.write.*" messages into checked inserts in the active target, holding one grant at a
 * time. A begin stores the grant after comparing it with the field's present state; each append
 * must then carry the next sequence number and the offset reached so far. Live and whole chunks
 * are inserted and acknowledged at once, while a playback chunk is parked in the grant, typed by
 * tickPlayback and acknowledged after its last cluster. During a write a failed check ends in
 * stop, which drops the grant and reports the units typed; a finish or a remote stop sends no
 * message of its own.
 */
#include "input-method/link/auto_write.h"

#include <utf8proc.h>

#include <cmath>
#include <cstdint>

#include "shared/base/text.h"

namespace quornell::im::link {
namespace {

using base::Json;

const Json* member(const Json& msg, const char* key) { return base::find_member(msg, key); }

// A non-negative number, its fraction cut; 0 otherwise.
uint64_t readCount(const Json& msg, const char* key) {
  const Json* v = member(msg, key);
  if (!v || !v->is_number()) return 0;
  // Unsigned comes first because is_number_integer is also true for unsigned values; read as
  // int64_t, a value above INT64_MAX would turn negative and count as 0.
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer()) return v->get<int64_t>() < 0 ? 0 : static_cast<uint64_t>(v->get<int64_t>());
  const double d = v->get<double>();
  // The bound is 2^64. Casting a double outside the range of uint64_t is undefined, so it is
  // tested before the cast: 7.9 gives 7, while 2^64 gives 0.
  if (!std::isfinite(d) || d < 0 || d >= 18446744073709551616.0) return 0;
  return static_cast<uint64_t>(d);
}
std::string readText(const Json& msg, const char* key) {
  const Json* v = member(msg, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}
double readNumber(const Json& msg, const char* key) {
  const Json* v = member(msg, key);
  return v && v->is_number() ? v->get<double>() : 0;
}
// "offset_utf16": none when absent or not a number; an offset no write reaches (-1) when it is out of
// range, so that a hostile value is refused as a mismatch instead of being converted unchecked.
std::optional<int64_t> readOffset(const Json& msg) {
  const Json* v = member(msg, "offset_utf16");
  if (!v || !v->is_number()) return std::nullopt;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  // 2^63 and above gives -1, which matches no write because appliedUTF16 starts at 0 and only
  // grows.
  if (v->is_number_unsigned()) return v->get<uint64_t>() > uint64_t{INT64_MAX} ? -1 : static_cast<int64_t>(v->get<uint64_t>());
  const double d = v->get<double>();
  // 9.0e18 lies a little below 2^63 (about 9.22e18), so the cast below stays in range.
  if (!std::isfinite(d) || d < -9.0e18 || d > 9.0e18) return -1;
  return static_cast<int64_t>(d);
}
const char* tf(bool b) { return b ? "true" : "false"; }
std::string orDash(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "-"; }
int64_t units(std::string_view s) { return static_cast<int64_t>(base::utf16_length(s)); }

Json caretOf(const AutoWriteClientState& s) {
  return Json{{"in_input_band", s.inInputBand}, {"sel_empty", s.selEmpty}, {"bundle_ok", s.bundleOK}};
}

}  // namespace

// Starts a new string wherever utf8proc reports a boundary between the previous and the current
// code point. The bytes are copied unchanged, so joining the clusters gives back the input. The
// state is carried from call to call because some boundaries depend on more than two code points,
// such as the pairing of regional indicators into flags.
std::vector<std::string> graphemeClusters(std::string_view text) {
  std::vector<std::string> out;
  utf8proc_int32_t state = 0, prev = -1;
  size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                              static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    // A malformed byte is stepped over singly, or the loop would not advance. It counts as U+FFFD
    // for the boundary test, but the raw byte is what goes into the cluster.
    if (n <= 0) {
      n = 1;
      cp = 0xFFFD;
    }
    // With prev at -1 the first code point opens a cluster, so out.back() below has something to
    // refer to.
    if (prev < 0 || utf8proc_grapheme_break_stateful(prev, cp, &state)) out.emplace_back();
    out.back().append(text.substr(i, static_cast<size_t>(n)));
    prev = cp;
    i += static_cast<size_t>(n);
  }
  return out;
}

void AutoWriteController::handle(std::string_view type, const Json& msg) {
  if (type == "ime.write.prepare") return handlePrepare(msg);
  if (type == "ime.write.begin") return handleBegin(msg);
  if (type == "ime.write.append") return handleAppend(msg);
  if (type == "ime.write.finish") return handleFinish(msg);
  if (type == "ime.write.stop") return handleRemoteStop(msg);
}

// Answers with a snapshot and reserves nothing, so handleBegin checks the field again. The
// context_id and edit_revision sent here must still be current when a begin names them.
void AutoWriteController::handlePrepare(const Json& msg) {
  const std::string attempt = readText(msg, "attempt_id");
  const uint64_t gen = readCount(msg, "ime_gen");
  auto target = activeTarget.lock();
  if (attempt.empty() || gen != currentImeGen() || !target) {
    log_.line("auto_write_prepare ok=false reason=no_active_owner req_gen=" + std::to_string(gen) +
              " cur_gen=" + std::to_string(currentImeGen()) + " has_target=" + tf(target != nullptr));
    sink_.send(Json{{"t", "ime.write.ready"}, {"attempt_id", attempt}, {"ok", false}, {"reason", "no_active_owner"}});
    return;
  }
  const AutoWriteClientState s = target->autoWriteClientState();
  // An unset reliableEmpty compares unequal to true, so a field whose emptiness is unknown is
  // reported as not empty and not ready.
  const bool ok = s.ready();
  log_.line(std::string("auto_write_prepare ok=") + tf(ok) + " empty=" + tf(s.reliableEmpty == true) +
            " composing=" + tf(s.composing) + " sel_empty=" + tf(s.selEmpty) + " bundle=" + tf(s.bundleOK) +
            " len=" + orDash(s.totalLengthUTF16) + " caret=" + orDash(s.caretUTF16));
  sink_.send(Json{{"t", "ime.write.ready"}, {"attempt_id", attempt}, {"context_id", s.contextId},
                  {"edit_revision", s.editRevision}, {"empty", s.reliableEmpty == true}, {"composing", s.composing},
                  {"caret", caretOf(s)}, {"ok", ok}, {"reason", ok ? "" : "not_ready"}});
}

// Builds the grant in a local and moves it into grant_ after the last check, so a refused begin
// leaves a running write untouched.
void AutoWriteController::handleBegin(const Json& msg) {
  Grant g;
  g.writeId = readText(msg, "write_id");
  g.grantId = readText(msg, "grant_id");
  g.contextId = readText(msg, "context_id");
  g.editRevision = readCount(msg, "edit_revision");
  g.imeGen = readCount(msg, "ime_gen");
  g.expiresAtMs = readNumber(msg, "expires_at");
  const std::string mode = readText(msg, "mode");
  auto refuse = [&](const char* reason) {
    sink_.send(Json{{"t", "ime.write.begun"}, {"write_id", g.writeId}, {"grant_id", g.grantId}, {"ok", false},
                    {"reason", reason}});
  };
  if (g.writeId.empty() || g.grantId.empty() || g.contextId.empty()) return refuse("invalid_begin");
  if (mode == "live") {
    g.mode = Mode::live;
  } else if (mode == "whole") {
    g.mode = Mode::whole;
  } else if (mode == "playback") {
    g.mode = Mode::playback;
  } else {
    return refuse("invalid_begin");
  }
  if (grant_) return refuse("write_busy");
  // Equal to the clock already counts as expired, and the negated comparison refuses a NaN too. A
  // missing expires_at reads as 0.
  if (!(g.expiresAtMs > clock())) return refuse("expired");
  if (g.imeGen != currentImeGen()) return refuse("context_mismatch");
  auto target = activeTarget.lock();
  if (!target) return refuse("context_mismatch");
  const AutoWriteClientState s = target->autoWriteClientState();
  if (s.contextId != g.contextId || s.editRevision != g.editRevision) return refuse("context_mismatch");
  if (!s.ready()) return refuse("not_empty_or_busy");
  grant_ = std::move(g);
  // The ids are read from grant_ because g has just been moved from.
  sink_.send(Json{{"t", "ime.write.begun"}, {"write_id", grant_->writeId}, {"grant_id", grant_->grantId},
                  {"ok", true}, {"reason", ""}});
}

// Reports the running total, not the size of the chunk: "你好" and then "，" give 2 and then 3. It
// reads grant_ unchecked, so it must run before complete resets it.
void AutoWriteController::applied(uint64_t seq) {
  sink_.send(Json{{"t", "ime.write.applied"}, {"write_id", grant_->writeId}, {"seq", seq},
                  {"applied_utf16", grant_->appliedUTF16}, {"state", "applied"}, {"reason", ""}});
}

// Without a grant the message is ignored; with one, a failed check ends the whole write. g refers
// into grant_, which stop empties, so each failure returns at once.
void AutoWriteController::handleAppend(const Json& msg) {
  if (!grant_) return;
  Grant& g = *grant_;
  const Json* text = member(msg, "text");
  const std::optional<int64_t> offset = readOffset(msg);
  if (readText(msg, "write_id") != g.writeId || readText(msg, "grant_id") != g.grantId || !text ||
      !text->is_string() || text->get_ref<const std::string&>().empty() || !offset)
    return stop("invalid_append");
  const std::string chunk = text->get<std::string>();
  const uint64_t seq = readCount(msg, "seq");
  // A resend must be recognised before the sequence test, since it carries a number and offset
  // already passed. After 3 is acknowledged, 4 is expected, and a second 3 with the same text is
  // acknowledged again without an insert. 0 is left out because lastAckedSeq starts there and a
  // missing seq reads as 0.
  if (seq == g.lastAckedSeq && seq != 0) {
    if (chunk != g.lastAckedText) return stop("seq_conflict");
    return applied(g.lastAckedSeq);
  }
  if (seq != g.nextExpectedSeq || *offset != g.appliedUTF16) return stop("seq_mismatch");
  if (!(g.expiresAtMs > clock())) return stop("expired");
  if (g.mode == Mode::playback) {
    // 0 means that no chunk is parked, which works because accepted sequence numbers start at 1.
    if (g.pendingPlaybackSeq != 0) return stop("playback_busy");
    g.pendingPlaybackSeq = seq;
    g.pendingPlaybackText = chunk;
    // The chunk is not empty here, so there is at least one cluster and index 0 is valid at the
    // first tick.
    g.playbackClusters = graphemeClusters(chunk);
    g.playbackIndex = 0;
    return;
  }
  if (!fieldCheck()) return stop("client_state_changed");
  auto target = activeTarget.lock();
  if (!target || !target->insertAutoWriteText(chunk)) return stop("insert_failed");
  // Recorded only after the insert succeeded. ownedText and appliedUTF16 must grow together, as
  // fieldCheck compares the field with both.
  g.ownedText += chunk;
  g.appliedUTF16 += units(chunk);
  g.lastAckedSeq = seq;
  g.lastAckedText = chunk;
  g.nextExpectedSeq = seq + 1;
  applied(seq);
}

// Types one cluster of the parked chunk. True means the tick had a chunk to deal with, even if it
// ended the write; false means there was nothing to play. Expiry and field are checked at each
// such tick, because either can change between two.
bool AutoWriteController::tickPlayback() {
  if (!grant_ || grant_->mode != Mode::playback || grant_->pendingPlaybackSeq == 0) return false;
  if (!(grant_->expiresAtMs > clock())) {
    stop("expired");
    return true;
  }
  if (!fieldCheck()) {
    stop("client_state_changed");
    return true;
  }
  Grant& g = *grant_;
  const std::string cluster = g.playbackClusters.at(g.playbackIndex);
  auto target = activeTarget.lock();
  if (!target || !target->insertAutoWriteText(cluster)) {
    stop("insert_failed");
    return true;
  }
  g.ownedText += cluster;
  g.appliedUTF16 += units(cluster);
  ++g.playbackIndex;
  if (g.playbackIndex < g.playbackClusters.size()) return true;
  const uint64_t seq = g.pendingPlaybackSeq;
  g.lastAckedSeq = seq;
  g.lastAckedText = std::move(g.pendingPlaybackText);
  g.nextExpectedSeq = seq + 1;
  g.pendingPlaybackSeq = 0;
  // A moved-from string has unspecified content, so it is cleared explicitly.
  g.pendingPlaybackText.clear();
  g.playbackClusters.clear();
  g.playbackIndex = 0;
  // The acknowledgement goes first, because complete drops the grant that applied reads. A finish
  // that came during playback takes effect here.
  applied(seq);
  if (g.sourceFinished) complete();
  return true;
}

// Needs a grant, and compares the field with what this write has typed. It logs the first mismatch
// and leaves the stopping to its callers.
bool AutoWriteController::fieldCheck() {
  const Grant& g = *grant_;
  const std::string applied = std::to_string(g.appliedUTF16);
  auto target = activeTarget.lock();
  if (g.imeGen != currentImeGen() || !target) {
    log_.line("auto_write_verify_fail why=owner_or_gen applied=" + applied);
    return false;
  }
  const AutoWriteClientState s = target->autoWriteClientState();
  // The grant's revision is not updated during a write, so a target must not raise its edit
  // revision for text put in by insertAutoWriteText, or the next chunk would fail here.
  if (s.contextId != g.contextId || s.editRevision != g.editRevision) {
    log_.line("auto_write_verify_fail why=context_or_rev applied=" + applied);
    return false;
  }
  // The band is judged by the caret only when a write starts: during a write one odd caret rectangle
  // must not stop it, so here the field counts as WeChat's input box whenever the client is WeChat.
  if (s.composing || !s.selEmpty || !s.bundleOK) {
    log_.line(std::string("auto_write_verify_fail why=client_flags composing=") + tf(s.composing) +
              " sel_empty=" + tf(s.selEmpty) + " bundle=" + tf(s.bundleOK) + " applied=" + applied);
    return false;
  }
  if (g.appliedUTF16 == 0) {
    if (s.reliableEmpty != true) {
      log_.line("auto_write_verify_fail why=not_empty applied=0");
      return false;
    }
    return true;
  }
  // An unset caret is unequal to any number, so it fails too.
  if (s.caretUTF16 != g.appliedUTF16) {
    log_.line("auto_write_verify_fail why=caret caret=" + orDash(s.caretUTF16) + " expected=" + applied +
              " len=" + orDash(s.totalLengthUTF16));
    return false;
  }
  // Length is weaker evidence than the caret: a missing or zero length passes, any other must
  // equal the total.
  if (s.totalLengthUTF16 && *s.totalLengthUTF16 != 0 && *s.totalLengthUTF16 != g.appliedUTF16) {
    log_.line("auto_write_verify_fail why=length len=" + std::to_string(*s.totalLengthUTF16) + " expected=" + applied);
    return false;
  }
  auto prefix = target->readOwnedPrefix(g.appliedUTF16);
  // A prefix that cannot be read passes; one that was read must match byte for byte.
  if (prefix && *prefix != g.ownedText) {
    log_.line("auto_write_verify_fail why=prefix_mismatch applied=" + applied);
    return false;
  }
  return true;
}

// The grant is gone before the callback runs, so isWriting is already false inside it. A write
// that typed nothing ends without the callback.
void AutoWriteController::complete() {
  const bool wrote = grant_->appliedUTF16 > 0;
  grant_.reset();
  if (wrote && onWriteCompleted) onWriteCompleted();
}

void AutoWriteController::handleFinish(const Json& msg) {
  if (!grant_ || readText(msg, "write_id") != grant_->writeId) return;
  grant_->sourceFinished = true;
  // With a chunk still parked the flag alone is set, and tickPlayback completes the write after
  // the last cluster.
  if (grant_->pendingPlaybackSeq != 0) return;
  complete();
}

// Drops the grant, parked clusters included, without an answer or the completion callback. Text
// already typed stays.
void AutoWriteController::handleRemoteStop(const Json& msg) {
  if (!grant_ || readText(msg, "write_id") != grant_->writeId) return;
  grant_.reset();
}

// Does nothing without a grant, so callers need not ask first. The grant is moved out and cleared
// before the message goes out, so code reached from send finds no write running.
void AutoWriteController::stop(std::string_view reason) {
  if (!grant_) return;
  const Grant g = std::move(*grant_);
  grant_.reset();
  log_.line("auto_write_stop reason=" + std::string(reason) + " applied=" + std::to_string(g.appliedUTF16));
  sink_.send(Json{{"t", "ime.write.stop"}, {"write_id", g.writeId}, {"applied_utf16", g.appliedUTF16},
                  {"reason", std::string(reason)}});
}

}  // namespace quornell::im::link
