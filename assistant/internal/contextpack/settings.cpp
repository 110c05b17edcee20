/*
 * Turns four context settings into a short key by hashing one canonical JSON object.
 */
#include "assistant/internal/contextpack/settings.h"

#include "shared/base/digest.h"
#include "shared/base/json.h"

namespace quornell::contextpack {

std::string ContextConfigHash(const config::ContextSettings& s) {
  base::Json v = base::Json::object();
  v["r"] = s.recent_messages;
  v["m"] = s.max_chars;
  // An unset switch hashes the same as one set to true.
  v["rel"] = s.related_history.value_or(true);
  v["c"] = s.cross_style.value_or(true);
  return base::sha256_hex(base::write_canonical(v)).substr(0, 16);
}

}  // namespace quornell::contextpack
