// The running size of a page while it is filled: the encoded frame (every field, empty lists) plus each
// element and the commas between them gives exactly the page's compact encoding.
#pragma once

#include <cstddef>
#include <string>

#include "assistant/internal/history/list.h"

namespace quornell::history {

struct PageSize {
  size_t items = 0, records = 0, deleted = 0;

  static size_t frame(const Page& p);
  bool fits(size_t frameBytes) const;
  void addRecord(const Record& r);
  void addDeleted(const std::string& id);
};

}  // namespace quornell::history
