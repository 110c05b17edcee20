// YAML configuration files (Hermes, DeepSeek Harness) through libfyaml's node tree: the readers that see
// tags, anchors, aliases and merge keys, the entry rules, and the emitter that writes the tree back with
// the comments the parser kept.
#include <libfyaml.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>

#include "dataplane/internal/agentsetup/internal.h"

namespace quornell::agentsetup::detail {

using base::fail;

namespace {

constexpr std::string_view kQuornellRowId = "quornell-mcp";
constexpr std::string_view kLegacyRowId = "va-mcp-veskaro-assistant";
constexpr std::string_view kRowName = "@deepseek-ai/dsh-mcp-client";
constexpr int kMaxVisits = 100'000;

struct DocFree {
  void operator()(fy_document* d) const { fy_document_destroy(d); }
};
using Doc = std::unique_ptr<fy_document, DocFree>;
struct NodeFree {
  void operator()(fy_node* n) const { fy_node_free(n); }
};
// A node built for comparison only, never attached to the tree.
using Detached = std::unique_ptr<fy_node, NodeFree>;
struct ParserFree {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};

fy_parse_cfg parse_config() {
  fy_parse_cfg cfg{};
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_PARSE_COMMENTS | FYPCF_ALLOW_DUPLICATE_KEYS);
  return cfg;
}

void discard_diagnostic(fy_diag*, void*, const char*, size_t) {}

// A parser whose diagnostics go nowhere: a refused file is reported by our own error, not on stderr.
std::unique_ptr<fy_parser, ParserFree> quiet_parser() {
  fy_diag_cfg diag_cfg{};
  fy_diag_cfg_default(&diag_cfg);
  diag_cfg.fp = nullptr;
  diag_cfg.output_fn = discard_diagnostic;
  fy_diag* diag = fy_diag_create(&diag_cfg);
  fy_parse_cfg cfg = parse_config();
  cfg.diag = diag;
  std::unique_ptr<fy_parser, ParserFree> parser(fy_parser_create(&cfg));
  if (diag) fy_diag_unref(diag);  // the parser and its documents hold their own references
  return parser;
}

// The first document of `content`; with `single` no second document may follow.
Result<Doc> decode(std::string_view content, bool single) {
  auto parser = quiet_parser();
  if (!parser || fy_parser_set_string(parser.get(), content.data(), content.size()) != 0)
    return fail("invalid YAML configuration");
  Doc doc(fy_parse_load_document(parser.get()));
  if (!doc || fy_parser_get_stream_error(parser.get()) || !fy_document_root(doc.get()))
    return fail("invalid YAML configuration");
  if (single) {
    Doc second(fy_parse_load_document(parser.get()));
    if (second) return fail("YAML configuration must contain one document");
    if (fy_parser_get_stream_error(parser.get())) return fail("invalid YAML configuration");
  }
  return doc;
}

std::string_view scalar(fy_node* n) {
  size_t len = 0;
  const char* s = fy_node_get_scalar(n, &len);
  return s ? std::string_view(s, len) : std::string_view();
}

bool is_alias(fy_node* n) { return n && fy_node_is_alias(n); }
bool is_scalar(fy_node* n) { return n && !is_alias(n) && fy_node_get_type(n) == FYNT_SCALAR; }
bool is_mapping(fy_node* n) { return n && !is_alias(n) && fy_node_get_type(n) == FYNT_MAPPING; }
bool is_sequence(fy_node* n) { return n && !is_alias(n) && fy_node_get_type(n) == FYNT_SEQUENCE; }
bool has_anchor(fy_node* n) { return n && fy_node_get_anchor(n) != nullptr; }

// The tag a plain scalar resolves to.
std::string plain_tag(std::string_view s) {
  static const std::regex kInt(R"([-+]?(0|[1-9][0-9_]*)|[-+]?0[xX][0-9a-fA-F_]+|[-+]?0[oO]?[0-7_]+|[-+]?0[bB][01_]+)");
  static const std::regex kFloat(
      R"([-+]?(\.[0-9]+|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return "!!null";
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") return "!!bool";
  if (s == "<<") return "!!merge";
  std::string text(s);
  if (std::regex_match(text, kInt)) return "!!int";
  if (std::regex_match(text, kFloat)) return "!!float";
  return "!!str";
}

// The node's tag in its short form ("!!str", "!!map", ...), explicit or resolved.
std::string short_tag(fy_node* n) {
  size_t len = 0;
  const char* t = fy_node_get_tag(n, &len);
  if (t && len > 0) {
    std::string tag(t, len);
    constexpr std::string_view kLong = "tag:yaml.org,2002:";
    if (tag.starts_with(kLong)) return "!!" + tag.substr(kLong.size());
    if (tag == "!") return is_scalar(n) ? "!!str" : (is_mapping(n) ? "!!map" : "!!seq");
    return tag;
  }
  if (is_mapping(n)) return "!!map";
  if (is_sequence(n)) return "!!seq";
  if (is_alias(n)) return "";
  enum fy_node_style style = fy_node_get_style(n);
  if (style != FYNS_PLAIN && style != FYNS_ANY) return "!!str";
  return plain_tag(scalar(n));
}

bool string_scalar(fy_node* n, std::string_view value) {
  return is_scalar(n) && short_tag(n) == "!!str" && scalar(n) == value;
}

struct Field {
  fy_node_pair* pair = nullptr;
  fy_node* value = nullptr;
  explicit operator bool() const { return pair != nullptr; }
};

// The value of the first string-tagged key `key` of a mapping.
Field field(fy_node* map, std::string_view key) {
  if (!is_mapping(map)) return {};
  void* it = nullptr;
  while (fy_node_pair* p = fy_node_mapping_iterate(map, &it)) {
    if (string_scalar(fy_node_pair_key(p), key)) return {p, fy_node_pair_value(p)};
  }
  return {};
}

bool has_merge(fy_node* n) {
  if (!is_mapping(n)) return false;
  void* it = nullptr;
  while (fy_node_pair* p = fy_node_mapping_iterate(n, &it)) {
    fy_node* k = fy_node_pair_key(p);
    if (k && !is_alias(k) && short_tag(k) == "!!merge") return true;
  }
  return false;
}

bool unambiguous(fy_node* n) {
  if (!n) return true;
  if (is_alias(n) || has_anchor(n) || has_merge(n)) return false;
  if (is_mapping(n)) {
    void* it = nullptr;
    while (fy_node_pair* p = fy_node_mapping_iterate(n, &it))
      if (!unambiguous(fy_node_pair_key(p)) || !unambiguous(fy_node_pair_value(p))) return false;
  } else if (is_sequence(n)) {
    void* it = nullptr;
    while (fy_node* item = fy_node_sequence_iterate(n, &it))
      if (!unambiguous(item)) return false;
  }
  return true;
}

bool equal_yaml(fy_node* a, fy_node* b) {
  if (!a || !b || is_alias(a) || is_alias(b)) return false;
  if (fy_node_get_type(a) != fy_node_get_type(b) || short_tag(a) != short_tag(b)) return false;
  if (is_scalar(a)) return scalar(a) == scalar(b);
  if (is_mapping(a)) {
    if (fy_node_mapping_item_count(a) != fy_node_mapping_item_count(b)) return false;
    void* it = nullptr;
    while (fy_node_pair* p = fy_node_mapping_iterate(a, &it)) {
      fy_node* k = fy_node_pair_key(p);
      if (!is_scalar(k) || short_tag(k) != "!!str") return false;
      Field other = field(b, scalar(k));
      if (!other || !equal_yaml(fy_node_pair_value(p), other.value)) return false;
    }
    return true;
  }
  if (fy_node_sequence_item_count(a) != fy_node_sequence_item_count(b)) return false;
  void* ia = nullptr;
  void* ib = nullptr;
  for (;;) {
    fy_node* x = fy_node_sequence_iterate(a, &ia);
    fy_node* y = fy_node_sequence_iterate(b, &ib);
    if (!x || !y) return x == y;
    if (!equal_yaml(x, y)) return false;
  }
}

Status validate(fy_node* n, int depth) {
  if (depth > kMaxNesting) return fail("YAML configuration nesting limit exceeded");
  if (is_mapping(n)) {
    std::vector<std::string_view> keys;
    void* it = nullptr;
    while (fy_node_pair* p = fy_node_mapping_iterate(n, &it)) {
      fy_node* k = fy_node_pair_key(p);
      if (!is_scalar(k)) return fail("ambiguous YAML mapping keys");
      for (auto seen : keys)
        if (seen == scalar(k)) return fail("ambiguous YAML mapping keys");
      keys.push_back(scalar(k));
      if (auto s = validate(fy_node_pair_value(p), depth + 1); !s) return s;
    }
  } else if (is_sequence(n)) {
    void* it = nullptr;
    while (fy_node* item = fy_node_sequence_iterate(n, &it))
      if (auto s = validate(item, depth + 1); !s) return s;
  }
  return base::ok();
}

Result<Doc> read_validated(std::string_view content, bool single) {
  auto doc = decode(content, single);
  if (!doc) return fail(doc.error());
  if (auto s = validate(fy_document_root(doc->get()), 0); !s) return fail(s.error());
  return doc;
}

// Whether a plain scalar of `s` would read back as this string.
bool plain_safe(std::string_view s) {
  if (s.empty() || plain_tag(s) != "!!str") return false;
  if (std::strchr(",[]{}#&*!|>'\"%@` \t", s.front()) != nullptr) return false;
  if (std::strchr("-?:", s.front()) != nullptr && (s.size() == 1 || s[1] == ' ' || s[1] == '\t')) return false;
  if (s.back() == ' ' || s.back() == ':' || s.back() == '\t') return false;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// A string scalar; one that would read as another type (or not at all) is written double-quoted.
fy_node* string_node(fy_document* d, std::string_view s) {
  if (plain_safe(s)) return fy_node_create_scalar_copy(d, s.data(), s.size());
  std::string quoted = "\"";
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      quoted.push_back('\\');
      quoted.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      quoted += "\\x";
      quoted.push_back(kHex[c >> 4]);
      quoted.push_back(kHex[c & 0xF]);
    } else {
      quoted.push_back(static_cast<char>(c));
    }
  }
  quoted.push_back('"');
  // The document keeps referring to the text it built a node from, so it gets a copy it owns.
  char* owned = static_cast<char*>(std::malloc(quoted.size()));
  if (!owned) return nullptr;
  std::memcpy(owned, quoted.data(), quoted.size());
  fy_node* node = fy_node_build_from_malloc_string(d, owned, quoted.size());
  if (!node) std::free(owned);
  return node;
}

// Removes a pair from a mapping and frees its key and value.
void remove_pair(fy_node* map, fy_node_pair* pair) {
  fy_node_free(fy_node_mapping_remove_by_key(map, fy_node_pair_key(pair)));
}

void put(fy_document* d, fy_node* map, std::string_view key, fy_node* value) {
  fy_node_mapping_append(map, string_node(d, key), value);
}

fy_node* args_node(fy_document* d, const Server& server) {
  fy_node* seq = fy_node_create_sequence(d);
  for (const auto& a : server.Args) fy_node_sequence_append(seq, string_node(d, a));
  return seq;
}

// {command, args}: the Hermes entry (and the older integration's).
fy_node* launch_mapping(fy_document* d, const Server& server) {
  fy_node* m = fy_node_create_mapping(d);
  put(d, m, "command", string_node(d, server.Command));
  put(d, m, "args", args_node(d, server));
  return m;
}

// The DeepSeek Harness row for `server` under the given row id and server name.
fy_node* deepseek_row(fy_document* d, const Server& server, std::string_view id, std::string_view server_name) {
  fy_node* config = fy_node_create_mapping(d);
  put(d, config, "serverName", string_node(d, server_name));
  put(d, config, "transport", string_node(d, "stdio"));
  put(d, config, "command", string_node(d, server.Command));
  put(d, config, "args", args_node(d, server));
  fy_node* row = fy_node_create_mapping(d);
  put(d, row, "id", string_node(d, id));
  put(d, row, "name", string_node(d, kRowName));
  put(d, row, "config", config);
  return row;
}

Result<std::string> emit(fy_document* d, bool comments = true) {
  auto flags = static_cast<fy_emitter_cfg_flags>(FYECF_MODE_BLOCK | FYECF_INDENT_2 | FYECF_WIDTH_INF |
                                                 (comments ? unsigned(FYECF_OUTPUT_COMMENTS) : 0u));
  char* out = fy_emit_document_to_string(d, flags);
  if (!out) return fail("cannot encode YAML configuration");
  std::string text(out);
  std::free(out);
  if (text.empty()) return fail("cannot finish YAML configuration");
  return text;
}

// Which change a function made to the tree: none needed, or the tree was changed.
enum class Edit { kNone, kChanged };

Result<Edit> change_hermes(fy_document* d, fy_node* root, const Server& server, bool remove) {
  if (!is_mapping(root) || short_tag(root) != "!!map" || has_merge(root) || has_anchor(root))
    return fail("Hermes configuration must be an unambiguous mapping");
  Field servers = field(root, "mcp_servers");
  fy_node* map = servers.value;
  if (!servers) {
    if (remove) return Edit::kNone;
    map = fy_node_create_mapping(d);
    put(d, root, "mcp_servers", map);
  }
  if (!is_mapping(map) || short_tag(map) != "!!map" || !unambiguous(map))
    return fail("mcp_servers must be an unambiguous mapping");
  if (field(map, kLegacyName)) return fail(std::string(kConflict));
  Field existing = field(map, "quornell");
  if (existing && !equal_yaml(existing.value, Detached(launch_mapping(d, server)).get()))
    return fail(std::string(kConflict));
  if (remove != static_cast<bool>(existing)) return Edit::kNone;
  if (remove) {
    remove_pair(map, existing.pair);
  } else {
    put(d, map, "quornell", launch_mapping(d, server));
  }
  return Edit::kChanged;
}

// One step of a walk: the node, the collection holding it and, for a mapping value, its key.
struct Step {
  fy_node* node;
  fy_node* container;
  fy_node_pair* pair;
};

bool stands_in_insert_list(const std::vector<Step>& path) {
  if (path.size() < 3) return false;
  const Step& list = path[path.size() - 2];
  if (!is_sequence(list.node) || short_tag(list.node) != "!!seq") return false;
  if (!list.pair || !is_mapping(list.container) || short_tag(list.container) != "!!map") return false;
  return string_scalar(fy_node_pair_key(list.pair), "insert");
}

class DeepseekWalk {
 public:
  explicit DeepseekWalk(fy_node* wanted) : wanted_(wanted) {}

  Status walk(fy_node* n, fy_node* container, fy_node_pair* pair, bool marked) {
    if (++visits_ > kMaxVisits || path_.size() >= 129) return fail("cyclic or excessively nested YAML configuration");
    if (is_alias(n)) {
      fy_node* target = fy_node_resolve_alias(n);
      if (!target) return fail("invalid YAML alias");
      return walk(target, container, pair, true);
    }
    for (const Step& s : path_)
      if (s.node == n) return fail("cyclic or excessively nested YAML configuration");
    marked = marked || has_anchor(n) || has_merge(n);
    path_.push_back({n, container, pair});
    auto s = visit(n, marked);
    path_.pop_back();
    return s;
  }

  const std::vector<Step>& row() const { return row_; }

 private:
  Status visit(fy_node* n, bool marked) {
    if (is_mapping(n)) {
      Field id = field(n, "id"), name = field(n, "serverName");
      if ((id && is_alias(id.value)) || (name && is_alias(name.value))) return fail(std::string(kConflict));
      if ((id && is_scalar(id.value) && scalar(id.value) == kLegacyRowId) ||
          (name && is_scalar(name.value) && scalar(name.value) == kLegacyName))
        return fail(std::string(kConflict));
      if ((id && is_scalar(id.value) && scalar(id.value) == kQuornellRowId) ||
          (name && is_scalar(name.value) && scalar(name.value) == "quornell")) {
        if (marked || !unambiguous(n) || !equal_yaml(n, wanted_) || !row_.empty() || !stands_in_insert_list(path_))
          return fail(std::string(kConflict));
        row_ = path_;
        return base::ok();
      }
      void* it = nullptr;
      while (fy_node_pair* p = fy_node_mapping_iterate(n, &it)) {
        if (auto s = walk(fy_node_pair_key(p), n, nullptr, marked); !s) return s;
        if (auto s = walk(fy_node_pair_value(p), n, p, marked); !s) return s;
      }
    } else if (is_sequence(n)) {
      void* it = nullptr;
      while (fy_node* item = fy_node_sequence_iterate(n, &it))
        if (auto s = walk(item, n, nullptr, marked); !s) return s;
    }
    return base::ok();
  }

  fy_node* wanted_;
  std::vector<Step> path_;
  std::vector<Step> row_;
  int visits_ = 0;
};

Result<Edit> change_deepseek(fy_document* d, fy_node* root, const Server& server, bool remove) {
  if (!is_sequence(root) || short_tag(root) != "!!seq" || has_anchor(root))
    return fail("DeepSeek configuration must be a YAML sequence");
  Detached wanted(deepseek_row(d, server, kQuornellRowId, "quornell"));
  DeepseekWalk walk(wanted.get());
  if (auto s = walk.walk(root, nullptr, nullptr, false); !s) return fail(s.error());
  const auto& row = walk.row();
  if (remove == row.empty()) return Edit::kNone;
  if (!remove) {
    fy_node* list = fy_node_create_sequence(d);
    fy_node_sequence_append(list, deepseek_row(d, server, kQuornellRowId, "quornell"));
    fy_node* item = fy_node_create_mapping(d);
    put(d, item, "insert", list);
    fy_node_sequence_append(root, item);
    return Edit::kChanged;
  }
  const Step& r = row[row.size() - 1];
  const Step& list = row[row.size() - 2];
  fy_node_free(fy_node_sequence_remove(list.node, r.node));
  if (fy_node_sequence_is_empty(list.node)) {
    fy_node* holder = list.container;
    remove_pair(holder, list.pair);
    const Step& holder_step = row[row.size() - 3];
    if (fy_node_mapping_is_empty(holder) && is_sequence(holder_step.container))
      fy_node_free(fy_node_sequence_remove(holder_step.container, holder));
  }
  return Edit::kChanged;
}

// The launch line of a found older entry: a mapping with a non-empty scalar command and scalar args.
Result<std::optional<Server>> launch_line(fy_node* n) {
  Field command = field(n, "command"), args = field(n, "args");
  if (!is_mapping(n) || !command || !is_scalar(command.value) || scalar(command.value).empty() || !args ||
      !is_sequence(args.value))
    return fail(std::string(kConflict));
  Server server{std::string(scalar(command.value)), {}};
  void* it = nullptr;
  while (fy_node* item = fy_node_sequence_iterate(args.value, &it)) {
    if (!is_scalar(item)) return fail(std::string(kConflict));
    server.Args.emplace_back(scalar(item));
  }
  return std::optional<Server>(std::move(server));
}

fy_node* find_legacy_row(fy_node* n, int depth) {
  if (!n || depth > kMaxNesting || is_alias(n)) return nullptr;
  if (is_mapping(n)) {
    Field id = field(n, "id");
    if (id && is_scalar(id.value) && scalar(id.value) == kLegacyRowId) return n;
    void* it = nullptr;
    while (fy_node_pair* p = fy_node_mapping_iterate(n, &it))
      if (fy_node* found = find_legacy_row(fy_node_pair_value(p), depth + 1)) return found;
  } else if (is_sequence(n)) {
    void* it = nullptr;
    while (fy_node* item = fy_node_sequence_iterate(n, &it))
      if (fy_node* found = find_legacy_row(item, depth + 1)) return found;
  }
  return nullptr;
}

// The walk of an older-row removal: refuses every alias, anchor, merge key and quornell row on the way.
class LegacyWalk {
 public:
  explicit LegacyWalk(fy_node* expected) : expected_(expected) {}

  Status walk(fy_node* n, fy_node* container, fy_node_pair* pair) {
    if (path_.size() >= static_cast<size_t>(kMaxNesting) || is_alias(n) || has_anchor(n) || has_merge(n))
      return fail(std::string(kConflict));
    path_.push_back({n, container, pair});
    auto s = visit(n);
    path_.pop_back();
    return s;
  }
  const std::vector<Step>& row() const { return row_; }

 private:
  Status visit(fy_node* n) {
    if (is_mapping(n)) {
      Field id = field(n, "id"), name = field(n, "serverName");
      if ((id && (is_alias(id.value) || scalar(id.value) == kQuornellRowId)) ||
          (name && (is_alias(name.value) || scalar(name.value) == "quornell")))
        return fail(std::string(kConflict));
      if ((id && scalar(id.value) == kLegacyRowId) || (name && scalar(name.value) == kLegacyName)) {
        if (!row_.empty() || !equal_yaml(n, expected_) || !stands_in_insert_list(path_))
          return fail(std::string(kConflict));
        row_ = path_;
        return base::ok();
      }
      void* it = nullptr;
      while (fy_node_pair* p = fy_node_mapping_iterate(n, &it)) {
        if (auto s = walk(fy_node_pair_key(p), n, nullptr); !s) return s;
        if (auto s = walk(fy_node_pair_value(p), n, p); !s) return s;
      }
    } else if (is_sequence(n)) {
      void* it = nullptr;
      while (fy_node* item = fy_node_sequence_iterate(n, &it))
        if (auto s = walk(item, n, nullptr); !s) return s;
    }
    return base::ok();
  }

  fy_node* expected_;
  std::vector<Step> path_;
  std::vector<Step> row_;
};

// ---- Edits in place ----
//
// The emitter keeps only the comments that stand at the end of a line, so the common edits (adding the
// entry at the end of a block mapping or sequence, dropping the entry's lines) are also made on the text
// itself, which keeps every comment, blank line and quoting style of the file. The spliced text is used
// only when it reads back as exactly the tree the node edit produced; any other layout gets the emitted
// document.

struct Mark {
  int line = -1, column = -1;
};

Mark mark_of(fy_node* n) {
  if (!is_scalar(n)) return {};
  fy_token* t = fy_node_get_scalar_token(n);
  const fy_mark* m = t ? fy_token_start_mark(t) : nullptr;
  return m ? Mark{m->line, m->column} : Mark{};
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    lines.emplace_back(text.substr(i, j - i));
    i = j + 1;
  }
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

size_t indent_of(const std::string& line) { return line.find_first_not_of(' ') == std::string::npos ? line.size() : line.find_first_not_of(' '); }
bool blank_or_comment(const std::string& line) {
  size_t i = indent_of(line);
  return i == line.size() || line[i] == '#';
}

// The last line that belongs to the block of the key at `key`: the lines after it that are more indented,
// not counting blank and comment lines at its end.
size_t block_end(const std::vector<std::string>& lines, Mark key) {
  size_t last = static_cast<size_t>(key.line);
  for (size_t i = last + 1; i < lines.size(); ++i) {
    if (blank_or_comment(lines[i])) continue;
    if (indent_of(lines[i]) <= static_cast<size_t>(key.column)) break;
    last = i;
  }
  return last;
}

// A key that begins its line, in the block style.
bool block_key(const std::vector<std::string>& lines, Mark key) {
  return key.line >= 0 && static_cast<size_t>(key.line) < lines.size() &&
         indent_of(lines[key.line]) == static_cast<size_t>(key.column);
}

// The block text of one node as the emitter writes it, each line indented by `indent`.
std::optional<std::vector<std::string>> emitted_lines(fy_node* node, size_t indent) {
  fy_parse_cfg cfg = parse_config();
  Doc d(fy_document_create(&cfg));
  if (!d) return std::nullopt;
  fy_node* copy = fy_node_copy(d.get(), node);
  if (!copy || fy_document_set_root(d.get(), copy) != 0) return std::nullopt;
  auto text = emit(d.get(), false);
  if (!text) return std::nullopt;
  auto lines = split_lines(*text);
  for (auto& l : lines) l.insert(0, indent, ' ');
  return lines;
}

// A one-key mapping {key: value} built from copies, for emitting.
fy_node* single_pair(fy_document* d, std::string_view key, fy_node* value) {
  fy_node* m = fy_node_create_mapping(d);
  put(d, m, key, fy_node_copy(d, value));
  return m;
}

// Where the edit is to be made in the text, taken from the tree before the edit.
struct SpliceSite {
  bool usable = false;
  Mark servers_key;   // "mcp_servers" (Hermes), when present
  size_t entry_indent = 0;
  Mark quornell_key;  // the entry's key (Hermes), when present
};

SpliceSite splice_site(fy_node* root, const std::string& format) {
  SpliceSite site;
  if (fy_node_get_style(root) == FYNS_FLOW) return site;
  if (format != "hermes") {
    site.usable = true;
    return site;
  }
  Field servers = field(root, "mcp_servers");
  if (servers) {
    if (!is_mapping(servers.value) || fy_node_get_style(servers.value) == FYNS_FLOW ||
        fy_node_mapping_is_empty(servers.value))
      return site;
    site.servers_key = mark_of(fy_node_pair_key(servers.pair));
    site.entry_indent = static_cast<size_t>(mark_of(fy_node_pair_key(fy_node_mapping_get_by_index(servers.value, 0))).column);
    if (Field q = field(servers.value, "quornell")) site.quornell_key = mark_of(fy_node_pair_key(q.pair));
  }
  site.usable = true;
  return site;
}

std::optional<std::string> splice(std::string_view content, const SpliceSite& site, fy_node* root,
                                  const std::string& format, bool remove) {
  if (!site.usable) return std::nullopt;
  auto lines = split_lines(content);
  if (format != "hermes") {
    if (remove) return std::nullopt;
    // The new item is the last of the root sequence.
    fy_node* item = fy_node_sequence_get_by_index(root, fy_node_sequence_item_count(root) - 1);
    fy_parse_cfg cfg = parse_config();
    Doc d(fy_document_create(&cfg));
    if (!d) return std::nullopt;
    fy_node* seq = fy_node_create_sequence(d.get());
    fy_node_sequence_append(seq, fy_node_copy(d.get(), item));
    auto added = emitted_lines(seq, 0);
    fy_node_free(seq);
    if (!added) return std::nullopt;
    lines.insert(lines.end(), added->begin(), added->end());
    return join_lines(lines);
  }
  Field servers = field(root, "mcp_servers");
  if (!servers) return std::nullopt;
  if (remove) {
    if (!block_key(lines, site.quornell_key) || fy_node_mapping_is_empty(servers.value)) return std::nullopt;
    size_t end = block_end(lines, site.quornell_key);
    lines.erase(lines.begin() + site.quornell_key.line, lines.begin() + static_cast<long>(end) + 1);
    return join_lines(lines);
  }
  Field entry = field(servers.value, "quornell");
  fy_document* d = fy_node_document(root);
  if (site.servers_key.line < 0) {
    fy_node* wrapped = single_pair(d, "mcp_servers", servers.value);
    auto added = emitted_lines(wrapped, 0);
    fy_node_free(wrapped);
    if (!added) return std::nullopt;
    lines.insert(lines.end(), added->begin(), added->end());
    return join_lines(lines);
  }
  if (!block_key(lines, site.servers_key)) return std::nullopt;
  fy_node* wrapped = single_pair(d, "quornell", entry.value);
  auto added = emitted_lines(wrapped, site.entry_indent);
  fy_node_free(wrapped);
  if (!added) return std::nullopt;
  size_t end = block_end(lines, site.servers_key);
  lines.insert(lines.begin() + static_cast<long>(end) + 1, added->begin(), added->end());
  return join_lines(lines);
}

// Whether `text` reads back as the edited tree.
bool reads_as(const std::string& text, fy_document* edited) {
  auto reread = decode(text, true);
  if (!reread) return false;
  auto a = emit(reread->get(), false);
  auto b = emit(edited, false);
  return a && b && *a == *b;
}

}  // namespace

Result<std::optional<std::string>> transformYAML(std::string_view content, bool exists, const std::string& format,
                                                 const Server& server, bool remove) {
  Doc doc;
  if (exists) {
    auto read = read_validated(content, true);
    if (!read) return fail(read.error());
    doc = std::move(*read);
  } else {
    fy_parse_cfg cfg = parse_config();
    doc.reset(fy_document_create(&cfg));
    if (!doc) return fail("cannot encode YAML configuration");
    fy_document_set_root(doc.get(), format == "hermes" ? fy_node_create_mapping(doc.get())
                                                       : fy_node_create_sequence(doc.get()));
  }
  fy_node* root = fy_document_root(doc.get());
  SpliceSite site = exists ? splice_site(root, format) : SpliceSite{};
  auto edit = format == "hermes" ? change_hermes(doc.get(), root, server, remove)
                                 : change_deepseek(doc.get(), root, server, remove);
  if (!edit) return fail(edit.error());
  if (*edit == Edit::kNone) return std::optional<std::string>();
  if (auto spliced = splice(content, site, root, format, remove); spliced && reads_as(*spliced, doc.get()))
    return std::optional<std::string>(std::move(*spliced));
  auto text = emit(doc.get());
  if (!text) return fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

Result<std::optional<Server>> legacyYAML(std::string_view content, const std::string& format) {
  auto doc = read_validated(content, false);
  if (!doc) return fail(doc.error());
  fy_node* root = fy_document_root(doc->get());
  fy_node* found = nullptr;
  if (format == "hermes") {
    found = field(field(root, "mcp_servers").value, kLegacyName).value;
    if (!field(field(root, "mcp_servers").value, kLegacyName)) return std::optional<Server>();
  } else {
    fy_node* row = find_legacy_row(root, 0);
    if (!row) return std::optional<Server>();
    found = field(row, "config").value;
  }
  return launch_line(found);
}

Result<std::string> removeLegacyYAML(std::string_view content, const std::string& format, const Server& server) {
  auto doc = read_validated(content, true);
  if (!doc) return fail(doc.error());
  fy_document* d = doc->get();
  fy_node* root = fy_document_root(d);
  if (format == "hermes") {
    if (!is_mapping(root) || short_tag(root) != "!!map" || !unambiguous(root)) return fail(std::string(kConflict));
    Field servers = field(root, "mcp_servers");
    if (!servers || !is_mapping(servers.value) || !unambiguous(servers.value)) return fail(std::string(kConflict));
    Field entry = field(servers.value, kLegacyName);
    if (!entry || !equal_yaml(entry.value, Detached(launch_mapping(d, server)).get()))
      return fail(std::string(kConflict));
    remove_pair(servers.value, entry.pair);
  } else {
    if (!is_sequence(root) || short_tag(root) != "!!seq" || has_anchor(root)) return fail(std::string(kConflict));
    Detached expected(deepseek_row(d, server, kLegacyRowId, kLegacyName));
    LegacyWalk walk(expected.get());
    if (auto s = walk.walk(root, nullptr, nullptr); !s) return fail(s.error());
    if (walk.row().empty()) return fail(std::string(kConflict));
    const auto& row = walk.row();
    fy_node_free(fy_node_sequence_remove(row[row.size() - 2].node, row.back().node));
  }
  return emit(d);
}

}  // namespace quornell::agentsetup::detail
