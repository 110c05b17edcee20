// Lenient reading of one JSON object's members into a record (internal to this folder).
//
// An absent or null member leaves the target as it is; a member of another JSON type marks the reader
// failed with the member's name. Integers must be JSON integers that fit the target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/json.h"
#include "shared/base/time.h"

namespace quornell::dataplanectl::detail {

class Fields {
 public:
  // `where` names the object in the error text. A value that is no object fails at once.
  Fields(const base::Json& value, std::string_view where);

  Fields& str(std::string_view key, std::string& out);
  Fields& i64(std::string_view key, int64_t& out);
  Fields& opt_i64(std::string_view key, std::optional<int64_t>& out);
  Fields& u64(std::string_view key, uint64_t& out);
  Fields& f64(std::string_view key, double& out);
  Fields& boolean(std::string_view key, bool& out);
  Fields& opt_bool(std::string_view key, std::optional<bool>& out);
  Fields& strings(std::string_view key, std::vector<std::string>& out);
  // An RFC 3339 text; the text of the zero time decodes to the zero time.
  Fields& time(std::string_view key, base::Time& out);

  // The member, or nullptr when it is absent or null (and when the reader has failed).
  const base::Json* member(std::string_view key);
  // Whether the member is present and not null.
  bool has(std::string_view key) const;

  void fail(std::string_view why);
  bool ok() const { return error_.empty(); }
  // "" when ok.
  const std::string& error() const { return error_; }

 private:
  const base::Json* value_;
  std::string where_;
  std::string error_;
};

}  // namespace quornell::dataplanectl::detail
