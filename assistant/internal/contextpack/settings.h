// How assembly reads the configuration's `context` record, and the hash that ties a prewarm record to
// the settings it was computed under.
#pragma once

#include <string>

#include "assistant/internal/config/config.h"

namespace quornell::contextpack {

// The first 8 bytes, as 16 lower-case hex digits, of the SHA-256 of the compact JSON text
// {"r":recentMessages,"m":maxChars,"rel":relatedHistory,"c":crossStyle}; an absent switch counts as on.
// The default settings (20, 6000, on, on) give "2c93e4cf939534b7".
std::string ContextConfigHash(const config::ContextSettings& s);

// Assembly's own reading of the switches: an absent relatedHistory or crossStyle is off, an absent
// asyncPrewarm is on (the configuration store fills all three).
inline bool RelatedOn(const config::ContextSettings& s) { return s.related_history.value_or(false); }
inline bool CrossOn(const config::ContextSettings& s) { return s.cross_style.value_or(false); }
inline bool PrewarmOn(const config::ContextSettings& s) { return s.async_prewarm.value_or(true); }

}  // namespace quornell::contextpack
