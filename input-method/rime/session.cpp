#include "input-method/rime/session.h"

#include <algorithm>

#include "input-method/settings/settings_store.h"
#include "shared/base/text.h"

namespace quornell::im::rime {
namespace {

constexpr size_t kMaxSchemaBytes = 128;  // settings::validSchema() takes no longer id

std::string text_of(const char* s) { return s != nullptr ? base::sanitize_utf8(s) : std::string(); }

// text_of() into a string kept from the last read, so that a text of the same size or smaller needs no
// allocation; valid text (nearly always) is copied as it is. A text equal to the kept one is left alone:
// the kept text is valid UTF-8 (copied after the check, or cleaned), so the same bytes need no check.
void assign_text(std::string& out, const char* s) {
  if (s == nullptr) {
    out.clear();
    return;
  }
  const std::string_view raw = s;
  if (raw == out) return;
  size_t ascii = 0;
  while (ascii < raw.size() && uint8_t(raw[ascii]) < 0x80) ++ascii;
  if (ascii == raw.size() || base::valid_utf8(raw.substr(ascii))) {
    out.assign(raw);
  } else {
    out = base::sanitize_utf8(raw);
  }
}

// One label per candidate: the schema's select keys, one character each, or else the digits 1 to 9 and 0.
void assign_labels(std::vector<std::string>& labels, size_t count, const char* select_keys) {
  static constexpr const char* kDigits[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "0"};
  labels.resize(count);
  if (select_keys != nullptr && *select_keys != '\0') {
    const std::string_view keys = select_keys;
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
      std::string& label = labels[i];
      label.clear();
      if (at >= keys.size()) continue;
      const base::Rune r = base::decode_rune(keys, at);
      if (r.valid) {
        label.assign(keys.substr(at, r.len));
      } else {
        base::append_utf8(label, base::kReplacementChar);
      }
      at += r.len;
    }
  } else {
    for (size_t i = 0; i < count; ++i) labels[i].assign(i < 10 ? kDigits[i] : "");
  }
}

}  // namespace

int utf16Offset(std::string_view bytes, int64_t byteOffset) {
  size_t at = size_t(std::clamp<int64_t>(byteOffset, 0, int64_t(bytes.size())));
  // ASCII before the offset (the pinyin being typed) is one unit a byte, and an offset at a character's
  // first byte or at the end needs no moving back: no decoding then.
  size_t ascii = 0;
  while (ascii < at && uint8_t(bytes[ascii]) < 0x80) ++ascii;
  if (ascii == at && (at == bytes.size() || (uint8_t(bytes[at]) & 0xC0) != 0x80)) return int(at);
  if (at < bytes.size()) {
    while (at > 0 && (uint8_t(bytes[at]) & 0xC0) == 0x80) --at;
  }
  return int(base::utf16_length(bytes.substr(0, at)));
}

RimeSession::RimeSession(RimeEngine& engine) : engine_(engine), api_(engine.api()) {}

RimeSession::~RimeSession() { close(); }

bool RimeSession::engineBusy() const {
  return !engine_.initialized() || engine_.deploying() || api_->is_maintenance_mode();
}

bool RimeSession::hasCurrentSession() const {
  return sid_ != 0 && !engineBusy() && createdAtGeneration_ == engine_.deployGeneration() &&
         api_->find_session(sid_) != 0;
}

bool RimeSession::live() {
  // Without is_maintenance_mode: librime maintains only when the engine starts it (a deployment or a
  // sync), and from then until the run's end the engine is deploying and afterwards in a newer generation.
  if (sid_ == 0 || !engine_.initialized() || engine_.deploying() ||
      createdAtGeneration_ != engine_.deployGeneration()) {
    return false;
  }
  const int64_t drops = engine_.sessionDrops();
  if (knownAt_ != drops) knownAt_ = api_->find_session(sid_) ? drops : -1;
  return knownAt_ == drops;
}

bool RimeSession::ensure() {
  if (engineBusy()) return false;
  if (sid_ != 0) {
    if (createdAtGeneration_ == engine_.deployGeneration() && api_->find_session(sid_)) {
      knownAt_ = engine_.sessionDrops();
      return true;
    }
    forget();
    knownAt_ = -1;
    schemaReadAt_.reset();
    engine_.optionHandlers.erase(sid_);
    api_->destroy_session(sid_);
    sid_ = 0;
  }
  const SessionId sid = api_->create_session();
  if (sid == 0) return false;
  sid_ = sid;
  knownAt_ = engine_.sessionDrops();
  schemaReadAt_.reset();
  createdAtGeneration_ = engine_.deployGeneration();
  ascii_->lastAscii = api_->get_option(sid_, "ascii_mode") != 0;
  engine_.optionHandlers[sid_] = [weak = std::weak_ptr<AsciiState>(ascii_)](const std::string& value) {
    const auto state = weak.lock();
    if (!state) return;
    const bool ascii = value == "ascii_mode";
    if (state->lastAscii == ascii) return;
    state->lastAscii = ascii;
    if (auto tell = state->onAsciiMode) tell(ascii);
  };
  return true;
}

bool RimeSession::processKey(const RimeKey& key) {
  forget();
  return sid_ != 0 && api_->process_key(sid_, key.keysym, key.mask) != 0;
}

std::optional<std::string> RimeSession::takeCommit() {
  if (sid_ == 0) return std::nullopt;
  CommitRead commit(api_, sid_);
  if (!commit.ok() || commit->text == nullptr) return std::nullopt;
  return text_of(commit->text);
}

const RimeSnapshot* RimeSession::cached() {
  if (!cacheValid_) return nullptr;
  if (!live()) {
    cacheValid_ = false;
    return nullptr;
  }
  return &cache_;
}

const RimeSnapshot& RimeSession::snapshot() {
  static const RimeSnapshot kNone;
  if (sid_ == 0) return kNone;
  if (const RimeSnapshot* c = cached()) return *c;
  // Read into the kept snapshot: its strings and lists keep their storage from one key to the next.
  RimeSnapshot& snap = cache_;
  bool starts = false;
  {
    ContextRead ctx(api_, sid_);
    if (!ctx.ok()) return kNone;
    const RimeComposition& comp = ctx->composition;
    starts = comp.length > 0 && snap.compositionLength <= 0;
    snap.compositionLength = comp.length;
    snap.cursorUTF16 = snap.selStartUTF16 = snap.selEndUTF16 = 0;
    if (comp.length > 0 && comp.preedit != nullptr) {
      const std::string_view raw = comp.preedit;
      assign_text(snap.preedit, comp.preedit);
      snap.cursorUTF16 = utf16Offset(raw, comp.cursor_pos);
      snap.selStartUTF16 = utf16Offset(raw, comp.sel_start);
      snap.selEndUTF16 = utf16Offset(raw, comp.sel_end);
    } else {
      snap.preedit.clear();
    }
    const RimeMenu& menu = ctx->menu;
    snap.isLastPage = menu.is_last_page != 0;
    snap.highlighted = menu.highlighted_candidate_index;
    snap.pageNo = menu.page_no;
    snap.pageSize = menu.page_size;
    const size_t count = menu.num_candidates > 0 && menu.candidates != nullptr ? size_t(menu.num_candidates) : 0;
    snap.candidates.resize(count);
    for (size_t i = 0; i < count; ++i) {
      assign_text(snap.candidates[i].text, menu.candidates[i].text);
      assign_text(snap.candidates[i].comment, menu.candidates[i].comment);
    }
    // The labels follow from the count and the select keys alone.
    const char* keys = menu.select_keys != nullptr ? menu.select_keys : "";
    if (snap.labels.size() != count || labelKeys_ != keys) {
      assign_labels(snap.labels, count, keys);
      labelKeys_.assign(keys);
    }
  }
  // Only a read of the current session is kept, and only it has a schema id.
  const bool current = live();
  if (current) {
    refreshSchema(starts);
  } else {
    schemaReadAt_.reset();
    snap.schemaID.clear();
  }
  assign_text(snap.input, api_->get_input(sid_));
  cacheValid_ = current;
  return snap;
}

void RimeSession::refreshSchema(bool starts) {
  // librime switches a session's schema only inside a call into that session, which sends the notice
  // before it returns; a switch also clears the composition, so a composition that starts reads again.
  const uint64_t changes = engine_.schemaChanges();
  if (!starts && schemaReadAt_ == changes) return;
  schemaReadAt_.reset();
  if (schemaOf(cache_.schemaID)) schemaReadAt_ = changes;
}

bool RimeSession::hasComposition() {
  if (sid_ == 0) return false;
  if (!live()) return true;
  if (cacheValid_) return cache_.compositionLength > 0;  // the check above is that of cached()
  ContextRead ctx(api_, sid_);
  if (!ctx.ok()) return true;
  return ctx->composition.length > 0;
}

void RimeSession::clearComposition() {
  forget();
  if (sid_ == 0 || !engine_.initialized() || !api_->find_session(sid_)) return;
  api_->clear_composition(sid_);
}

bool RimeSession::selectOnPage(int index) {
  forget();
  return sid_ != 0 && index >= 0 && api_->select_candidate_on_current_page(sid_, size_t(index)) != 0;
}

bool RimeSession::changePage(bool backward) {
  forget();
  return sid_ != 0 && api_->process_key(sid_, backward ? Keysym::pageUp : Keysym::pageDown, 0) != 0;
}

std::optional<std::vector<RimeSnapshot::Candidate>> RimeSession::candidates(int from, int count) {
  if (sid_ == 0 || from < 0 || count < 1) return std::nullopt;
  CandidateIterator it(api_, sid_, from);
  if (!it.ok()) return std::nullopt;
  std::vector<RimeSnapshot::Candidate> out;
  while (int(out.size()) < count && it.next()) {
    out.push_back({text_of(it.candidate().text), text_of(it.candidate().comment)});
  }
  return out;
}

bool RimeSession::select(int index) {
  forget();
  return sid_ != 0 && index >= 0 && api_->select_candidate(sid_, size_t(index)) != 0;
}

std::optional<int> RimeSession::highlightedIndex() {
  ContextRead ctx(api_, sid_);
  if (!ctx.ok() || ctx->menu.num_candidates <= 0) return std::nullopt;
  return ctx->menu.page_no * ctx->menu.page_size + ctx->menu.highlighted_candidate_index;
}

bool RimeSession::highlight(int index) {
  if (!hasCurrentSession() || index < 0) return false;
  auto at = highlightedIndex();
  if (!at) return false;
  // Each key moves the highlight by one candidate; a key that does not move it towards the index ends
  // the walk, so it never takes more steps than the distance.
  for (int steps = std::abs(index - *at); *at != index; --steps) {
    const int before = *at;
    forget();
    if (steps <= 0 || !api_->process_key(sid_, index > before ? Keysym::down : Keysym::up, 0)) return false;
    at = highlightedIndex();
    if (!at || std::abs(index - *at) >= std::abs(index - before)) return false;
  }
  return true;
}

void RimeSession::close() {
  forget();
  knownAt_ = -1;
  schemaReadAt_.reset();
  if (sid_ == 0) return;
  engine_.optionHandlers.erase(sid_);
  if (engine_.initialized()) api_->destroy_session(sid_);
  sid_ = 0;
}

std::optional<std::string> RimeSession::currentSchema() const {
  std::string id;
  if (!readSchema(id)) return std::nullopt;
  return id;
}

bool RimeSession::readSchema(std::string& out) const {
  if (!hasCurrentSession()) {
    out.clear();
    return false;
  }
  return schemaOf(out);
}

bool RimeSession::schemaOf(std::string& out) const {
  out.clear();
  // The schema id alone: the full status would also read every option and copy the schema's name.
  // librime copies at most the size it is given and leaves the last byte alone, which stays the
  // terminator; an id that fills the buffer is longer than any valid one.
  char buffer[kMaxSchemaBytes + 2] = {};
  if (!api_->get_current_schema(sid_, buffer, kMaxSchemaBytes + 1)) return false;
  const std::string_view id = buffer;
  if (id.size() > kMaxSchemaBytes || !settings::validSchema(id)) return false;
  out.assign(id);
  return true;
}

}  // namespace quornell::im::rime
