/*
 * Converts chat lines and pairs to and from the JSON kept in storage. LineToJson builds an object
 * and hands the optional voice and image parts to their own encoders; LineFromJson reverses this,
 * and the list functions repeat it per element. Decoders fill a local value field by field and
 * return it only when each step succeeded, so a caller gets either a whole value or an error.
 * Encoder and decoder spell the keys separately, so a key renamed on one side must be renamed on
 * the other.
 */
#include "assistant/internal/contextpack/line_json.h"

#include "assistant/internal/contextpack/item_json.h"

namespace quornell::contextpack {

namespace {

using namespace jsonfield;

// Returns the earliest failure in list order. The braced list is evaluated before the call, so all
// the decoders in it run, left to right, even after one of them has failed; a step that relies on
// an earlier one's success must not be put in the same list.
base::Status First(std::initializer_list<base::Status> steps) {
  for (const base::Status& st : steps) {
    if (!st) return st;
  }
  return base::ok();
}

// Writes an unset bound as null rather than 0, because 0 is a real position in the audio.
Json OptInt(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

Json VoiceToJson(const VoiceLine& v) {
  Json o = Json::object();
  if (!v.Source.empty()) o["Source"] = v.Source;
  o["Texts"] = v.Texts;
  o["Quality"] = v.Quality;
  o["Citations"] = v.Citations;
  Json ranges = Json::array();
  for (const draftstate::AudioLocatorV1& r : v.AudioRanges) {
    ranges.push_back(Json{{"kind", r.Kind}, {"startMillis", OptInt(r.StartMillis)}, {"endMillis", OptInt(r.EndMillis)}});
  }
  o["AudioRanges"] = std::move(ranges);
  o["Coverage"] = v.Coverage;
  o["Limitations"] = v.Limitations;
  return o;
}

// Leaves `out` untouched when Member finds nothing, so an absent bound stays distinct from 0. The
// number is read into a local first, so a failed read cannot alter `out` either.
base::Status OptIntFrom(const Json& o, std::string_view key, std::optional<int64_t>& out) {
  auto m = Member(o, key);
  if (!m) return base::fail(m.error());
  if (*m == nullptr) return base::ok();
  int64_t n = 0;
  if (auto st = Int(o, key, n); !st) return st;
  out = n;
  return base::ok();
}

base::Result<VoiceLine> VoiceFromJson(const Json& o) {
  VoiceLine v;
  auto st = First({Str(o, "Source", v.Source), Strings(o, "Texts", v.Texts), Strings(o, "Quality", v.Quality),
                   Strings(o, "Citations", v.Citations), Str(o, "Coverage", v.Coverage),
                   Strings(o, "Limitations", v.Limitations)});
  if (!st) return base::fail(st.error());
  auto ranges = Member(o, "AudioRanges");
  if (!ranges) return base::fail(ranges.error());
  if (*ranges != nullptr) {
    if (!(*ranges)->is_array()) return base::fail("contextpack: AudioRanges is not a list");
    for (const Json& r : **ranges) {
      draftstate::AudioLocatorV1 loc;
      auto rs = First({Str(r, "kind", loc.Kind), OptIntFrom(r, "startMillis", loc.StartMillis),
                       OptIntFrom(r, "endMillis", loc.EndMillis)});
      // One entry that fails to decode rejects the whole voice line, not just that range.
      if (!rs) return base::fail(rs.error());
      v.AudioRanges.push_back(std::move(loc));
    }
  }
  return v;
}

Json ImageToJson(const ImageLine& v) {
  Json o = Json::object();
  if (v.Native) o["Native"] = true;
  o["Texts"] = v.Texts;
  o["Citations"] = v.Citations;
  o["Role"] = v.Role;
  o["Coverage"] = v.Coverage;
  o["Limitations"] = v.Limitations;
  o["Quality"] = v.Quality;
  return o;
}

base::Result<ImageLine> ImageFromJson(const Json& o) {
  ImageLine v;
  auto st = First({Bool(o, "Native", v.Native), Strings(o, "Texts", v.Texts), Strings(o, "Citations", v.Citations),
                   Str(o, "Role", v.Role), Str(o, "Coverage", v.Coverage), Strings(o, "Limitations", v.Limitations),
                   Strings(o, "Quality", v.Quality)});
  if (!st) return base::fail(st.error());
  return v;
}

}  // namespace

Json LineToJson(const Line& line) {
  Json o = Json::object();
  o["ID"] = line.ID;
  o["At"] = base::format_rfc3339(line.At);
  o["Self"] = line.Self;
  o["Text"] = line.Text;
  o["NonText"] = line.NonText;
  if (line.Recalled) o["Recalled"] = true;
  if (!line.MetaLabel.empty()) o["MetaLabel"] = line.MetaLabel;
  // The key depends on whether the optional is set, not on its content: a voice part with nothing
  // in it is still written, which keeps it different from no voice part at all.
  if (line.Voice) o["Voice"] = VoiceToJson(*line.Voice);
  if (line.VoicePending) o["VoicePending"] = true;
  if (line.Image) o["Image"] = ImageToJson(*line.Image);
  return o;
}

base::Result<Line> LineFromJson(const Json& o) {
  Line line;
  auto st = First({Str(o, "ID", line.ID), Time(o, "At", line.At), Bool(o, "Self", line.Self),
                   Str(o, "Text", line.Text), Bool(o, "NonText", line.NonText), Bool(o, "Recalled", line.Recalled),
                   Str(o, "MetaLabel", line.MetaLabel), Bool(o, "VoicePending", line.VoicePending)});
  if (!st) return base::fail(st.error());
  // Member gives an error or a pointer, and the pointer is null when there is no part to decode;
  // `line.Voice` then stays unset.
  if (auto m = Member(o, "Voice"); !m) {
    return base::fail(m.error());
  } else if (*m != nullptr) {
    auto v = VoiceFromJson(**m);
    if (!v) return base::fail(v.error());
    line.Voice = std::move(*v);
  }
  if (auto m = Member(o, "Image"); !m) {
    return base::fail(m.error());
  } else if (*m != nullptr) {
    auto v = ImageFromJson(**m);
    if (!v) return base::fail(v.error());
    line.Image = std::move(*v);
  }
  return line;
}

Json LinesToJson(const std::vector<Line>& lines) {
  Json a = Json::array();
  for (const Line& l : lines) a.push_back(LineToJson(l));
  return a;
}

base::Result<std::vector<Line>> LinesFromJson(const Json& v) {
  std::vector<Line> out;
  // Null counts as an empty list, while any other value that is not an array fails.
  if (v.is_null()) return out;
  if (!v.is_array()) return base::fail("contextpack: lines are not a list");
  for (const Json& o : v) {
    auto l = LineFromJson(o);
    // The first bad line fails the call and drops those already decoded, so a damaged list is not
    // passed on as a shorter one.
    if (!l) return base::fail(l.error());
    out.push_back(std::move(*l));
  }
  return out;
}

Json PairToJson(const Pair& p) { return Json{{"Other", p.Other}, {"Self", p.Self}}; }

base::Result<Pair> PairFromJson(const Json& v) {
  Pair p;
  auto st = First({Str(v, "Other", p.Other), Str(v, "Self", p.Self)});
  if (!st) return base::fail(st.error());
  return p;
}

}  // namespace quornell::contextpack
