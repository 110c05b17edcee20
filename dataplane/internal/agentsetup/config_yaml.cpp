// YAML configuration files (Hermes, DeepSeek Harness) through libfyaml's node tree: the readers that see
// tags, anchors, aliases and merge keys, the entry rules, and the edits made in the text itself (an
// existing file is never written out anew from the tree).
#include <libfyaml.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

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
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_ALLOW_DUPLICATE_KEYS);
  return cfg;
}

void discard_diagnostic(fy_diag*, void*, const char*, size_t) {}

// A parser whose diagnostics go nowhere: a refused file is reported by our own error, not on stderr.
// libfyaml's own depth limit (64) is lifted: its document loader recurses once per level, so every text
// is first measured by `scan`, which reads events without recursing, and loaded only when its nesting is
// within our limit.
std::unique_ptr<fy_parser, ParserFree> quiet_parser() {
  fy_diag_cfg diag_cfg{};
  fy_diag_cfg_default(&diag_cfg);
  diag_cfg.fp = nullptr;
  diag_cfg.output_fn = discard_diagnostic;
  fy_diag* diag = fy_diag_create(&diag_cfg);
  fy_parse_cfg cfg = parse_config();
  cfg.flags = static_cast<fy_parse_cfg_flags>(cfg.flags | FYPCF_DISABLE_DEPTH_LIMIT);
  cfg.diag = diag;
  std::unique_ptr<fy_parser, ParserFree> parser(fy_parser_create(&cfg));
  if (diag) fy_diag_unref(diag);  // the parser and its documents hold their own references
  return parser;
}

// Reads the events of `content` (of its first document only unless `single`): the syntax, the number of
// documents and the nesting, at most one collection level more than validate() allows (it refuses the
// rest by its own rule).
Status scan(std::string_view content, bool single) {
  auto parser = quiet_parser();
  if (!parser || fy_parser_set_string(parser.get(), content.data(), content.size()) != 0)
    return fail("invalid YAML configuration");
  int depth = 0, documents = 0;
  while (fy_event* ev = fy_parser_parse(parser.get())) {
    fy_event_type type = ev->type;
    fy_parser_event_free(parser.get(), ev);
    if (type == FYET_SEQUENCE_START || type == FYET_MAPPING_START) {
      if (++depth > kMaxNesting + 1) return fail("YAML configuration nesting limit exceeded");
    } else if (type == FYET_SEQUENCE_END || type == FYET_MAPPING_END) {
      --depth;
    } else if (type == FYET_DOCUMENT_START) {
      ++documents;
    } else if (type == FYET_DOCUMENT_END && !single) {
      break;
    }
  }
  if (fy_parser_get_stream_error(parser.get()) || documents == 0) return fail("invalid YAML configuration");
  if (documents > 1) return fail("YAML configuration must contain one document");
  return base::ok();
}

// The first document of `content`; with `single` no second document may follow.
Result<Doc> decode(std::string_view content, bool single) {
  if (auto s = scan(content, single); !s) return fail(s.error());
  auto parser = quiet_parser();
  if (!parser || fy_parser_set_string(parser.get(), content.data(), content.size()) != 0)
    return fail("invalid YAML configuration");
  Doc doc(fy_parse_load_document(parser.get()));
  if (!doc || fy_parser_get_stream_error(parser.get()) || !fy_document_root(doc.get()))
    return fail("invalid YAML configuration");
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

bool all_of(std::string_view s, bool (*pred)(char)) {
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool decimal(char c) { return c >= '0' && c <= '9'; }
bool decimal_(char c) { return decimal(c) || c == '_'; }
bool octal_(char c) { return (c >= '0' && c <= '7') || c == '_'; }
bool binary_(char c) { return c == '0' || c == '1' || c == '_'; }
bool hex_(char c) { return decimal_(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view unsigned_part(std::string_view s) {
  return !s.empty() && (s.front() == '-' || s.front() == '+') ? s.substr(1) : s;
}

// [-+]? then 0, [1-9][0-9_]*, 0[xX][0-9a-fA-F_]+, 0[oO]?[0-7_]+ or 0[bB][01_]+.
bool int_text(std::string_view s) {
  std::string_view r = unsigned_part(s);
  if (r.empty()) return false;
  if (r.front() >= '1' && r.front() <= '9') return all_of(r.substr(1), decimal_);
  if (r.front() != '0') return false;
  if (r.size() == 1) return true;
  if (r[1] == 'x' || r[1] == 'X') return r.size() > 2 && all_of(r.substr(2), hex_);
  if (r[1] == 'b' || r[1] == 'B') return r.size() > 2 && all_of(r.substr(2), binary_);
  size_t digits = r[1] == 'o' || r[1] == 'O' ? 2 : 1;
  return r.size() > digits && all_of(r.substr(digits), octal_);
}

// [-+]? then \.[0-9]+ or [0-9][0-9_]*(\.[0-9_]*)?, then ([eE][-+]?[0-9]+)?; or [-+]?\.inf and \.nan in
// their three spellings.
bool float_text(std::string_view s) {
  std::string_view r = unsigned_part(s);
  if (r == ".inf" || r == ".Inf" || r == ".INF") return true;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  size_t i = 0;
  auto skip = [&](bool (*pred)(char)) {
    size_t from = i;
    while (i < r.size() && pred(r[i])) ++i;
    return i - from;
  };
  if (i < r.size() && r[i] == '.') {
    ++i;
    if (skip(decimal) == 0) return false;
  } else if (i < r.size() && decimal(r[i])) {
    skip(decimal_);
    if (i < r.size() && r[i] == '.') {
      ++i;
      skip(decimal_);
    }
  } else {
    return false;
  }
  if (i < r.size() && (r[i] == 'e' || r[i] == 'E')) {
    ++i;
    if (i < r.size() && (r[i] == '-' || r[i] == '+')) ++i;
    if (skip(decimal) == 0) return false;
  }
  return i == r.size();
}

}  // namespace

// The tag a plain scalar resolves to. A scanner of its own: plain scalars come from other products' files
// and may be as long as the file, so nothing here may take stack in proportion to their length.
std::string_view plainTag(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return "!!null";
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") return "!!bool";
  if (s == "<<") return "!!merge";
  if (int_text(s)) return "!!int";
  if (float_text(s)) return "!!float";
  return "!!str";
}

namespace {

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
  return std::string(plainTag(scalar(n)));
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
  if (s.empty() || plainTag(s) != "!!str") return false;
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

Result<std::string> emit(fy_document* d) {
  auto flags = static_cast<fy_emitter_cfg_flags>(FYECF_MODE_BLOCK | FYECF_INDENT_2 | FYECF_WIDTH_INF);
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

// `before_removal` sees the path of the row about to be removed while its nodes still stand.
Result<Edit> change_deepseek(fy_document* d, fy_node* root, const Server& server, bool remove,
                             const std::function<void(const std::vector<Step>&)>& before_removal) {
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
  before_removal(row);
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
// Another product's file is changed only where the entry stands: the entry's lines are added or deleted,
// and at most the "{}" or "[]" of the collection that holds it is taken away or put back. Every other byte
// stays as it was. The changed text must read back as exactly the tree the node edit produced; when it
// does not, or when the layout leaves no such edit (flow style around the entry, a key that does not
// begin its line), the file is refused rather than written out anew, which would lose its comments and
// layout.

constexpr std::string_view kUnspliceable = "cannot encode YAML configuration";

struct Mark {
  int line = -1, column = -1;
  size_t end = 0;  // offset just behind the scalar's text
  explicit operator bool() const { return line >= 0; }
};

Mark mark_of(fy_node* n) {
  if (!is_scalar(n)) return {};
  fy_token* t = fy_node_get_scalar_token(n);
  const fy_mark* start = t ? fy_token_start_mark(t) : nullptr;
  const fy_mark* end = t ? fy_token_end_mark(t) : nullptr;
  if (!start || !end) return {};
  // The marks of a quoted scalar leave its quotes out.
  enum fy_node_style style = fy_node_get_style(n);
  int quote = style == FYNS_SINGLE_QUOTED || style == FYNS_DOUBLE_QUOTED ? 1 : 0;
  return Mark{start->line, start->column - quote, end->input_pos + quote};
}

Mark key_mark(fy_node_pair* pair) { return pair ? mark_of(fy_node_pair_key(pair)) : Mark{}; }

// The lines of a text: where each begins, where its content ends (before "\n" or "\r\n") and where the
// next begins.
class Text {
 public:
  explicit Text(std::string_view content) : content_(content) {
    size_t i = 0;
    while (i < content.size()) {
      size_t j = content.find('\n', i);
      size_t next = j == std::string_view::npos ? content.size() : j + 1;
      if (j == std::string_view::npos) j = content.size();
      lines_.push_back({i, j > i && content[j - 1] == '\r' ? j - 1 : j, next});
      i = next;
    }
    size_t first = content.find('\n');
    eol_ = first != std::string_view::npos && first > 0 && content[first - 1] == '\r' ? "\r\n" : "\n";
  }

  std::string_view content() const { return content_; }
  size_t count() const { return lines_.size(); }
  std::string_view line(size_t i) const {
    return content_.substr(lines_[i].begin, lines_[i].end - lines_[i].begin);
  }
  size_t begin(size_t i) const { return i < lines_.size() ? lines_[i].begin : content_.size(); }
  size_t end(size_t i) const { return lines_[i].end; }
  size_t next(size_t i) const { return lines_[i].next; }
  size_t indent(size_t i) const {
    std::string_view l = line(i);
    size_t n = l.find_first_not_of(' ');
    return n == std::string_view::npos ? l.size() : n;
  }
  bool blank_or_comment(size_t i) const {
    std::string_view l = line(i);
    size_t n = l.find_first_not_of(" \t");
    return n == std::string_view::npos || l[n] == '#';
  }
  bool ends_with_eol() const { return content_.empty() || content_.back() == '\n'; }
  const std::string& eol() const { return eol_; }

  // Whether the key at `key` begins its line.
  bool begins_line(Mark key) const {
    return key && static_cast<size_t>(key.line) < count() &&
           indent(key.line) == static_cast<size_t>(key.column);
  }

  // The last line of the block that begins on `first` at `column`: the lines after it that are more
  // indented (with `dashes`, also the items of a block sequence at the same column), not counting blank
  // and comment lines at its end.
  size_t block_end(size_t first, size_t column, bool dashes) const {
    size_t last = first;
    for (size_t i = first + 1; i < count(); ++i) {
      if (blank_or_comment(i)) continue;
      size_t in = indent(i);
      std::string_view l = line(i);
      bool item = dashes && in == column && l[in] == '-' && (in + 1 == l.size() || l[in + 1] == ' ');
      if (in <= column && !item) break;
      last = i;
    }
    return last;
  }

  // The column of the dash that opens a block sequence item on the line of its first key `key`.
  std::optional<size_t> dash_before(Mark key) const {
    if (!key || static_cast<size_t>(key.line) >= count()) return std::nullopt;
    std::string_view l = line(key.line);
    size_t d = indent(key.line), c = static_cast<size_t>(key.column);
    if (d + 2 > c || c > l.size() || l[d] != '-' ||
        l.substr(d + 1, c - d - 1).find_first_not_of(' ') != std::string_view::npos)
      return std::nullopt;
    return d;
  }

  // The offset just behind the ":" that follows the key at `key` on its line.
  std::optional<size_t> after_colon(Mark key) const {
    if (!key) return std::nullopt;
    size_t i = key.end;
    while (i < content_.size() && (content_[i] == ' ' || content_[i] == '\t')) ++i;
    if (i >= content_.size() || content_[i] != ':') return std::nullopt;
    return i + 1;
  }

 private:
  struct Line {
    size_t begin, end, next;
  };
  std::string_view content_;
  std::vector<Line> lines_;
  std::string eol_;
};

// One replacement of the bytes [begin, end) by `text`.
struct Piece {
  size_t begin, end;
  std::string text;
};
using Pieces = std::vector<Piece>;

std::optional<std::string> apply(std::string_view content, Pieces pieces) {
  std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) {
    return std::pair(a.begin, a.end) < std::pair(b.begin, b.end);
  });
  std::string out;
  size_t at = 0;
  for (const auto& p : pieces) {
    if (p.begin < at || p.end < p.begin || p.end > content.size()) return std::nullopt;
    out.append(content.substr(at, p.begin - at));
    out += p.text;
    at = p.end;
  }
  out.append(content.substr(at));
  return out;
}

// Deletes the lines first..last; at the end of a text without a final line end, the line end before them
// goes instead.
Piece delete_lines(const Text& text, size_t first, size_t last) {
  Piece p{text.begin(first), text.next(last), ""};
  if (p.end == text.content().size() && !text.ends_with_eol() && first > 0) p.begin = text.end(first - 1);
  return p;
}

// Inserts `lines` before line `at` (or at the end of the text).
Piece insert_lines(const Text& text, size_t at, const std::vector<std::string>& lines) {
  std::string joined;
  if (at >= text.count()) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0 || !text.ends_with_eol()) joined += text.eol();
      joined += lines[i];
    }
    if (text.ends_with_eol()) joined += text.eol();
    return {text.content().size(), text.content().size(), joined};
  }
  for (const auto& l : lines) joined += l + text.eol();
  return {text.begin(at), text.begin(at), joined};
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

// The block text of one node as the emitter writes it, each line indented by `indent`.
std::optional<std::vector<std::string>> emitted_lines(fy_node* node, size_t indent) {
  fy_parse_cfg cfg = parse_config();
  Doc d(fy_document_create(&cfg));
  if (!d) return std::nullopt;
  fy_node* copy = fy_node_copy(d.get(), node);
  if (!copy || fy_document_set_root(d.get(), copy) != 0) return std::nullopt;
  auto text = emit(d.get());
  if (!text) return std::nullopt;
  auto lines = split_lines(*text);
  for (auto& l : lines) l.insert(0, indent, ' ');
  return lines;
}

// The lines of {key: value}, built from a copy of the value.
std::optional<std::vector<std::string>> pair_lines(fy_document* d, std::string_view key, fy_node* value,
                                                   size_t indent) {
  Detached m(fy_node_create_mapping(d));
  if (!m) return std::nullopt;
  put(d, m.get(), key, fy_node_copy(d, value));
  return emitted_lines(m.get(), indent);
}

// The lines of a one-item sequence holding a copy of `item`.
std::optional<std::vector<std::string>> item_lines(fy_document* d, fy_node* item) {
  Detached seq(fy_node_create_sequence(d));
  if (!seq) return std::nullopt;
  fy_node_sequence_append(seq.get(), fy_node_copy(d, item));
  return emitted_lines(seq.get(), 0);
}

// Where " {}" stands right after the ":" of a key, alone on the rest of its line but for a comment: those
// three bytes. Only this spelling is taken, the one a removal puts back, so that registering and then
// removing gives back the same bytes.
std::optional<Piece> empty_mapping_after(const Text& text, Mark key) {
  auto colon = text.after_colon(key);
  if (!colon) return std::nullopt;
  std::string_view c = text.content();
  constexpr std::string_view kEmpty = " {}";
  if (c.substr(*colon, kEmpty.size()) != kEmpty) return std::nullopt;
  size_t closed = *colon + kEmpty.size();
  size_t rest = closed;
  while (rest < c.size() && (c[rest] == ' ' || c[rest] == '\t')) ++rest;
  if (rest < c.size() && c[rest] != '#' && c[rest] != '\n' && c[rest] != '\r') return std::nullopt;
  return Piece{*colon, closed, ""};
}

// The lines of a block mapping's pair whose key begins its line.
std::optional<std::pair<size_t, size_t>> pair_range(const Text& text, fy_node_pair* pair) {
  Mark key = key_mark(pair);
  if (!text.begins_line(key)) return std::nullopt;
  size_t first = static_cast<size_t>(key.line);
  return std::pair{first, text.block_end(first, key.column, is_sequence(fy_node_pair_value(pair)))};
}

// The lines of a block sequence item that is a mapping whose first key stands on the item's dash line.
std::optional<std::pair<size_t, size_t>> item_range(const Text& text, fy_node* item) {
  if (!is_mapping(item) || fy_node_get_style(item) == FYNS_FLOW || fy_node_mapping_is_empty(item))
    return std::nullopt;
  Mark key = key_mark(fy_node_mapping_get_by_index(item, 0));
  auto dash = text.dash_before(key);
  if (!dash) return std::nullopt;
  size_t first = static_cast<size_t>(key.line);
  return std::pair{first, text.block_end(first, *dash, false)};
}

bool block(fy_node* n) { return fy_node_get_style(n) != FYNS_FLOW; }

// Deletes the lines of an entry; when that empties the collection it stands in, the collection's key gets
// `brackets` (" {}" or " []") behind its ":" so that the collection stays.
std::optional<Pieces> delete_entry(const Text& text, std::optional<std::pair<size_t, size_t>> range,
                                   bool emptied, fy_node_pair* collection, std::string_view brackets) {
  if (!range) return std::nullopt;
  Pieces pieces{delete_lines(text, range->first, range->second)};
  if (emptied) {
    auto colon = text.after_colon(key_mark(collection));
    if (!colon) return std::nullopt;
    pieces.push_back({*colon, *colon, std::string(brackets)});
  }
  return pieces;
}

// Removing `key` from the block mapping `mcp_servers` of a Hermes root; the mapping stays, as "{}" when
// it is left empty.
std::optional<Pieces> hermes_removal(const Text& text, fy_node* root, std::string_view key) {
  Field servers = field(root, "mcp_servers");
  if (!servers || !is_mapping(servers.value) || !block(root) || !block(servers.value)) return std::nullopt;
  Field entry = field(servers.value, key);
  if (!entry) return std::nullopt;
  return delete_entry(text, pair_range(text, entry.pair), fy_node_mapping_item_count(servers.value) == 1,
                      servers.pair, " {}");
}

// The quornell entry just added to `mcp_servers` (and `mcp_servers` itself when it was added too).
std::optional<Pieces> hermes_registration(const Text& text, fy_document* d, fy_node* root,
                                          bool servers_added) {
  Field servers = field(root, "mcp_servers");
  Field entry = field(servers.value, "quornell");
  if (!servers || !entry || !block(root)) return std::nullopt;
  Mark servers_key = key_mark(servers.pair);
  if (servers_added) {  // at the end, at the root keys' indent
    Mark first = key_mark(fy_node_mapping_get_by_index(root, 0));
    size_t indent = first ? static_cast<size_t>(first.column) : 0;
    if (first && !text.begins_line(first)) return std::nullopt;
    auto lines = pair_lines(d, "mcp_servers", servers.value, indent);
    if (!lines) return std::nullopt;
    return Pieces{insert_lines(text, text.count(), *lines)};
  }
  if (!text.begins_line(servers_key)) return std::nullopt;
  size_t line = static_cast<size_t>(servers_key.line);
  if (fy_node_mapping_item_count(servers.value) == 1) {  // "mcp_servers: {}" before
    auto brackets = empty_mapping_after(text, servers_key);
    auto lines = pair_lines(d, "quornell", entry.value, static_cast<size_t>(servers_key.column) + 2);
    if (!brackets || !lines) return std::nullopt;
    return Pieces{*brackets, insert_lines(text, line + 1, *lines)};
  }
  if (!block(servers.value)) return std::nullopt;
  Mark first = key_mark(fy_node_mapping_get_by_index(servers.value, 0));
  if (!first) return std::nullopt;
  auto lines = pair_lines(d, "quornell", entry.value, static_cast<size_t>(first.column));
  if (!lines) return std::nullopt;
  return Pieces{insert_lines(text, text.block_end(line, servers_key.column, false) + 1, *lines)};
}

// A root sequence that is "[]" alone on its line (the line a removal writes), all else blank or comments:
// that line.
std::optional<size_t> empty_root_line(const Text& text) {
  std::optional<size_t> found;
  for (size_t i = 0; i < text.count(); ++i) {
    if (text.blank_or_comment(i)) continue;
    if (found || text.line(i) != "[]") return std::nullopt;
    found = i;
  }
  return found;
}

// The item just appended to the DeepSeek Harness root sequence.
std::optional<Pieces> deepseek_registration(const Text& text, fy_document* d, fy_node* root) {
  int count = fy_node_sequence_item_count(root);
  auto lines = item_lines(d, fy_node_sequence_get_by_index(root, count - 1));
  if (!lines) return std::nullopt;
  if (count == 1) {  // "[]" before
    auto at = empty_root_line(text);
    if (!at) return std::nullopt;
    std::string joined;
    for (size_t i = 0; i < lines->size(); ++i) joined += (i ? text.eol() : "") + (*lines)[i];
    return Pieces{{text.begin(*at), text.end(*at), joined}};
  }
  if (!block(root)) return std::nullopt;
  return Pieces{insert_lines(text, text.count(), *lines)};
}

// Removing the row at the end of `row` (a path from the root) from its "insert" list. With `keep_list`
// the emptied list stays as "[]"; otherwise the emptied "insert" key goes, and the item holding it when
// nothing else is left in it ("[]" when that empties the root).
std::optional<Pieces> deepseek_removal(const Text& text, const std::vector<Step>& row, bool keep_list) {
  if (row.size() < 3) return std::nullopt;
  const Step& list = row[row.size() - 2];
  const Step& holder = row[row.size() - 3];
  if (!block(list.node) || !block(holder.node)) return std::nullopt;
  if (fy_node_sequence_item_count(list.node) > 1 || keep_list)
    return delete_entry(text, item_range(text, row.back().node), fy_node_sequence_item_count(list.node) == 1,
                        list.pair, " []");
  if (fy_node_mapping_item_count(holder.node) > 1) {
    auto range = pair_range(text, list.pair);
    if (!range) return std::nullopt;
    return Pieces{delete_lines(text, range->first, range->second)};
  }
  if (!is_sequence(holder.container) || !block(holder.container)) return std::nullopt;
  auto range = item_range(text, holder.node);
  if (!range) return std::nullopt;
  if (fy_node_sequence_item_count(holder.container) == 1 && holder.container == row.front().node)
    return Pieces{{text.begin(range->first), text.end(range->second), "[]"}};
  return Pieces{delete_lines(text, range->first, range->second)};
}

// Whether `text` reads back as the edited tree.
bool reads_as(const std::string& text, fy_document* edited) {
  auto reread = decode(text, true);
  if (!reread) return false;
  auto a = emit(reread->get());
  auto b = emit(edited);
  return a && b && *a == *b;
}

// The content with `pieces` applied, when it reads back as the edited tree.
Result<std::string> spliced(std::string_view content, const std::optional<Pieces>& pieces,
                            fy_document* edited) {
  if (!pieces) return fail(std::string(kUnspliceable));
  auto text = apply(content, *pieces);
  if (!text || !reads_as(*text, edited)) return fail(std::string(kUnspliceable));
  return std::move(*text);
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
  const Text text(content);
  std::optional<Pieces> pieces;
  Result<Edit> edit = Edit::kNone;
  if (format == "hermes") {
    const bool had_servers = static_cast<bool>(field(root, "mcp_servers"));
    if (remove && exists) pieces = hermes_removal(text, root, "quornell");
    edit = change_hermes(doc.get(), root, server, remove);
    if (edit && *edit == Edit::kChanged && !remove && exists)
      pieces = hermes_registration(text, doc.get(), root, !had_servers);
  } else {
    edit = change_deepseek(doc.get(), root, server, remove, [&](const std::vector<Step>& row) {
      pieces = deepseek_removal(text, row, false);
    });
    if (edit && *edit == Edit::kChanged && !remove && exists)
      pieces = deepseek_registration(text, doc.get(), root);
  }
  if (!edit) return fail(edit.error());
  if (*edit == Edit::kNone) return std::optional<std::string>();
  if (!exists) {
    auto fresh = emit(doc.get());
    if (!fresh) return fail(fresh.error());
    return std::optional<std::string>(std::move(*fresh));
  }
  auto next = spliced(content, pieces, doc.get());
  if (!next) return fail(next.error());
  return std::optional<std::string>(std::move(*next));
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
  const Text text(content);
  std::optional<Pieces> pieces;
  if (format == "hermes") {
    if (!is_mapping(root) || short_tag(root) != "!!map" || !unambiguous(root)) return fail(std::string(kConflict));
    Field servers = field(root, "mcp_servers");
    if (!servers || !is_mapping(servers.value) || !unambiguous(servers.value)) return fail(std::string(kConflict));
    Field entry = field(servers.value, kLegacyName);
    if (!entry || !equal_yaml(entry.value, Detached(launch_mapping(d, server)).get()))
      return fail(std::string(kConflict));
    pieces = hermes_removal(text, root, kLegacyName);
    remove_pair(servers.value, entry.pair);
  } else {
    if (!is_sequence(root) || short_tag(root) != "!!seq" || has_anchor(root)) return fail(std::string(kConflict));
    Detached expected(deepseek_row(d, server, kLegacyRowId, kLegacyName));
    LegacyWalk walk(expected.get());
    if (auto s = walk.walk(root, nullptr, nullptr); !s) return fail(s.error());
    if (walk.row().empty()) return fail(std::string(kConflict));
    const auto& row = walk.row();
    pieces = deepseek_removal(text, row, true);
    fy_node_free(fy_node_sequence_remove(row[row.size() - 2].node, row.back().node));
  }
  return spliced(content, pieces, d);
}

}  // namespace quornell::agentsetup::detail
