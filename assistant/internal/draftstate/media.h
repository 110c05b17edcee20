// Validity rules, deep copy and digests of media evidence. Pure functions; safe from any thread.
#pragma once

#include <string>

#include "assistant/internal/draftstate/records.h"

namespace quornell::draftstate {

inline constexpr int64_t kMaxNativeImageBytes = 20971520;  // 20 MiB
inline constexpr int64_t kMaxNativeImageSide = 12000;
inline constexpr int64_t kMaxNativeImagePixels = 20000000;
inline constexpr int64_t kMaxPPM = 1000000;

bool Valid(const ImageLocatorV1& l);
bool Valid(const NativeImageV1& n);
// The dependency rules; an "image_input" dependency is decided by the native-image dependency rules alone.
bool Valid(const MediaDependencyV1& d);

// Lower-case hex SHA-256 of the descriptor's canonical JSON with the receipt, plan and parameter-binding
// hashes emptied (their keys stay): two descriptors of one image handed over under different plans share it.
std::string InputDigest(const NativeImageV1& n);

// A deep copy; an absent list stays absent, and an empty fragment or limitation list becomes absent.
Dependencies CloneVoiceDependencies(const Dependencies& deps);

// Lower-case hex SHA-256 of the canonical JSON of CloneVoiceDependencies(deps): absent gives the digest of
// null, an empty list the digest of [].
std::string VoiceDependencyDigest(const Dependencies& deps);

}  // namespace quornell::draftstate
