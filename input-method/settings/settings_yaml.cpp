/*
 * Turns a small block-mapping subset of YAML into lines and nodes, reads integers from them and
 * writes one back while the other text stays as it was. parse() derives each key's path from its
 * indentation through a stack of open blocks. integer() looks a path up in the nodes, and
 * pagePatch() first screens the keys for other ways to the same setting. replacing() asks
 * integer() first, edits a copy of the lines and parses the result again, so the model itself does
 * not change.
 */
#include "input-method/settings/settings_yaml.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "input-method/settings/settings_failure.h"
#include "input-method/settings/settings_files.h"
#include "shared/base/text.h"

namespace quornell::im::settings {
namespace {

// YAML indicators that a plain scalar may not hold at all here, not even inside a word: a&b is
// refused.
constexpr std::string_view kForbidden = "[]{}&*!|>@`\"'";
// parse() refuses keys that contain this character, so two different paths cannot give the same
// joined text.
constexpr char kJoin = '\x1f';

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The first position of `c` outside quotes; for "#" only at the start or after a blank.
std::optional<size_t> delimiter(std::string_view s, char c) {
  char quote = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    if (quote != 0) {
      if (quote == '"' && ch == '\\') {
        ++i;
      } else if (ch == quote) {
        quote = 0;
      }
      continue;
    }
    // A quote opens anywhere, also inside a word, so the line it's: 1 yields no colon and parse()
    // refuses it.
    if (ch == '"' || ch == '\'') {
      quote = ch;
      continue;
    }
    if (ch == c && (c != '#' || i == 0 || s[i - 1] == ' ')) return i;
  }
  return std::nullopt;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool decimal_integer(std::string_view s) { return all_digits(s.starts_with('-') ? s.substr(1) : s); }

// A scalar's text without its quotes, or none when it is outside the subset.
std::optional<std::string> scalar(std::string_view s) {
  if (s.starts_with('"') || s.starts_with('\'')) {
    if (s.size() < 2 || s.back() != s.front()) return std::nullopt;
    const std::string_view inner = s.substr(1, s.size() - 2);
    // With escapes and inner quotes refused, the bytes between the quotes are the text as it
    // stands.
    if (inner.find_first_of("\\\"'") != std::string_view::npos) return std::nullopt;
    return std::string(inner);
  }
  if (s.empty() || s.find_first_of(kForbidden) != std::string_view::npos) return std::nullopt;
  // A leading dash could open a sequence entry, so only negative integers may begin with one.
  if (s.starts_with('-') && !decimal_integer(s)) return std::nullopt;
  if (s.starts_with('?') || s.find(": ") != std::string_view::npos || s == "---" || s == "...") return std::nullopt;
  return std::string(s);
}

std::string joined(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& p : path) {
    if (!out.empty()) out.push_back(kJoin);
    out += p;
  }
  return out;
}

bool below(const std::vector<std::string>& path, const std::vector<std::string>& parent) {
  return path.size() > parent.size() && std::equal(parent.begin(), parent.end(), path.begin());
}

}  // namespace

base::Result<SettingsYAML> SettingsYAML::parse(std::string_view data) {
  if (data.size() > kMaxSettingsFileBytes || !base::valid_utf8(data) ||
      data.find_first_of("\r\t") != std::string_view::npos) {
    return fail(SettingsFailure::unsupportedConfig);
  }
  SettingsYAML model;
  // A final line feed leaves one empty last line, so joining the lines with line feeds gives the
  // same text back: "a: 1\n" becomes "a: 1" and "".
  for (size_t i = 0;;) {
    const size_t nl = data.find('\n', i);
    model.lines_.emplace_back(data.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i));
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  if (data.empty()) model.lines_.clear();

  std::vector<size_t> stack;  // indices of open block nodes
  std::map<std::string, size_t> child_indent;
  std::set<std::string> seen;
  // Points into nodes_, whose elements may move on growth; it is set anew after each push_back.
  const Node* previous = nullptr;
  for (size_t n = 0; n < model.lines_.size(); ++n) {
    const std::string_view line = model.lines_[n];
    const std::string_view bare = trim_blanks(line);
    if (bare.empty() || bare.starts_with('#')) continue;
    const size_t indent = line.find_first_not_of(' ');
    // A deeper line after a key with a value would continue that scalar or nest under it.
    if (previous != nullptr && !previous->value.empty() && indent > previous->indent) {
      return fail(SettingsFailure::unsupportedConfig);
    }
    while (!stack.empty() && model.nodes_[stack.back()].indent >= indent) stack.pop_back();
    if (stack.empty() && indent > 0) return fail(SettingsFailure::unsupportedConfig);

    const auto colon = delimiter(line, ':');
    if (!colon || (*colon + 1 < line.size() && line[*colon + 1] != ' ')) {
      return fail(SettingsFailure::unsupportedConfig);
    }
    auto key = scalar(trim_blanks(line.substr(0, *colon)));
    if (!key || key->empty() || *key == "<<" || key->find(kJoin) != std::string::npos) {
      return fail(SettingsFailure::unsupportedConfig);
    }
    const std::string_view rest = line.substr(*colon + 1);
    const auto hash = delimiter(rest, '#');
    const std::string_view value_part = rest.substr(0, hash.value_or(rest.size()));
    const std::string_view value = trim_blanks(value_part);
    if (!value.empty() && !scalar(value)) return fail(SettingsFailure::unsupportedConfig);

    Node node;
    if (!stack.empty()) node.path = model.nodes_[stack.back()].path;
    const std::string parent = joined(node.path);
    node.path.push_back(*key);
    const auto [it, first_child] = child_indent.emplace(parent, indent);
    // With "b: 1" at four spaces under "a", a later "c" at two is still a child of "a" and is
    // refused.
    if (!first_child && it->second != indent) return fail(SettingsFailure::unsupportedConfig);
    // Keys are compared without their quotes, so a and "a" count as duplicates.
    if (!seen.insert(joined(node.path)).second) return fail(SettingsFailure::unsupportedConfig);

    const size_t lead = value_part.find_first_not_of(' ');
    const size_t lead_len = lead == std::string_view::npos ? value_part.size() : lead;
    node.line = n;
    node.indent = indent;
    node.value = std::string(value);
    // Prefix, value and suffix together are the whole line: "a: 1 # c" splits into "a: ", "1" and
    // " # c".
    node.prefix = std::string(line.substr(0, *colon + 1 + lead_len));
    node.suffix = std::string(line.substr(*colon + 1 + lead_len + value.size()));
    model.nodes_.push_back(std::move(node));
    // Only a key without a value can have children. The stack keeps indices because they stay
    // valid when nodes_ grows.
    if (model.nodes_.back().value.empty()) stack.push_back(model.nodes_.size() - 1);
    previous = &model.nodes_.back();
  }
  return model;
}

base::Result<std::optional<int64_t>> SettingsYAML::integer(const std::vector<std::string>& path) const {
  for (const auto& node : nodes_) {
    if (below(node.path, path) && !node.value.empty()) return fail(SettingsFailure::unsupportedConfig);
  }
  for (const auto& node : nodes_) {
    if (node.path != path) continue;
    std::string_view v = node.value;
    std::string_view digits = v.starts_with('-') ? v.substr(1) : v;
    // An empty value has no digits and fails here, so a key that opens a block is an error and not
    // an absent integer. 007 is refused; -0 passes and reads as 0.
    if (!all_digits(digits) || (digits.size() > 1 && digits.front() == '0')) {
      return fail(SettingsFailure::unsupportedConfig);
    }
    int64_t out = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (ec != std::errc() || end != v.data() + v.size()) return fail(SettingsFailure::unsupportedConfig);
    return std::optional<int64_t>(out);
  }
  return std::optional<int64_t>();
}

base::Result<std::optional<int64_t>> SettingsYAML::pagePatch() const {
  for (const auto& node : nodes_) {
    for (const auto& key : node.path) {
      if (key.starts_with("__")) return fail(SettingsFailure::unsupportedConfig);
    }
    if (node.path.size() == 1 && node.path.front().starts_with("patch/")) {
      return fail(SettingsFailure::unsupportedConfig);
    }
    if (node.path.front() != "patch") continue;
    if (node.path.size() == 1) {
      if (!node.value.empty()) return fail(SettingsFailure::unsupportedConfig);
      continue;
    }
    // Nodes deeper down repeat the check on the same key directly under "patch"; the exact key
    // "menu/page_size" passes it.
    const std::string& key = node.path[1];
    if (key == "menu" || key.starts_with("menu/+") || key.starts_with("menu/page_size/") ||
        key.find("__") != std::string::npos || key.find('@') != std::string::npos || key.ends_with('+')) {
      return fail(SettingsFailure::unsupportedConfig);
    }
  }
  return integer({"patch", "menu/page_size"});
}

base::Result<std::string> SettingsYAML::replacing(const std::vector<std::string>& path, int64_t value) const {
  if (path.empty()) return fail(SettingsFailure::unsupportedConfig);
  if (auto current = integer(path); !current) return std::unexpected(current.error());
  std::vector<std::string> lines = lines_;
  const std::string digits = std::to_string(value);
  auto exact = std::find_if(nodes_.begin(), nodes_.end(), [&](const Node& n) { return n.path == path; });
  if (exact != nodes_.end()) {
    lines[exact->line] = exact->prefix + digits + exact->suffix;
  } else {
    // The deepest existing ancestor, if any.
    const Node* anchor = nullptr;
    // Tries the longest parent path first; reaching zero without a match means the lines go to the
    // top level.
    for (size_t len = path.size() - 1; len > 0 && !anchor; --len) {
      const std::vector<std::string> part(path.begin(), path.begin() + long(len));
      for (const auto& n : nodes_) {
        if (n.path == part) {
          anchor = &n;
          break;
        }
      }
    }
    const size_t depth = anchor ? anchor->path.size() : 0;
    size_t at = lines.size();
    if (anchor) {
      // The block ends at the first later key that is not indented deeper; comments just above
      // that key stay above the new lines.
      for (const auto& n : nodes_) {
        if (n.line > anchor->line && n.indent <= anchor->indent) {
          at = n.line;
          break;
        }
      }
    }
    // The empty last line stands for the final line feed, so new lines go before it.
    if (at == lines.size() && !lines.empty() && lines.back().empty()) at = lines.size() - 1;
    size_t indent = anchor ? anchor->indent + 2 : 0;
    // Existing children set the indent, as parse() refuses siblings at different indents.
    for (const auto& n : nodes_) {
      const bool child = anchor ? n.path.size() == depth + 1 && below(n.path, anchor->path) : n.path.size() == 1;
      if (child) {
        indent = n.indent;
        break;
      }
    }
    std::vector<std::string> added;
    // On an empty model, the path "patch", "menu/page_size" with 9 gives "patch:" and then
    // "menu/page_size: 9" two spaces in.
    for (size_t level = depth; level < path.size(); ++level) {
      std::string line(indent + 2 * (level - depth), ' ');
      line += path[level] + ":";
      if (level + 1 == path.size()) line += " " + digits;
      added.push_back(std::move(line));
    }
    lines.insert(lines.begin() + long(at), added.begin(), added.end());
  }
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text += lines[i];
  }
  if (!text.ends_with('\n')) text.push_back('\n');
  // Catches what the edit itself does not check, such as an ancestor that holds a scalar or a path
  // key with a bracket in it.
  if (auto again = parse(text); !again) return std::unexpected(again.error());
  return text;
}

}  // namespace quornell::im::settings
