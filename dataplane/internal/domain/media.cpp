/*
 * Decodes both media records through one routine and writes them back as JSON. The text first
 * passes the strict reader, which rules out duplicate keys; then the key set is checked, then the
 * types, then the values. Later steps rely on the earlier ones, for instance when they fetch a
 * member without testing that it is there.
 */
#include "dataplane/internal/domain/media.h"

#include <string>

#include "dataplane/internal/domain/strict.h"

namespace quornell::domain {

using base::Json;

namespace {

base::Result<MediaEnabled> decodeEnabled(const Json& e) {
  const base::Error bad("unknown media enabled fields");
  if (!e.is_object() || e.empty() || e.size() > 2 || !e.contains("audio")) return base::fail(bad);
  // A full pass over names and nulls comes before the types are looked at, so an unknown key is
  // reported as such even when it follows an `audio` of the wrong type.
  for (auto it = e.begin(); it != e.end(); ++it)
    if ((it.key() != "audio" && it.key() != "image") || it.value().is_null()) return base::fail(bad);
  MediaEnabled out;
  for (auto it = e.begin(); it != e.end(); ++it) {
    if (!it.value().is_boolean())
      return base::fail("media config: enabled." + it.key() + " must be a boolean");
    (it.key() == "audio" ? out.audio : out.image) = it.value().get<bool>();
  }
  return out;
}

base::Result<int64_t> integerField(const Json& obj, const char* key) {
  // `at` throws on a missing key, so the caller must have checked that it is present.
  const Json& v = obj.at(key);
  // An unsigned value above INT64_MAX would change in the conversion: 9223372036854775808 is
  // refused here.
  if (v.is_number_integer() && (v.is_number_unsigned() ? v.get<uint64_t>() <= INT64_MAX : true))
    return v.get<int64_t>();
  return base::fail(std::string("media config: ") + key + " must be an integer");
}

// The shared steps of both records; `view` adds the revision.
base::Result<MediaConfigView> decodeMedia(std::string_view text, bool view) {
  auto doc = decodeStrictJSON(text);
  if (!doc) return base::fail(doc.error());
  if (!doc->is_object()) return base::fail("media config must be a JSON object");
  // Tested before the key count, which would otherwise report the missing revision as unknown
  // fields.
  if (view && !doc->contains("revision")) return base::fail("media revision required");
  const size_t want = view ? 3 : 2;
  // With the required keys present and the count exact, no other key can be there.
  if (doc->size() != want || !doc->contains("version") || !doc->contains("enabled"))
    return base::fail("unknown media config fields");
  auto enabled = decodeEnabled(doc->at("enabled"));
  if (!enabled) return base::fail(enabled.error());
  MediaConfigView out;
  out.enabled = *enabled;
  auto version = integerField(*doc, "version");
  if (!version) return base::fail(version.error());
  out.version = *version;
  if (view) {
    auto revision = integerField(*doc, "revision");
    if (!revision) return base::fail(revision.error());
    out.revision = *revision;
  }
  // The revision is looked at only for a view; in a plain config it keeps its default of 0.
  if (out.version != 1 || (view && out.revision <= 0))
    return base::fail(view ? "invalid media config view" : "invalid media config");
  return out;
}

}  // namespace

base::Result<MediaConfig> DecodeMediaConfig(std::string_view text) {
  auto v = decodeMedia(text, false);
  if (!v) return base::fail(v.error());
  return MediaConfig{v->version, v->enabled};
}

base::Result<MediaConfigView> DecodeMediaConfigView(std::string_view text) { return decodeMedia(text, true); }

base::Result<MediaConfigView> MediaConfigViewFromJson(const Json& value) {
  // Since the value is written out and read again, the byte, depth and item limits apply to it as
  // well.
  return decodeMedia(base::write_canonical(value), true);
}

namespace {
Json enabledJson(const MediaEnabled& e) {
  Json j = Json::object();
  j["audio"] = e.audio;
  // Leaving out a false flag loses nothing, as decoding starts from false.
  if (e.image) j["image"] = true;
  return j;
}
}  // namespace

Json ToJson(const MediaConfig& c) {
  Json j = Json::object();
  j["version"] = c.version;
  j["enabled"] = enabledJson(c.enabled);
  return j;
}

Json ToJson(const MediaConfigView& v) {
  Json j = Json::object();
  j["version"] = v.version;
  j["enabled"] = enabledJson(v.enabled);
  j["revision"] = v.revision;
  return j;
}

}  // namespace quornell::domain
