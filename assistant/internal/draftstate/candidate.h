// Validity of a stored reply candidate and its normalised (stored) form. Pure functions; safe from any
// thread. The active-candidate table of the history uses these before it stores or after it reads a body.
#pragma once

#include <chrono>

#include "assistant/internal/draftstate/records.h"

namespace quornell::draftstate {

inline constexpr size_t kMaxCandidateText = 4000;              // code points
inline constexpr int64_t kMaxWindowBefore = 100;
inline constexpr std::chrono::hours kMaxCandidateLife{24};

// A message reference: identity id, version id and content hash pass activeField with 128, and the time
// passes activeTime.
bool validRef(const Ref& r);

// The evidence rules: window 0..100, 1 to window+1 messages, every reference valid, no identity twice, no
// message after `created`, messages in time order (equal times: identity ids strictly ascending, byte
// order), and one message equal to the anchor in every field.
bool validEvidence(const Evidence& e, const base::Time& created);

// The media header: an empty or SHA-256 save token; version 0 with no count, digest or media; or version 1
// with a count equal to the media list's length, every dependency valid and of the candidate's scope, and
// the digest equal to VoiceDependencyDigest of the media list.
bool validMediaHeader(const Candidate& c);

// Every rule of a stored candidate: the fields, the text (1 to 4000 code points of valid UTF-8, no NUL),
// the times (expiry after creation, at most 24 hours later; a replied time not after the creation), a
// 64-hex-digit configuration fingerprint, the evidence and the media header.
bool validActive(const Candidate& c);

// The stored form: every time in UTC, an own copy of the messages and a deep copy of the media.
Candidate Normalize(const Candidate& c);

// Field-by-field equality of two references (times compare as instants).
bool sameRef(const Ref& a, const Ref& b);

}  // namespace quornell::draftstate
