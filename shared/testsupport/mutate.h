// Test support: deterministic mutations of a text, for property tests of readers that take outside input.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>

namespace quornell::testsupport {

// Derives variants of seed texts: flipped, deleted, repeated and swapped bytes, and fragments that
// readers of JSON get wrong (signs, zeros, exponents, escapes, brackets, invalid UTF-8). The same seed
// number gives the same sequence on every run. Not thread-safe.
class Mutator {
 public:
  explicit Mutator(uint32_t seed) : rng_(seed) {}

  // One to four mutations of `text`.
  std::string mutate(std::string_view text);
  // One of `seeds`, mutated.
  std::string next(std::span<const std::string> seeds);

 private:
  size_t below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  void once(std::string& s);

  std::mt19937 rng_;
};

}  // namespace quornell::testsupport
