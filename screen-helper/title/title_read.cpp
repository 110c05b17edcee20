#include "screen-helper/title/title_read.h"

#include "shared/base/text.h"

namespace quornell::screen::title {

std::string normalizeForCompare(std::string_view text) {
  std::string out;
  for (char32_t c : base::to_u32(base::nfkc(text))) {
    if (base::is_letter(c) || base::is_digit(c)) base::append_utf8(out, base::to_lower(c));
  }
  return out;
}

}  // namespace quornell::screen::title
