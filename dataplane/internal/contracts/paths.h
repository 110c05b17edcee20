// Slash-separated path rules shared by the records that name files inside a folder.
#pragma once

#include <string>
#include <string_view>

namespace quornell::contracts {

// The shortest equivalent of `path` by lexical rules alone: doubled slashes collapsed, "." elements
// removed, an element followed by ".." removed, ".." at the start of an absolute path dropped. An empty
// result is ".". Nothing is looked up in the file system.
std::string CleanPath(std::string_view path);

// Whether a relative path stays at or below its starting folder: neither "..", nor beginning with "../".
// (Meant for cleaned paths.)
inline bool EscapesUp(std::string_view cleaned) {
  return cleaned == ".." || cleaned.starts_with("../");
}

}  // namespace quornell::contracts
