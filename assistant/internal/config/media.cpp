/*
 * Reads, checks and writes the versioned media block of the config, whose switches are objects
 * holding a single "enabled" key. Reading is strict: unknown, missing or null fields are errors.
 * Repeated keys need a separate walk over the raw text, because a parsed object keeps one entry
 * per key and no longer shows the repeat.
 */
#include "assistant/internal/config/media.h"

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/text.h"

namespace quornell::config {
namespace {

// Checks that `obj` is an object whose keys are exactly `expected`, none repeated and none null.
base::Status ExactObject(const base::Json& obj, const std::vector<std::string>& expected) {
  if (!obj.is_object()) return base::fail("expected object");
  std::set<std::string> seen;
  for (const auto& [key, value] : obj.items()) {
    bool known = std::find(expected.begin(), expected.end(), key) != expected.end();
    if (!known || !seen.insert(key).second) return base::fail("unknown or duplicate field");
    if (value.is_null()) return base::fail("null field");
  }
  // Only expected keys reach the set, so a smaller count means one is missing. This relies on the
  // expected list having no repeats.
  if (seen.size() < expected.size()) return base::fail("missing field");
  return base::ok();
}

// Checks the shape first, because at() needs the key to be present.
base::Result<bool> ReadSwitch(const base::Json& obj) {
  if (auto st = ExactObject(obj, {"enabled"}); !st) return base::fail(st.error());
  const base::Json& enabled = obj.at("enabled");
  if (!enabled.is_boolean()) return base::fail("enabled: expected boolean");
  return enabled.get<bool>();
}

base::Json Switch(bool on) {
  base::Json obj = base::Json::object();
  obj["enabled"] = on;
  return obj;
}

// Walks a document and notes a key repeated in a top-level "media" object (matched without regard to
// letter case, like every field of the file) or in one of its "audio", "imageOCR" or "imageInput" objects
// (matched exactly, as the block's own reader does).
class RepeatedMediaKeys {
 public:
  using Json = base::Json;

  bool found() const { return found_; }

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) {
    // A nested object takes its role from the key before it in the parent frame. For
    // {"media":{"audio":{"enabled":true,"enabled":false}}} the roles run root, block, switch, and
    // the second "enabled" ends the walk. Objects inside an array get the role kOther, since an
    // array frame never sets next.
    frames_.push_back({frames_.empty() ? Role::kRoot : frames_.back().next});
    return true;
  }
  bool end_object() { return pop(); }
  bool start_array(std::size_t) {
    frames_.push_back({Role::kOther});
    return true;
  }
  bool end_array() { return pop(); }
  bool key(Json::string_t& k) {
    Frame& f = frames_.back();
    switch (f.role) {
      case Role::kRoot:
        f.next = base::equal_fold(k, "media") ? Role::kBlock : Role::kOther;
        return true;
      case Role::kBlock:
        f.next = (k == "audio" || k == "imageOCR" || k == "imageInput") ? Role::kSwitch : Role::kOther;
        // The next role must be set before noting the key, as the value that follows may open a
        // new frame.
        return Note(f, k);
      case Role::kSwitch:
        return Note(f, k);
      case Role::kOther:
        return true;
    }
    return true;
  }
  // Malformed text ends the walk without setting found_, so a syntax error is not reported as a
  // repeated field.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Role { kRoot, kBlock, kSwitch, kOther };
  struct Frame {
    Role role;
    Role next = Role::kOther;  // the role of the value after the last key
    std::set<std::string> keys = {};
  };

  bool pop() {
    frames_.pop_back();
    return true;
  }
  // Stops the walk at the first repeat.
  bool Note(Frame& f, const std::string& k) {
    // Each object has its own key set, so "enabled" in both "audio" and "imageOCR" is no repeat.
    // Returning false tells the parser to stop.
    if (f.keys.insert(k).second) return true;
    found_ = true;
    return false;
  }

  std::vector<Frame> frames_;
  bool found_ = false;
};

}  // namespace

base::Status CheckMediaKeysRepeated(std::string_view document) {
  RepeatedMediaKeys walk;
  (void)base::Json::sax_parse(document, &walk);
  if (walk.found()) return base::fail("unknown or duplicate field");
  return base::ok();
}

base::Status Media::Normalize() {
  // Version 0 stands for a record whose version was not set and becomes 1. ReadMedia is stricter
  // and refuses a written 0.
  if (version == 0) version = 1;
  if (version != 1) return base::fail("unknown media version");
  return base::ok();
}

base::Result<Media> ReadMedia(const base::Json& block) {
  if (!block.is_object()) return base::fail("expected object");
  std::vector<std::string> expected = {"version", "audio"};
  // An optional switch joins the expected keys only when present, so leaving it out is no error,
  // but a null or malformed one still is.
  for (const char* optional : {"imageOCR", "imageInput"}) {
    if (block.contains(optional)) expected.push_back(optional);
  }
  if (auto st = ExactObject(block, expected); !st) return base::fail(st.error());

  Media media;
  const base::Json& version = block.at("version");
  if (!version.is_number_integer()) return base::fail("version: expected integer");
  // A value above INT64_MAX would not fit the signed field, so it is refused before the
  // conversion.
  if (version.is_number_unsigned() && version.get<uint64_t>() > INT64_MAX) {
    return base::fail("unknown media version");
  }
  media.version = version.get<int64_t>();
  if (media.version != 1) return base::fail("unknown media version");

  auto audio = ReadSwitch(block.at("audio"));
  if (!audio) return base::fail(audio.error());
  media.audio = *audio;
  if (block.contains("imageOCR")) {
    auto on = ReadSwitch(block.at("imageOCR"));
    if (!on) return base::fail(on.error());
    media.image_ocr = *on;
  }
  if (block.contains("imageInput")) {
    auto on = ReadSwitch(block.at("imageInput"));
    if (!on) return base::fail(on.error());
    media.image_input = *on;
  }
  return media;
}

base::Json WriteMedia(const Media& media) {
  base::Json obj = base::Json::object();
  obj["version"] = media.version;
  obj["audio"] = Switch(media.audio);
  // The image switches are written only when on. A block read with "imageOCR" off is therefore
  // written without that key, which ReadMedia accepts; "audio" is required and so is written
  // either way.
  if (media.image_ocr) obj["imageOCR"] = Switch(true);
  if (media.image_input) obj["imageInput"] = Switch(true);
  return obj;
}

}  // namespace quornell::config
