// Canonical JSON of the media coverage records and their strict decoding.
#include "assistant/internal/draftstate/codec.h"
#include "assistant/internal/draftstate/jsonread.h"
#include "assistant/internal/history/errors.h"
#include "assistant/internal/history/media_records.h"

namespace quornell::history {
namespace {

using base::Json;
using draftstate::ObjectReader;

// The field reads above each call go unchecked one by one; the reader holds the error, and this
// turns it into a status at the end.
base::Status done(const ObjectReader& r) {
  if (!r.ok()) return base::fail(r.error());
  return base::ok();
}

// The member names here must match those written by toJSON, because decodeExact encodes the result
// again and compares the bytes.
base::Status fromJSON(const Json& j, CoverageKey& k) {
  ObjectReader r(j, "key", {"scope", "conversationId", "messageKey", "digest"});
  r.text("scope", k.Scope);
  r.text("conversationId", k.ConversationID);
  r.text("messageKey", k.MessageKey);
  r.text("digest", k.Digest);
  return done(r);
}

base::Status fromJSON(const Json& j, CandidateKey& k) {
  ObjectReader r(j, "candidateKey", {"scope", "conversationId", "candidateId"});
  r.text("scope", k.Scope);
  r.text("conversationId", k.ConversationID);
  r.text("candidateId", k.CandidateID);
  return done(r);
}

base::Status fromJSON(const Json& j, MediaTargetRef& t) {
  ObjectReader r(j, "ref",
                 {"scope", "sourceId", "storeId", "accountId", "conversationId", "messageIdentityId",
                  "messageVersionId"});
  r.text("scope", t.Scope);
  r.text("sourceId", t.SourceID);
  r.text("storeId", t.StoreID);
  r.text("accountId", t.AccountID);
  r.text("conversationId", t.ConversationID);
  r.text("messageIdentityId", t.MessageIdentityID);
  r.text("messageVersionId", t.MessageVersionID);
  return done(r);
}

base::Status fromJSON(const Json& j, MediaCoverage& c) {
  ObjectReader r(j, "coverage",
                 {"key", "digest", "phase", "verdict", "candidateKey", "recoverySaveToken", "requestId", "window",
                  "dependencies"});
  r.object("key", [&](const Json& v) { return fromJSON(v, c.Key); });
  r.text("digest", c.Digest);
  r.text("phase", c.Phase);
  r.text("verdict", c.Verdict);
  // Null and a missing member both leave CandidateKey empty at this point. A missing one is still
  // refused later, since toJSON always writes the member.
  const Json* ck = r.find("candidateKey");
  if (ck != nullptr && !ck->is_null()) {
    // The optional needs a value before the read, because the lambda fills it in place through a
    // reference.
    c.CandidateKey.emplace();
    r.object("candidateKey", [&](const Json& v) { return fromJSON(v, *c.CandidateKey); });
  }
  r.text("recoverySaveToken", c.RecoverySaveToken);
  r.text("requestId", c.RequestID);
  r.object("window", [&](const Json& v) { return draftstate::FromJSON(v, c.Window); });
  // An absent list becomes an empty vector. It is written back as an empty array, so a body that
  // had null or nothing there fails the byte comparison in decodeExact.
  std::optional<std::vector<draftstate::MediaDependencyV1>> deps;
  draftstate::readList(r, "dependencies", deps,
                       [](const Json& v, draftstate::MediaDependencyV1& d) { return draftstate::FromJSON(v, d); });
  c.Dependencies = deps ? std::move(*deps) : std::vector<draftstate::MediaDependencyV1>{};
  return done(r);
}

// Decodes a stored body and proves that it is exactly what this code would have written. It parses
// strictly, fills the record, then encodes the record again and compares the result with the
// input. Each failure becomes an unavailable error that starts with the name of the body, so T
// needs both a fromJSON and a toJSON overload.
template <typename T>
base::Result<T> decodeExact(std::string_view bytes, std::string_view what) {
  auto j = base::parse_strict(bytes);
  if (!j) return base::fail(unavailable(std::string(what) + ": " + j.error().message()));
  T out{};
  if (auto st = fromJSON(*j, out); !st) return base::fail(unavailable(std::string(what) + ": " + st.error().message()));
  // This catches what field reads alone can let through. A coverage body without "candidateKey",
  // for example, reads as an empty optional but encodes with an explicit null, so the bytes
  // differ.
  if (base::write_canonical(toJSON(out)) != bytes) return base::fail(unavailable(std::string(what) + ": not canonical"));
  return out;
}

}  // namespace

Json toJSON(const CandidateKey& k) {
  Json j = Json::object();
  j["scope"] = k.Scope;
  j["conversationId"] = k.ConversationID;
  j["candidateId"] = k.CandidateID;
  return j;
}

// targetKey hashes the canonical form of this object. Renaming, adding or dropping a member
// changes the key of every target and makes bodies already stored fail to decode.
Json toJSON(const MediaTargetRef& t) {
  Json j = Json::object();
  j["scope"] = t.Scope;
  j["sourceId"] = t.SourceID;
  j["storeId"] = t.StoreID;
  j["accountId"] = t.AccountID;
  j["conversationId"] = t.ConversationID;
  j["messageIdentityId"] = t.MessageIdentityID;
  j["messageVersionId"] = t.MessageVersionID;
  return j;
}

// The digest appears twice, inside the key and beside it; validCoverage requires both to be equal.
Json toJSON(const MediaCoverage& c) {
  Json key = Json::object();
  key["scope"] = c.Key.Scope;
  key["conversationId"] = c.Key.ConversationID;
  key["messageKey"] = c.Key.MessageKey;
  key["digest"] = c.Key.Digest;
  Json j = Json::object();
  j["key"] = std::move(key);
  j["digest"] = c.Digest;
  j["phase"] = c.Phase;
  j["verdict"] = c.Verdict;
  // The null is written out, not omitted, so that a verdict without a draft has one fixed form.
  j["candidateKey"] = c.CandidateKey ? toJSON(*c.CandidateKey) : Json(nullptr);
  j["recoverySaveToken"] = c.RecoverySaveToken;
  j["requestId"] = c.RequestID;
  j["window"] = draftstate::ToJSON(c.Window);
  Json deps = Json::array();
  for (const auto& d : c.Dependencies) deps.push_back(draftstate::ToJSON(d));
  j["dependencies"] = std::move(deps);
  return j;
}

// These encodings also serve as the equality test for records: saveMediaOn and completeMediaOn
// compare them to tell a repeated request from a contradicting one. A field left out of toJSON
// would therefore be ignored in that decision.
std::string encodeCoverage(const MediaCoverage& c) { return base::write_canonical(toJSON(c)); }
std::string encodeRef(const MediaTargetRef& r) { return base::write_canonical(toJSON(r)); }
std::string encodeEvidence(const draftstate::Evidence& e) { return base::write_canonical(draftstate::ToJSON(e)); }
std::string encodeDependencies(const std::vector<draftstate::MediaDependencyV1>& d) {
  return draftstate::Encode(draftstate::Dependencies(d));
}

base::Result<MediaCoverage> decodeCoverageBody(std::string_view bytes) {
  return decodeExact<MediaCoverage>(bytes, "media coverage body");
}

// Only the form is checked here; the field limits of a reference are the business of
// validTargetRef.
base::Result<MediaTargetRef> decodeRefBody(std::string_view bytes) {
  return decodeExact<MediaTargetRef>(bytes, "media target body");
}

}  // namespace quornell::history
