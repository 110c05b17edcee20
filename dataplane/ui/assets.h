// The page files built into the program: path (without the leading "/") and bytes.
#pragma once

#include <cstddef>
#include <string_view>

namespace quornell::ui {

struct Asset {
  std::string_view path;
  std::string_view data;
};

struct AssetTable {
  const Asset* items = nullptr;
  size_t count = 0;
};

// The table the build generates from the pages' output folder.
const AssetTable& embeddedAssets();

}  // namespace quornell::ui
