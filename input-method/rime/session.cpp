#include "input-method/rime/session.h"

#include <algorithm>

#include "input-method/settings/settings_store.h"
#include "shared/base/text.h"

namespace quornell::im::rime {
namespace {

std::string text_of(const char* s) { return s != nullptr ? base::sanitize_utf8(s) : std::string(); }

std::vector<std::string> labels_for(size_t count, const char* select_keys) {
  static constexpr const char* kDigits[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "0"};
  std::vector<std::string> labels(count);
  if (select_keys != nullptr && *select_keys != '\0') {
    const std::u32string keys = base::to_u32(select_keys);
    for (size_t i = 0; i < count && i < keys.size(); ++i) base::append_utf8(labels[i], keys[i]);
  } else {
    for (size_t i = 0; i < count && i < 10; ++i) labels[i] = kDigits[i];
  }
  return labels;
}

}  // namespace

int utf16Offset(std::string_view bytes, int64_t byteOffset) {
  size_t at = size_t(std::clamp<int64_t>(byteOffset, 0, int64_t(bytes.size())));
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

bool RimeSession::ensure() {
  if (engineBusy()) return false;
  if (sid_ != 0) {
    if (createdAtGeneration_ == engine_.deployGeneration() && api_->find_session(sid_)) return true;
    forget();
    engine_.optionHandlers.erase(sid_);
    api_->destroy_session(sid_);
    sid_ = 0;
  }
  const SessionId sid = api_->create_session();
  if (sid == 0) return false;
  sid_ = sid;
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
  if (!cache_ || sid_ == 0 || engineBusy() || createdAtGeneration_ != engine_.deployGeneration() ||
      !api_->find_session(sid_)) {
    cache_.reset();
    return nullptr;
  }
  return &*cache_;
}

RimeSnapshot RimeSession::snapshot() {
  RimeSnapshot snap;
  if (sid_ == 0) return snap;
  if (const RimeSnapshot* c = cached()) return *c;
  {
    ContextRead ctx(api_, sid_);
    if (!ctx.ok()) return snap;
    const RimeComposition& comp = ctx->composition;
    snap.compositionLength = comp.length;
    if (comp.length > 0 && comp.preedit != nullptr) {
      const std::string_view raw = comp.preedit;
      snap.preedit = base::sanitize_utf8(raw);
      snap.cursorUTF16 = utf16Offset(raw, comp.cursor_pos);
      snap.selStartUTF16 = utf16Offset(raw, comp.sel_start);
      snap.selEndUTF16 = utf16Offset(raw, comp.sel_end);
    }
    const RimeMenu& menu = ctx->menu;
    snap.isLastPage = menu.is_last_page != 0;
    snap.highlighted = menu.highlighted_candidate_index;
    snap.pageNo = menu.page_no;
    snap.pageSize = menu.page_size;
    if (menu.num_candidates > 0 && menu.candidates != nullptr) {
      for (int i = 0; i < menu.num_candidates; ++i) {
        snap.candidates.push_back({text_of(menu.candidates[i].text), text_of(menu.candidates[i].comment)});
      }
    }
    snap.labels = labels_for(snap.candidates.size(), menu.select_keys);
  }
  // Only a read of the current session is kept; the schema read tells whether it was one.
  const std::optional<std::string> schema = currentSchema();
  snap.schemaID = schema.value_or("");
  snap.input = text_of(api_->get_input(sid_));
  if (!schema && !hasCurrentSession()) return snap;
  cache_ = std::move(snap);
  return *cache_;
}

bool RimeSession::hasComposition() {
  if (sid_ == 0) return false;
  if (engineBusy() || createdAtGeneration_ != engine_.deployGeneration() || !api_->find_session(sid_)) return true;
  if (cache_) return cache_->compositionLength > 0;  // the checks above are those of cached()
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
  if (sid_ == 0) return;
  engine_.optionHandlers.erase(sid_);
  if (engine_.initialized()) api_->destroy_session(sid_);
  sid_ = 0;
}

std::optional<std::string> RimeSession::currentSchema() const {
  if (!hasCurrentSession()) return std::nullopt;
  StatusRead status(api_, sid_);
  if (!status.ok() || status->schema_id == nullptr) return std::nullopt;
  std::string id = status->schema_id;
  if (!settings::validSchema(id)) return std::nullopt;
  return id;
}

}  // namespace quornell::im::rime
