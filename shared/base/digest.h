// Digests, encodings and secure randomness (libcrypto).
//
// Hex is lower case. A wire digest is "sha256:" followed by the 64 lower-case hex digits of a SHA-256.
// All free functions are pure and thread-safe; a Sha256 object is not shared between threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "shared/base/error.h"

namespace quornell::base {

inline constexpr std::string_view kWireDigestPrefix = "sha256:";

std::array<uint8_t, 32> sha256(std::string_view data);
std::string sha256_hex(std::string_view data);
std::string md5_hex(std::string_view data);

// "sha256:" + sha256_hex(data).
std::string wire_digest(std::string_view data);
// Whether `s` is "sha256:" followed by exactly 64 lower-case hex digits.
bool valid_wire_digest(std::string_view s);
// Whether `s` is exactly 64 lower-case hex digits.
bool valid_sha256_hex(std::string_view s);
// Whether `s` holds only lower-case hex digits and has exactly `len` of them.
bool is_lower_hex(std::string_view s, size_t len);

std::string hex_encode(std::string_view bytes);
// Accepts upper- and lower-case digits; fails on odd length or another character.
Result<std::string> hex_decode(std::string_view hex);

// Standard alphabet with padding.
std::string base64_encode(std::string_view bytes);
// Standard alphabet; padding required; fails on any other character (no white space).
Result<std::string> base64_decode(std::string_view text);
// URL alphabet (- and _); padded only when `pad`.
std::string base64url_encode(std::string_view bytes, bool pad = false);
// URL alphabet; accepts the text with or without its padding.
Result<std::string> base64url_decode(std::string_view text);

// `n` bytes from the system's secure random source.
Result<std::string> random_bytes(size_t n);
// hex_encode(random_bytes(nbytes)): 2*nbytes hex digits.
Result<std::string> random_hex(size_t nbytes);

// A random (version 4) UUID as text, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" with y one of 8, 9, a, b, in
// lower-case or upper-case hex digits. Fails as random_bytes does: an id that must be unique is never made
// up from anything else.
enum class UuidLetters { kLower, kUpper };
Result<std::string> random_uuid(UuidLetters letters = UuidLetters::kLower);

// The failure of random_bytes: "random: secure random source unavailable".
extern const Error kErrRandomUnavailable;

// For tests: while one lives, random_bytes (and so every function above built on it) fails in all threads
// with kErrRandomUnavailable.
class RandomFailureForTest {
 public:
  RandomFailureForTest();
  ~RandomFailureForTest();
  RandomFailureForTest(const RandomFailureForTest&) = delete;
  RandomFailureForTest& operator=(const RandomFailureForTest&) = delete;
};

// Incremental SHA-256. hex()/digest() end the computation; a later update() starts a new one.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view data);
  std::array<uint8_t, 32> digest();
  std::string hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quornell::base
