/*
 * Turns a prewarm entry into its JSON record and back. Both directions name the same keys, so a
 * key changed in one must be changed in the other. Reading builds a local entry and returns it
 * only when every part was accepted, so a caller gets a whole entry or an error.
 */
#include "assistant/internal/contextpack/cache.h"
#include "assistant/internal/contextpack/item_json.h"
#include "assistant/internal/contextpack/line_json.h"

namespace quornell::contextpack {

Json PrewarmToJson(const PrewarmEntry& e) {
  Json v = Json::object();
  v["scope"] = e.Scope;
  v["conversationId"] = e.ConvID;
  v["configHash"] = e.ConfigHash;
  v["anchorMsgId"] = e.AnchorMsgID;
  v["anchorSentAt"] = base::format_rfc3339(e.AnchorSentAt);
  v["recent"] = LinesToJson(e.Recent);
  v["style"] = e.Style;
  Json cross = Json::array();
  for (const Pair& p : e.Cross) cross.push_back(PairToJson(p));
  v["cross"] = std::move(cross);
  // Left out when empty, unlike the other lists, which are written even with nothing in them.
  if (!e.CrossSources.empty()) v["crossSources"] = e.CrossSources;
  v["related"] = LinesToJson(e.Related);
  v["layer3At"] = base::format_rfc3339(e.Layer3At);
  v["updatedAt"] = base::format_rfc3339(e.UpdatedAt);
  return v;
}

base::Result<PrewarmEntry> PrewarmFromJson(const Json& v) {
  using namespace jsonfield;
  PrewarmEntry e;
  // The braces run all nine readers, in order, before the loop looks at a result; the first
  // failure in the list is the one returned.
  for (auto st : {Str(v, "scope", e.Scope), Str(v, "conversationId", e.ConvID), Str(v, "configHash", e.ConfigHash),
                  Str(v, "anchorMsgId", e.AnchorMsgID), Time(v, "anchorSentAt", e.AnchorSentAt),
                  Strings(v, "style", e.Style), Strings(v, "crossSources", e.CrossSources),
                  Time(v, "layer3At", e.Layer3At), Time(v, "updatedAt", e.UpdatedAt)}) {
    if (!st) return base::fail(st.error());
  }
  // Each key is paired with the entry's list it fills, so both lists share one reading path.
  for (auto [key, out] : {std::pair{"recent", &e.Recent}, std::pair{"related", &e.Related}}) {
    auto m = Member(v, key);
    if (!m) return base::fail(m.error());
    // A null pointer from Member leaves the list empty and is not an error.
    if (*m == nullptr) continue;
    auto lines = LinesFromJson(**m);
    if (!lines) return base::fail(lines.error());
    *out = std::move(*lines);
  }
  auto cross = Member(v, "cross");
  if (!cross) return base::fail(cross.error());
  if (*cross != nullptr) {
    // A value that is present but no array fails the whole entry, and so does a single unreadable
    // pair further down.
    if (!(*cross)->is_array()) return base::fail("contextpack: cross is not a list");
    for (const Json& p : **cross) {
      auto pair = PairFromJson(p);
      if (!pair) return base::fail(pair.error());
      e.Cross.push_back(std::move(*pair));
    }
  }
  return e;
}

}  // namespace quornell::contextpack
