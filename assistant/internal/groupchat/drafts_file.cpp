// The group drafts file, group-drafts.json: every live group draft, rewritten after each change of the
// draft store and read back once when the engine starts, and after them ("answered") the message keys of
// the triggers the newest drafts answered, so that a trigger handed over again after a stop is not
// drafted twice. A new draft is written with the keys of its triggers before it becomes visible.
#include <algorithm>
#include <utility>
#include <vector>

#include "assistant/internal/drafts/store.h"
#include "assistant/internal/groupchat/engine_impl.h"
#include "assistant/internal/groupchat/watermarks.h"
#include "shared/base/digest.h"
#include "shared/base/files.h"
#include "shared/base/json.h"

namespace quornell::groupchat {
namespace {

constexpr size_t kMaxDraftsFileBytes = 16 << 20;

base::Json encodeDraft(const drafts::Draft& d) {
  base::Json j = base::Json::object();
  j["conversationId"] = d.ConversationID;
  j["text"] = d.Text;
  if (!d.SourceKind.empty()) j["sourceKind"] = d.SourceKind;
  if (!d.SourceLabel.empty()) j["sourceLabel"] = d.SourceLabel;
  j["created"] = base::format_rfc3339(d.Created);
  j["expires"] = base::format_rfc3339(d.Expires);
  if (!d.HistoryID.empty()) j["historyId"] = d.HistoryID;
  if (!d.CandidateID.empty()) j["candidateId"] = d.CandidateID;
  return j;
}

std::string textMember(const base::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

base::Time timeMember(const base::Json& j, const char* key) {
  base::Result<base::Time> t = base::parse_rfc3339(textMember(j, key));
  return t ? *t : base::Time{};
}

struct draftsFile {
  std::vector<drafts::Draft> drafts;
  std::vector<std::string> answered;
};

// The drafts and answered triggers of the file; none for a missing, unreadable or invalid file.
draftsFile readDraftsFile(const std::string& path) {
  auto text = base::read_file(path, kMaxDraftsFileBytes);
  if (!text) return {};
  base::Json doc = base::Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return {};
  auto list = doc.find("drafts");
  if (list == doc.end() || !list->is_array()) return {};
  draftsFile file;
  if (auto answered = doc.find("answered"); answered != doc.end() && answered->is_array()) {
    for (const base::Json& key : *answered) {
      if (!key.is_string() || !base::valid_sha256_hex(key.get<std::string>())) continue;
      file.answered.push_back(key.get<std::string>());
    }
  }
  std::vector<drafts::Draft>& out = file.drafts;
  for (const base::Json& j : *list) {
    if (!j.is_object()) return {};
    drafts::Draft d;
    d.Kind = std::string(drafts::kKindDraft);
    d.ConversationKind = "group";
    d.ConversationID = textMember(j, "conversationId");
    d.Text = textMember(j, "text");
    d.SourceKind = textMember(j, "sourceKind");
    d.SourceLabel = textMember(j, "sourceLabel");
    d.Created = timeMember(j, "created");
    d.Expires = timeMember(j, "expires");
    d.HistoryID = textMember(j, "historyId");
    d.CandidateID = textMember(j, "candidateId");
    out.push_back(std::move(d));
  }
  return file;
}

}  // namespace

void GroupEngine::PersistDrafts() {
  if (d_.drafts_path.empty() || d_.drafts == nullptr) return;
  // The snapshot is taken under the write lock: two writes can then never land in the reverse order of
  // their snapshots, so a draft consumed meanwhile never comes back from the file.
  std::lock_guard lock(persist_mu_);
  // The drafts on their way into the store are read before the store's snapshot, so none is missed: one the
  // store took meanwhile is written as the snapshot has it, one still on its way in the place of the drafts
  // of equal text it replaces when it lands. (One the store took and lost again meanwhile is written once
  // more; the write that its removal causes comes after this one and drops it.)
  std::vector<drafts::Draft> publishing;
  std::vector<std::string> answered;
  {
    std::lock_guard noted(answered_mu_);
    publishing = publishing_;
    for (const std::vector<std::string>& task : answered_)
      answered.insert(answered.end(), task.begin(), task.end());
  }
  std::vector<drafts::Draft> snapshot = d_.drafts->SnapshotGroupDrafts();
  for (drafts::Draft& d : publishing) {
    const bool stored = std::any_of(snapshot.begin(), snapshot.end(),
                                    [&](const drafts::Draft& s) { return s.CandidateID == d.CandidateID; });
    if (stored) continue;
    std::erase_if(snapshot, [&](const drafts::Draft& s) {
      return s.ConversationID == d.ConversationID && s.Text == d.Text;
    });
    snapshot.push_back(std::move(d));
  }
  base::Json list = base::Json::array();
  for (const drafts::Draft& d : snapshot) list.push_back(encodeDraft(d));
  base::Json doc = base::Json::object();
  doc["version"] = 1;
  doc["drafts"] = std::move(list);
  if (!answered.empty()) doc["answered"] = std::move(answered);
  std::string text;
  try {
    text = doc.dump(2);
  } catch (const base::Json::exception&) {
    return;  // invalid UTF-8 in a draft: the previous file stays
  }
  (void)writeStateFile(d_.drafts_path, text);
}

void GroupEngine::notePublishing(const drafts::Draft& d, const std::vector<std::string>& keys) {
  noteAnswered(keys);
  if (d.TTL <= std::chrono::nanoseconds::zero()) return;  // no lifetime of its own to write ahead
  drafts::Draft copy = d;
  copy.Created = now_();
  copy.Expires = copy.Created.add(d.TTL);
  std::lock_guard lock(answered_mu_);
  publishing_.push_back(std::move(copy));
}

void GroupEngine::notePublished(const std::string& candidate_id) {
  std::lock_guard lock(answered_mu_);
  std::erase_if(publishing_, [&](const drafts::Draft& d) { return d.CandidateID == candidate_id; });
}

size_t GroupEngine::RestoreDrafts() {
  if (d_.drafts_path.empty() || d_.drafts == nullptr) return 0;
  draftsFile file = readDraftsFile(d_.drafts_path);
  noteAnswered(file.answered);
  std::vector<drafts::Draft>& list = file.drafts;
  std::stable_sort(list.begin(), list.end(),
                   [](const drafts::Draft& a, const drafts::Draft& b) { return a.Created > b.Created; });
  const base::Time now = now_();
  size_t restored = 0;
  for (drafts::Draft& d : list) {
    if (!(d.Expires > now) || d.ConversationID.empty() || d.Text.empty()) continue;
    if (d_.drafts->PutRestored(std::move(d)).ok) ++restored;
  }
  if (restored > 0) logf_("group_drafts_restored", {"n", restored});
  return restored;
}

}  // namespace quornell::groupchat
