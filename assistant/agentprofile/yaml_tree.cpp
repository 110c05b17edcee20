/*
 * Builds YamlNode trees from yaml-cpp's parse events and offers lookup and comparison on them.
 * parseYaml runs the documents through one TreeBuilder, which keeps a stack of open collections
 * and appends each new node to the innermost one; afterwards the root is moved out of each
 * document's holder. Untagged plain scalars get their tag from coreSchemaTag as they are added, so
 * mappingValue and sameNode need only compare strings. Exceptions from the parser or the builder
 * become a failed Result in parseYaml.
 */
#include "assistant/agentprofile/yaml_tree.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <cctype>
#include <sstream>

namespace quornell::agentprofile {

namespace {

constexpr std::string_view kLongPrefix = "tag:yaml.org,2002:";

bool oneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (s == w) return true;
  }
  return false;
}

bool allOf(std::string_view s, int (*pred)(int)) {
  // Empty text fails, so a bare "-", "0x" or "0o" isn't taken for a number.
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

int isOctal(int c) { return c >= '0' && c <= '7'; }

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool coreFloat(std::string_view s) {
  size_t i = 0;
  // Moves the shared index i past a run of digits and returns its length, so 0 means that no digit
  // was there.
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t whole = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t frac = digits();
    // Digits on one side of the point are enough: "1." and ".5" pass, "." and "-." don't.
    if (whole == 0 && frac == 0) return false;
  } else if (whole == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (digits() == 0) return false;
  }
  // Text left over rules out a number, as in "1.2.3" or "1.5x".
  return i == s.size();
}

std::string shortTag(const std::string& tag) {
  if (tag.starts_with(kLongPrefix)) return "!!" + tag.substr(kLongPrefix.size());
  return tag;
}

class TreeBuilder : public YAML::EventHandler {
 public:
  std::vector<YamlNode> documents;

  void OnDocumentStart(const YAML::Mark&) override {
    documents.emplace_back();
    documents.back().kind = YamlNode::Kind::kSequence;  // a holder for the document's one node
    // Growing documents may move its elements, so the stack is refilled after each emplace_back
    // and holds no pointer to an earlier document.
    open_ = {&documents.back()};
  }
  void OnDocumentEnd() override { open_.clear(); }

  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    // The spelling of the null isn't kept, so differently written nulls compare equal in sameNode.
    add(YamlNode{YamlNode::Kind::kScalar, "!!null", "", anchor != 0, {}});
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {
    add(YamlNode{YamlNode::Kind::kAlias, "", "", false, {}});
  }
  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    // yaml-cpp reports "?" for a plain scalar without a tag and "!" for a quoted one. So a plain
    // 12 becomes "!!int" and a quoted "12" stays "!!str".
    std::string t = tag == "?" ? coreSchemaTag(value) : tag == "!" ? "!!str" : shortTag(tag);
    add(YamlNode{YamlNode::Kind::kScalar, std::move(t), value, anchor != 0, {}});
  }
  void OnSequenceStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    start(YamlNode::Kind::kSequence, tag == "?" || tag == "!" ? "!!seq" : shortTag(tag), anchor);
  }
  void OnSequenceEnd() override { open_.pop_back(); }
  void OnMapStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    start(YamlNode::Kind::kMapping, tag == "?" || tag == "!" ? "!!map" : shortTag(tag), anchor);
  }
  void OnMapEnd() override { open_.pop_back(); }

 private:
  // Pointers to the open collections stay valid: a collection's children only grow while it is the
  // innermost open one.
  std::vector<YamlNode*> open_;

  YamlNode* add(YamlNode n) {
    if (open_.empty()) throw YAML::Exception(YAML::Mark::null_mark(), "node outside a document");
    open_.back()->children.push_back(std::move(n));
    return &open_.back()->children.back();
  }
  void start(YamlNode::Kind kind, std::string tag, YAML::anchor_t anchor) {
    // add returns the node's place inside its parent, so later children land directly in the tree;
    // the matching end event pops it.
    open_.push_back(add(YamlNode{kind, std::move(tag), "", anchor != 0, {}}));
  }
};

}  // namespace

std::string coreSchemaTag(std::string_view s) {
  if (s.empty() || oneOf(s, {"~", "null", "Null", "NULL"})) return "!!null";
  if (oneOf(s, {"true", "True", "TRUE", "false", "False", "FALSE"})) return "!!bool";
  std::string_view digits = (s.front() == '-' || s.front() == '+') ? s.substr(1) : s;
  // Integers are tested before floats because coreFloat accepts "12" as well.
  if (allOf(digits, ::isdigit)) return "!!int";
  // Octal and hex are tested on s with its sign, so "0x1F" is "!!int" but "-0x1F" falls through to
  // "!!str".
  if (s.starts_with("0o") && allOf(s.substr(2), isOctal)) return "!!int";
  if (s.starts_with("0x") && allOf(s.substr(2), ::isxdigit)) return "!!int";
  if (coreFloat(s)) return "!!float";
  std::string_view inf = digits;
  // Infinity may carry a sign and not-a-number may not: "-.inf" is a float, "-.nan" a string.
  if (oneOf(inf, {".inf", ".Inf", ".INF"}) || oneOf(s, {".nan", ".NaN", ".NAN"})) return "!!float";
  return "!!str";
}

base::Result<std::vector<YamlNode>> parseYaml(std::string_view text) {
  std::istringstream in{std::string(text)};
  TreeBuilder builder;
  try {
    YAML::Parser parser(in);
    // Each call handles one document and returns false at the end of the input. Text without a
    // document gives an empty list, not a failure.
    while (parser.HandleNextDocument(builder)) {
    }
  } catch (const YAML::Exception& e) {
    return base::fail(std::string("yaml: ") + e.what());
  } catch (const std::exception& e) {
    return base::fail(std::string("yaml: ") + e.what());
  }
  std::vector<YamlNode> roots;
  for (auto& doc : builder.documents) {
    if (doc.children.size() != 1) return base::fail("yaml: a document without one root node");
    roots.push_back(std::move(doc.children.front()));
  }
  return roots;
}

const YamlNode* mappingValue(const YamlNode& map, std::string_view key) {
  if (map.kind != YamlNode::Kind::kMapping) return nullptr;
  for (size_t i = 0; i + 1 < map.children.size(); i += 2) {
    // The first match wins when a key is repeated. A plain key such as 1 or true has another tag
    // than "!!str" and is never found here.
    if (map.children[i].isStr() && map.children[i].value == key) return &map.children[i + 1];
  }
  return nullptr;
}

YamlNode* mappingValue(YamlNode& map, std::string_view key) {
  // Casting const away is allowed because the mapping came in as non-const.
  return const_cast<YamlNode*>(mappingValue(static_cast<const YamlNode&>(map), key));
}

bool sameNode(const YamlNode* a, const YamlNode* b) {
  // Two null pointers are not equal either, so a value looked up and not found on both sides
  // counts as a difference.
  if (a == nullptr || b == nullptr) return false;
  if (a->kind != b->kind || a->tag != b->tag || a->value != b->value || a->children.size() != b->children.size()) {
    return false;
  }
  if (a->kind == YamlNode::Kind::kMapping) {
    for (size_t i = 0; i + 1 < a->children.size(); i += 2) {
      // Stays null when b lacks the key; the recursive call then returns false.
      const YamlNode* other = nullptr;
      for (size_t j = 0; j + 1 < b->children.size(); j += 2) {
        if (b->children[j].value == a->children[i].value) {
          other = &b->children[j + 1];
          break;
        }
      }
      if (!sameNode(&a->children[i + 1], other)) return false;
    }
    return true;
  }
  for (size_t i = 0; i < a->children.size(); ++i) {
    if (!sameNode(&a->children[i], &b->children[i])) return false;
  }
  return true;
}

}  // namespace quornell::agentprofile
