// PNG files of bitmaps (libpng).
//
// writePng stores a bitmap as an 8-bit RGBA PNG (alpha no longer premultiplied, as PNG wants it); it
// writes to a temporary file beside `path` and renames it into place, so a reader never sees half a
// file. readPng loads any PNG that libpng reads and returns it as a premultiplied RGBA bitmap; a file
// whose size is beyond the bitmap limits is refused before its pixels are read.
// Thread-safe (no shared state).
#pragma once

#include <string>
#include <string_view>

#include "shared/render/bitmap.h"

namespace quornell::render {

base::Status writePng(const Bitmap& bitmap, const std::string& path);
base::Result<Bitmap> readPng(const std::string& path);
// The same encoding and decoding in memory.
base::Result<std::string> encodePng(const Bitmap& bitmap);
base::Result<Bitmap> decodePng(std::string_view bytes);

}  // namespace quornell::render
