// The dump reader behind CheckDumpAgainstProfile, exposed for tests: 1 to 1048576 bytes, exactly one YAML
// document whose root is a sequence of mappings with unique "!!str" ids, nested at most 64 levels below
// the root, at most 10000 nodes in all, no anchors, aliases, repeated keys or non-string keys. ErrDump
// otherwise.
#pragma once

#include <string_view>

#include "assistant/agentprofile/yaml_tree.h"
#include "shared/base/error.h"

namespace quornell::agentprofile {

base::Result<YamlNode> parseDump(std::string_view text);

}  // namespace quornell::agentprofile
