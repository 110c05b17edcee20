/*
 * Converts between premultiplied RGBA bitmaps and PNG data with straight alpha, in memory or
 * through files, using libpng's simplified png_image interface. The writing side hands libpng an
 * unpremultiplied copy, so the caller's bitmap stays unchanged. The reading side opens the image,
 * checks its size, allocates a bitmap, lets libpng fill it and then premultiplies in place. Each
 * call owns its png_image and frees it on the error paths.
 */
#include "shared/render/png.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace quornell::render {

namespace {

const base::Prefix kPngErr{"render png"};

// Divides the alpha back out, rounding to nearest through the added a / 2: c = 40 with a = 128
// gives 10264 / 128 = 80. Zero alpha returns 0 early, which also avoids the division by zero. The
// cap at 255 matters for input where c is greater than a, which would not fit in a byte.
uint8_t unpremultiply(uint8_t c, uint8_t a) {
  if (a == 0) return 0;
  if (a == 255) return c;
  return static_cast<uint8_t>(std::min(255, (c * 255 + a / 2) / a));
}

// Adding 127 rounds to nearest: 80 at alpha 128 gives 10367 / 255 = 40, the value that
// unpremultiply turned into 80.
uint8_t premultiply(uint8_t c, uint8_t a) { return static_cast<uint8_t>((c * a + 127) / 255); }

std::vector<uint8_t> straightPixels(const Bitmap& bitmap) {
  std::vector<uint8_t> straight(bitmap.data(), bitmap.data() + bitmap.stride() * bitmap.height());
  // Stepping by 4 through the whole buffer relies on the stride being a multiple of 4; otherwise
  // later rows would be read out of phase.
  for (size_t i = 0; i < straight.size(); i += 4) {
    uint8_t a = straight[i + 3];
    for (int c = 0; c < 3; ++c) straight[i + c] = unpremultiply(straight[i + c], a);
  }
  return straight;
}

}  // namespace

base::Result<std::string> encodePng(const Bitmap& bitmap) {
  if (bitmap.empty()) return base::fail(kPngErr.error("empty bitmap"));
  std::vector<uint8_t> straight = straightPixels(bitmap);
  png_image image;
  // libpng needs the opaque pointer to be null and the version set before the first call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(bitmap.width());
  image.height = static_cast<png_uint_32>(bitmap.height());
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  const auto stride = static_cast<png_int_32>(bitmap.stride());
  // With a null buffer this call just computes the byte count and stores it in size, which sets
  // the length of the string for the second call.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, straight.data(), stride, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return base::fail(kPngErr.error("encode: " + why));
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, straight.data(), stride, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return base::fail(kPngErr.error("encode: " + why));
  }
  // The second call updated size to the bytes it really wrote, so the string is cut to that.
  out.resize(size);
  return out;
}

base::Result<Bitmap> decodePng(std::string_view bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    std::string why = image.message;
    png_image_free(&image);
    return base::fail(kPngErr.error("decode: " + why));
  }
  // Must follow begin_read, which fills in the file's own format; overwriting it asks libpng to
  // convert to 8-bit RGBA.
  image.format = PNG_FORMAT_RGBA;
  // Just the header has been parsed so far, so an oversized image is turned away before its pixels
  // are allocated. The product is taken in 64 bits because two 32-bit sides could overflow.
  if (image.width > static_cast<png_uint_32>(kMaxSide) || image.height > static_cast<png_uint_32>(kMaxSide) ||
      int64_t{image.width} * image.height > kMaxPixels) {
    png_image_free(&image);
    return base::fail(kPngErr.error("decode: image too large"));
  }
  auto bitmap = Bitmap::make(static_cast<int>(image.width), static_cast<int>(image.height));
  // The read is still open here, so its libpng state has to be freed before the error is passed
  // on.
  if (!bitmap) {
    png_image_free(&image);
    return bitmap;
  }
  if (!png_image_finish_read(&image, nullptr, bitmap->data(), static_cast<png_int_32>(bitmap->stride()),
                             nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return base::fail(kPngErr.error("decode: " + why));
  }
  uint8_t* p = bitmap->data();
  for (size_t i = 0, n = bitmap->stride() * bitmap->height(); i < n; i += 4) {
    // Alpha at offset 3 is left alone, so all three colour channels are multiplied by the same
    // value.
    for (int c = 0; c < 3; ++c) p[i + c] = premultiply(p[i + c], p[i + 3]);
  }
  return bitmap;
}

base::Status writePng(const Bitmap& bitmap, const std::string& path) {
  if (bitmap.empty()) return base::fail(kPngErr.error("empty bitmap"));
  std::vector<uint8_t> straight(bitmap.data(), bitmap.data() + bitmap.stride() * bitmap.height());
  for (size_t i = 0; i < straight.size(); i += 4) {
    uint8_t a = straight[i + 3];
    for (int c = 0; c < 3; ++c) straight[i + c] = unpremultiply(straight[i + c], a);
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(bitmap.width());
  image.height = static_cast<png_uint_32>(bitmap.height());
  image.format = PNG_FORMAT_RGBA;
  // The process id keeps two processes that write the same path from sharing a temporary file, and
  // staying in the same directory keeps the rename within one file system.
  const std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  if (!png_image_write_to_file(&image, tmp.c_str(), 0, straight.data(),
                               static_cast<png_int_32>(bitmap.stride()), nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    std::remove(tmp.c_str());
    return base::fail(kPngErr.error("write " + path + ": " + why));
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    // The message is taken before std::remove, which could overwrite errno.
    std::string why = std::strerror(errno);
    std::remove(tmp.c_str());
    return base::fail(kPngErr.error("rename into " + path + ": " + why));
  }
  return base::ok();
}

base::Result<Bitmap> readPng(const std::string& path) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    std::string why = image.message;
    png_image_free(&image);
    return base::fail(kPngErr.error("read " + path + ": " + why));
  }
  image.format = PNG_FORMAT_RGBA;
  // The same limits and order as in decodePng: size check first, then allocation, then pixels.
  if (image.width > static_cast<png_uint_32>(kMaxSide) || image.height > static_cast<png_uint_32>(kMaxSide) ||
      int64_t{image.width} * image.height > kMaxPixels) {
    png_image_free(&image);
    return base::fail(kPngErr.error("read " + path + ": image too large"));
  }
  auto bitmap = Bitmap::make(static_cast<int>(image.width), static_cast<int>(image.height));
  if (!bitmap) {
    png_image_free(&image);
    return bitmap;
  }
  if (!png_image_finish_read(&image, nullptr, bitmap->data(), static_cast<png_int_32>(bitmap->stride()),
                             nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return base::fail(kPngErr.error("read " + path + ": " + why));
  }
  uint8_t* p = bitmap->data();
  for (size_t i = 0, n = bitmap->stride() * bitmap->height(); i < n; i += 4) {
    for (int c = 0; c < 3; ++c) p[i + c] = premultiply(p[i + c], p[i + 3]);
  }
  return bitmap;
}

}  // namespace quornell::render
