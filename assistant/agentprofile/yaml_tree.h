// A YAML document as a plain node tree, read from the parser's events so that anchors, aliases, tags and
// repeated keys stay visible (a node API would resolve or merge them away).
//
// Tags are written in their short form ("!!str", "!!js"); a plain scalar without a tag gets the tag the
// YAML 1.2 core schema resolves it to ("!!null", "!!bool", "!!int", "!!float", "!!str"), a quoted one
// "!!str", an untagged sequence "!!seq" and mapping "!!map". A null scalar's value is "".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shared/base/error.h"

namespace quornell::agentprofile {

struct YamlNode {
  enum class Kind { kScalar, kSequence, kMapping, kAlias };
  Kind kind = Kind::kScalar;
  std::string tag;
  std::string value;  // scalars only
  bool anchored = false;
  std::vector<YamlNode> children;  // a mapping's keys and values alternate

  bool isStr() const { return kind == Kind::kScalar && tag == "!!str"; }
};

// The documents of `text`, each the root node of one document, in order. Fails on a syntax error.
base::Result<std::vector<YamlNode>> parseYaml(std::string_view text);

// The tag the core schema gives a plain, untagged scalar.
std::string coreSchemaTag(std::string_view plain);

// The value of `key` in a mapping (keys compared as "!!str" scalars), or nullptr.
const YamlNode* mappingValue(const YamlNode& map, std::string_view key);
YamlNode* mappingValue(YamlNode& map, std::string_view key);

// Equal in kind, tag, value and children; a mapping's keys may come in any order, everything else in order.
bool sameNode(const YamlNode* a, const YamlNode* b);

}  // namespace quornell::agentprofile
