/*
 * Cleans and checks conversation summaries and converts them to and from JSON. Decoding reports
 * field errors but applies no limits, so a decoded summary still has to go through
 * ValidateSummary. That check edits its argument as it goes, so a failed one can leave it partly
 * cleaned.
 */
#include "assistant/internal/contextpack/summary.h"

#include "assistant/internal/contextpack/errors.h"
#include "assistant/internal/contextpack/item_json.h"
#include "shared/base/text.h"

namespace quornell::contextpack {

namespace {

constexpr size_t kMaxSummaryChars = 800;

void CleanList(std::vector<std::string>& list, size_t keep) {
  std::vector<std::string> out;
  for (const std::string& entry : list) {
    // Blank entries take no place: with keep 2, {" a ", "", "b", "c"} becomes {"a", "b"}.
    // Duplicates stay.
    if (out.size() == keep) break;
    std::string t = base::trim_space(entry);
    if (!t.empty()) out.push_back(std::move(t));
  }
  list = std::move(out);
}

size_t Chars(const std::vector<std::string>& list) {
  size_t n = 0;
  for (const std::string& s : list) n += base::count_runes(s);
  return n;
}

// The reason is for the reader of this code; callers only match the value.
base::Status Invalid(std::string_view /*why*/) { return base::fail(ErrInvalidSummary); }

}  // namespace

base::Status ValidateSummary(ConversationSummary& s) {
  if (s.Version == 0) s.Version = 1;
  if (s.Version != 1) return Invalid("unknown version");
  s.AnchorMsgID = base::trim_space(s.AnchorMsgID);
  if (s.AnchorMsgID.empty()) return Invalid("no anchor message");
  if (s.AnchorSentAt.is_zero()) return Invalid("no anchor time");
  CleanList(s.ActiveTopics, 5);
  CleanList(s.OpenCommitments, 5);
  CleanList(s.KeyFacts, 10);
  s.UserStyle.Tone = base::trim_space(s.UserStyle.Tone);
  s.UserStyle.TypicalLength = base::trim_space(s.UserStyle.TypicalLength);
  // Counted after trimming and cutting, so dropped entries don't use up the limit. The anchor id
  // isn't counted.
  size_t n = base::count_runes(s.UserStyle.Tone) + base::count_runes(s.UserStyle.TypicalLength) +
             Chars(s.ActiveTopics) + Chars(s.OpenCommitments) + Chars(s.KeyFacts);
  // A total of 800 passes and 801 fails; 0 means that no topic, commitment, fact or style text was
  // left.
  if (n < 1 || n > kMaxSummaryChars) return Invalid("size out of range");
  return base::ok();
}

Json SummaryToJson(const ConversationSummary& s) {
  Json v = Json::object();
  v["version"] = s.Version;
  v["anchorMsgId"] = s.AnchorMsgID;
  if (s.AnchorCommitSeq != 0) v["anchorCommitSeq"] = s.AnchorCommitSeq;
  v["anchorSentAt"] = base::format_rfc3339(s.AnchorSentAt);
  v["activeTopics"] = s.ActiveTopics;
  v["openCommitments"] = s.OpenCommitments;
  v["userStyle"] = Json{{"tone", s.UserStyle.Tone}, {"typicalLength", s.UserStyle.TypicalLength}};
  v["keyFacts"] = s.KeyFacts;
  return v;
}

base::Result<ConversationSummary> SummaryFromJson(const Json& v) {
  using namespace jsonfield;
  ConversationSummary s;
  // Zero is the value ValidateSummary turns into version 1.
  s.Version = 0;
  // The list runs all seven reads in order before the loop looks at any status, so a failed read
  // doesn't stop the later ones; the first error in list order is returned.
  for (auto st : {Int(v, "version", s.Version), Str(v, "anchorMsgId", s.AnchorMsgID),
                  Int(v, "anchorCommitSeq", s.AnchorCommitSeq), Time(v, "anchorSentAt", s.AnchorSentAt),
                  Strings(v, "activeTopics", s.ActiveTopics), Strings(v, "openCommitments", s.OpenCommitments),
                  Strings(v, "keyFacts", s.KeyFacts)}) {
    if (!st) return base::fail(st.error());
  }
  auto style = Member(v, "userStyle");
  if (!style) return base::fail(style.error());
  // With a null pointer both style reads are skipped and the fields keep their initial values.
  if (*style != nullptr) {
    for (auto st : {Str(**style, "tone", s.UserStyle.Tone), Str(**style, "typicalLength", s.UserStyle.TypicalLength)}) {
      if (!st) return base::fail(st.error());
    }
  }
  return s;
}

}  // namespace quornell::contextpack
