/*
 * Turns the bytes of a legacy history file into a validated Snapshot, or refuses them with a
 * reason. decodeLegacy first sends the raw text through the Structure handler, which counts depth
 * and members and compares keys while the parser runs, and only then builds a Json tree and reads
 * its fields. The handler keeps a stack with one frame for each open container, so each parse
 * needs a fresh one.
 */
#include "assistant/internal/history/legacy.h"

#include <string>
#include <vector>

#include "assistant/internal/draftstate/jsonread.h"
#include "assistant/internal/history/errors.h"
#include "assistant/internal/history/record_json.h"
#include "assistant/internal/history/record_rules.h"
#include "shared/base/json.h"
#include "shared/base/text.h"

namespace quornell::history {
namespace {

using base::Json;

// SAX handler of the structural pass; returning false stops the parser.
class Structure {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(number_integer_t) { return scalar(); }
  bool number_unsigned(number_unsigned_t) { return scalar(); }
  bool number_float(number_float_t, const string_t&) { return scalar(); }
  bool string(string_t&) { return scalar(); }
  bool binary(binary_t&) { return scalar(); }
  bool start_object(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }
  // The count is checked before the key is added: with 64 keys held, the next one is refused. That
  // limit also keeps the comparison with every earlier key short.
  bool key(string_t& k) {
    Frame& f = frames_.back();
    if (f.keys.size() >= kMaxLegacyMembers) return refuse("an object has more than 64 members");
    for (const auto& earlier : f.keys) {
      if (base::equal_fold(earlier, k)) return refuse("duplicate key \"" + k + "\"");
    }
    f.keys.push_back(k);
    return true;
  }
  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    return refuse(ex.what());
  }

  const std::string& why() const { return why_; }

 private:
  struct Frame {
    bool object = false;
    std::vector<std::string> keys;
  };

  // Called before a container is pushed, so the stack size is the depth of the value itself. With
  // 16 containers open a 17th may still open, but a scalar inside that one sees 17 frames and is
  // refused.
  bool depthOK() {
    if (static_cast<int>(frames_.size()) > kMaxLegacyDepth) return refuse("nested deeper than 16");
    return true;
  }
  bool scalar() { return depthOK(); }
  bool open(bool object) {
    if (!depthOK()) return false;
    frames_.push_back(Frame{object, {}});
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }
  bool refuse(std::string why) {
    // The first reason is kept, since it is the one that stopped the parse.
    if (why_.empty()) why_ = std::move(why);
    return false;
  }

  std::vector<Frame> frames_;
  std::string why_;
};

base::Status snapshotFrom(const Json& j, Snapshot& s) {
  draftstate::ObjectReader r(j, "history.json",
                             {"version", "revision", "highWater", "observed", "incomplete", "records"}, true);
  r.int64("version", s.Version);
  r.uint64("revision", s.Revision);
  r.uint64("highWater", s.HighWater);
  r.time("observed", s.Observed);
  r.boolean("incomplete", s.Incomplete);
  draftstate::readList(r, "records", s.Records,
                       [](const Json& v, Record& rec) { return recordFromJSON(v, rec, true); });
  if (!r.ok()) return base::fail(r.error());
  return base::ok();
}

}  // namespace

base::Status uniqueJSONValue(std::string_view bytes) {
  Structure sax;
  // The final true makes the parser refuse anything but white space after the value.
  bool ok = Json::sax_parse(bytes.begin(), bytes.end(), &sax, nlohmann::json::input_format_t::json, true);
  if (!ok) return base::fail("legacy history: " + (sax.why().empty() ? std::string("not JSON") : sax.why()));
  return base::ok();
}

base::Result<Snapshot> decodeLegacy(std::string_view bytes) {
  if (bytes.size() > kMaxLegacyBytes) return base::fail(unavailable("legacy history: larger than 16 MiB"));
  if (!base::valid_utf8(bytes)) return base::fail(unavailable("legacy history: not UTF-8"));
  // Must look at the raw text: a parsed object holds a repeated key only once, and "records"
  // beside "Records" would both match one field.
  if (auto st = uniqueJSONValue(bytes); !st) return base::fail(unavailable(st.error().message()));
  auto j = base::parse_strict(bytes);
  if (!j) return base::fail(unavailable("legacy history: " + j.error().message()));
  Snapshot s;
  // Cleared first, so that the version checked below can come only from the file and not from a
  // default in Snapshot.
  s.Version = 0;
  if (auto st = snapshotFrom(*j, s); !st) return base::fail(unavailable(st.error().message()));
  if (!validSnapshot(s)) return base::fail(unavailable("legacy history: invalid snapshot"));
  return s;
}

}  // namespace quornell::history
