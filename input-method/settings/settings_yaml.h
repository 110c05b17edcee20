// A line-preserving model of the small YAML files of the settings: block mappings of plain or simply
// quoted scalars, nothing else. Every key line becomes a Node with its key path from the top level down.
// Text outside that subset (flow collections, sequences, block scalars, anchors, tags, tabs, carriage
// returns, duplicate keys, a scalar with children, uneven indentation under one parent, more than 1 MiB,
// invalid UTF-8) is refused with "unsupported_config".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/error.h"

namespace quornell::im::settings {

class SettingsYAML {
 public:
  struct Node {
    std::vector<std::string> path;  // keys without their quotes, outermost first
    size_t line = 0;                // index into lines()
    size_t indent = 0;              // leading spaces
    std::string value;              // raw value text (quotes kept); empty for a key that opens a block
    std::string prefix;             // the line up to the ":" and the blanks after it
    std::string suffix;             // blanks after the value and the comment
  };

  // Parses `data`; empty data gives a model without nodes.
  static base::Result<SettingsYAML> parse(std::string_view data);

  const std::vector<std::string>& lines() const { return lines_; }
  const std::vector<Node>& nodes() const { return nodes_; }

  // The integer at exactly `path`: none when no node has it; "unsupported_config" when a node below the
  // path has a value, or the value is not "^-?(0|[1-9][0-9]*)$" or does not fit 64 bits.
  base::Result<std::optional<int64_t>> integer(const std::vector<std::string>& path) const;

  // The page size a Rime custom patch sets: the integer of the key "menu/page_size" (one key) directly
  // under the top-level "patch"; none when it sets none. Refused: any key beginning "__", a top-level key
  // beginning "patch/", a value on "patch" itself, and patch keys that would reach the page size another
  // way ("menu", "menu/+...", "menu/page_size/...", keys holding "__" or "@", or ending "+").
  base::Result<std::optional<int64_t>> pagePatch() const;

  // The whole text with the integer at `path` set to `value`, ending with a line feed. An existing key
  // keeps its line and only its digits change; a missing one gets new lines below its deepest existing
  // ancestor (before the ancestor's next sibling), two spaces deeper per level. Refused like integer(),
  // so a block, a quoted or another non-integer value is never overwritten; also when the result would
  // not parse.
  base::Result<std::string> replacing(const std::vector<std::string>& path, int64_t value) const;

 private:
  std::vector<std::string> lines_;
  std::vector<Node> nodes_;
};

}  // namespace quornell::im::settings
