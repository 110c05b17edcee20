#include "assistant/internal/dataplanectl/errors.h"

namespace quornell::dataplanectl {

const base::Error kErrControl = base::Error::sentinel("dataplane control");
const base::Error kErrImageInput = base::Error::sentinel("dataplane image input: unavailable");

base::Error ControlError(std::string_view code) {
  std::string c(code);
  return base::Error::wrapping("dataplane control: " + c, kErrControl, c);
}

std::string ControlCode(const base::Error& err) {
  if (!base::is(err, kErrControl)) return {};
  // The code sits on the link that wraps the marker; outer wrappers answer it too.
  return std::string(err.code());
}

bool IsControlError(const base::Error& err, std::string_view code) {
  return base::is(err, kErrControl) && err.code() == code;
}

}  // namespace quornell::dataplanectl
