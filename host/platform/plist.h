// Reads the text values of a bundle's information property list (the XML form: a top-level <dict> of
// <key>/<string> pairs). Values of other types are skipped; entities &amp; &lt; &gt; &quot; &apos; are
// decoded. Shared by everything that looks into a bundle.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace quornell::hostplatform {

using PlistStrings = std::map<std::string, std::string>;

// None when the file cannot be read or holds no top-level dictionary.
std::optional<PlistStrings> readPlistStrings(const std::string& path);
std::optional<PlistStrings> parsePlistStrings(const std::string& text);

// The "CFBundleIdentifier" of `bundle`/Contents/Info.plist; none when unreadable or absent.
std::optional<std::string> bundleIdentifier(const std::string& bundle);

}  // namespace quornell::hostplatform
