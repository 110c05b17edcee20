/*
 * Reads the string values of a property list's top-level dict and ignores the rest. nextTag()
 * walks the text tag by tag, parsePlistStrings() pairs each key with the string that follows it,
 * and decode() resolves entities in both. The file-reading functions build on that parser.
 */
#include "host/platform/plist.h"

#include <fstream>
#include <sstream>

namespace quornell::hostplatform {
namespace {

// One pass, so decoded text is not decoded again: "&amp;lt;" gives "&lt;", not "<". An ampersand
// that starts none of the five names is kept as it is.
std::string decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    static const std::pair<std::string_view, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool done = false;
    for (auto [name, ch] : entities) {
      if (s.substr(i, name.size()) == name) {
        out += ch;
        i += name.size() - 1;
        done = true;
        break;
      }
    }
    if (!done) out += '&';
  }
  return out;
}

// The next element at or after `pos`: its name (with a leading '/' for a closing tag, a trailing '/' for
// an empty one) and the position after its '>'. Skips declarations and comments.
bool nextTag(const std::string& t, size_t& pos, std::string& name) {
  while (true) {
    size_t open = t.find('<', pos);
    if (open == std::string::npos) return false;
    // Comments are handled before the search for '>', because they may contain that character
    // themselves.
    if (t.compare(open, 4, "<!--") == 0) {
      size_t end = t.find("-->", open);
      if (end == std::string::npos) return false;
      pos = end + 3;
      continue;
    }
    size_t close = t.find('>', open);
    if (close == std::string::npos) return false;
    pos = close + 1;
    if (t[open + 1] == '?' || t[open + 1] == '!') continue;
    std::string inner = t.substr(open + 1, close - open - 1);
    size_t space = inner.find_first_of(" \t\r\n");
    bool empty = !inner.empty() && inner.back() == '/';
    // Attributes are cut off at the first white space. For "string/" the slash is removed here and
    // put back below, so "string/" and "string />" give the same name.
    name = inner.substr(0, space == std::string::npos ? inner.size() - (empty ? 1 : 0) : space);
    if (empty && name.back() != '/') name += '/';
    return true;
  }
}

}  // namespace

std::optional<PlistStrings> parsePlistStrings(const std::string& text) {
  size_t pos = 0;
  std::string name;
  // Up to the top-level dict.
  while (true) {
    if (!nextTag(text, pos, name)) return std::nullopt;
    if (name == "dict") break;
    if (name != "plist") return std::nullopt;
  }
  PlistStrings out;
  std::optional<std::string> key;
  int depth = 0;  // nesting inside values
  while (nextTag(text, pos, name)) {
    if (depth == 0 && name == "/dict") return out;
    if (name == "dict" || name == "array") {
      ++depth;
      // The key belonged to this container, so it must not be paired with a string that comes
      // after it.
      key.reset();
      continue;
    }
    if (name == "/dict" || name == "/array") {
      --depth;
      continue;
    }
    if (depth > 0) continue;
    if (name == "key" || name == "string") {
      size_t end = text.find("</" + name + ">", pos);
      if (end == std::string::npos) return std::nullopt;
      std::string value = decode(std::string_view(text).substr(pos, end - pos));
      // The 3 covers "</" and ">": for "key" the closing tag is 3 + 3 = 6 characters long.
      pos = end + name.size() + 3;
      if (name == "key") {
        key = value;
      } else if (key) {
        // When a key occurs twice, the later string wins.
        out[*key] = value;
        key.reset();
      }
      continue;
    }
    if (name == "string/" && key) {
      out[*key] = "";
      key.reset();
      continue;
    }
    // In <key>A</key><integer>5</integer><string>x</string> the integer uses up A, so x is not
    // stored under it. Closing tags leave the key alone.
    if (name[0] != '/') key.reset();  // a value of another type
  }
  // The text ended before the dict was closed, so the pairs read so far are discarded.
  return std::nullopt;
}

std::optional<PlistStrings> readPlistStrings(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return parsePlistStrings(ss.str());
}

std::optional<std::string> bundleIdentifier(const std::string& bundle) {
  auto p = readPlistStrings(bundle + "/Contents/Info.plist");
  if (!p) return std::nullopt;
  auto it = p->find("CFBundleIdentifier");
  if (it == p->end()) return std::nullopt;
  return it->second;
}

}  // namespace quornell::hostplatform
