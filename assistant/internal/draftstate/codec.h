// The canonical JSON form of the draft records: the bytes that are stored and hashed.
//
// Every record is written compact with its keys in declaration order (records.h), times as RFC 3339 texts
// with their fractional seconds (up to nine digits, trailing zeros dropped) and their zone offset ("Z" for
// UTC), an absent list as null and an empty list as [], and <, >, &, U+2028 and U+2029 as \u escapes.
//
// Decoding is strict: exactly one JSON value, no key outside the record, no duplicate key, and the decoded
// record must encode back to the very same bytes (so reordered keys, extra white space, non-canonical times
// or numbers all fail). Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "assistant/internal/draftstate/records.h"
#include "shared/base/error.h"
#include "shared/base/json.h"

namespace quornell::draftstate {

base::Json ToJSON(const Ref& r);
base::Json ToJSON(const Evidence& e);
base::Json ToJSON(const AudioLocatorV1& a);
base::Json ToJSON(const ImageLocatorV1& l);
base::Json ToJSON(const MediaFragmentV1& f);
base::Json ToJSON(const NativeImageV1& n);
base::Json ToJSON(const MediaDependencyV1& d);
base::Json ToJSON(const Dependencies& deps);
base::Json ToJSON(const Candidate& c);

// The canonical bytes of each record.
std::string MarshalJSON(const MediaFragmentV1& f);
std::string Encode(const NativeImageV1& n);
std::string Encode(const MediaDependencyV1& d);
std::string Encode(const Dependencies& deps);
std::string Encode(const Candidate& c);

// Strict decoding with the byte-exact re-encode check.
base::Result<Candidate> DecodeCandidate(std::string_view bytes);
base::Result<MediaDependencyV1> DecodeDependency(std::string_view bytes);
base::Result<Ref> DecodeRef(std::string_view bytes);

// Decoding of an already parsed value, without the byte check (for records nested in other bodies).
base::Status FromJSON(const base::Json& j, Ref& out);
base::Status FromJSON(const base::Json& j, Evidence& out);
base::Status FromJSON(const base::Json& j, MediaFragmentV1& out);
base::Status FromJSON(const base::Json& j, NativeImageV1& out);
base::Status FromJSON(const base::Json& j, MediaDependencyV1& out);
base::Status FromJSON(const base::Json& j, Candidate& out);

}  // namespace quornell::draftstate
