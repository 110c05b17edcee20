/*
 * Computes digests, turns bytes into hex or base64 text and back, and draws secure random bytes,
 * with libcrypto doing the hashing and the random draws. The public functions are thin layers over
 * a few local helpers: one hex writer, and one base64 encoder and decoder that take the alphabet
 * as an argument. Padding is checked and removed before decoding starts. Bad input text and a
 * failing random source come back as an Error, while a failing digest call aborts the process. Hex
 * tokens and UUIDs draw on random_bytes, so a single counter can make them all fail in tests.
 */
#include "shared/base/digest.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <climits>

namespace quornell::base {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Differs from the standard alphabet only at values 62 and 63.
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// One-shot digest; EVP_Digest only fails when the library cannot allocate, which we treat as fatal.
template <size_t N>
std::array<uint8_t, N> digest_of(const EVP_MD* md, std::string_view data) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  // N must be the digest size of `md`: EVP_Digest writes that many bytes into `out` and knows
  // nothing of N.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) std::abort();
  return out;
}

std::string hex_of(const uint8_t* p, size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHexDigits[p[i] >> 4]);
    out.push_back(kHexDigits[p[i] & 0x0F]);
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Packs three bytes into 24 bits and cuts them into four 6-bit indexes, highest first. "foo" is
// 0x666F6F, which gives 25, 38, 61, 47 and so "Zm9v".
std::string b64_encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // The step through unsigned char matters where char is signed: a byte from 0x80 up would
  // otherwise be sign-extended and set the bits of its neighbours in `v`.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(alphabet[(v >> shift) & 0x3F]);
  }
  size_t rest = in.size() - i;
  if (rest == 0) return out;
  // One or two bytes remain, and the missing low bits are zero. A single "f" (0x66) gives 25 and
  // 32, so "Zg"; two bytes give three characters.
  uint32_t v = byte(i) << 16;
  if (rest == 2) v |= byte(i + 1) << 8;
  out.push_back(alphabet[(v >> 18) & 0x3F]);
  out.push_back(alphabet[(v >> 12) & 0x3F]);
  if (rest == 2) out.push_back(alphabet[(v >> 6) & 0x3F]);
  if (pad) out.append(rest == 1 ? "==" : "=");
  return out;
}

// Decodes unpadded text of the given alphabet.
Result<std::string> b64_decode_raw(std::string_view in, const char* alphabet, std::string_view what) {
  int table[256];
  for (int& t : table) t = -1;
  for (int k = 0; k < 64; ++k) table[static_cast<unsigned char>(alphabet[k])] = k;
  // A single left-over character carries 6 bits, too few for a byte. Two or three carry one or two
  // bytes.
  if (in.size() % 4 == 1) return fail(std::string(what) + ": invalid length");
  std::string out;
  out.reserve(in.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return fail(std::string(what) + ": invalid character");
    // Used bits are not cleared; they shift out at the top, which is well defined for an unsigned
    // type. At most the newest 12 bits still matter.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // For "Zg", acc is 25 * 64 + 32 = 0x660 with 12 bits held; shifting right by 4 gives 0x66,
    // "f".
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// Splits off "=" padding; fails when padding is malformed or (when `required`) missing.
Result<std::string_view> strip_padding(std::string_view in, bool required, std::string_view what) {
  // At most two "=" are taken off. With "Z===" the third stays in the body, and the decoder then
  // refuses it as a character outside the alphabet.
  size_t end = in.size();
  while (end > 0 && in[end - 1] == '=' && in.size() - end < 2) --end;
  std::string_view body = in.substr(0, end);
  size_t pads = in.size() - end;
  if (pads == 0 && !required) return body;
  if (in.size() % 4 != 0) return fail(std::string(what) + ": invalid length");
  // The padding must fill up the last group: a remainder of 2 needs two, 3 needs one. The outer %
  // 4 turns the 4 of a full last group into 0.
  if (pads != (4 - body.size() % 4) % 4) return fail(std::string(what) + ": invalid padding");
  return body;
}

}  // namespace

std::array<uint8_t, 32> sha256(std::string_view data) { return digest_of<32>(EVP_sha256(), data); }

std::string sha256_hex(std::string_view data) {
  auto d = sha256(data);
  return hex_of(d.data(), d.size());
}

std::string md5_hex(std::string_view data) {
  auto d = digest_of<16>(EVP_md5(), data);
  return hex_of(d.data(), d.size());
}

std::string wire_digest(std::string_view data) { return std::string(kWireDigestPrefix) + sha256_hex(data); }

bool is_lower_hex(std::string_view s, size_t len) {
  if (s.size() != len) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool valid_sha256_hex(std::string_view s) { return is_lower_hex(s, 64); }

bool valid_wire_digest(std::string_view s) {
  // The prefix test comes first, so substr() is never asked to start beyond the end of the text.
  return s.starts_with(kWireDigestPrefix) && valid_sha256_hex(s.substr(kWireDigestPrefix.size()));
}

std::string hex_encode(std::string_view bytes) {
  return hex_of(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

Result<std::string> hex_decode(std::string_view hex) {
  if (hex.size() % 2 != 0) return fail("hex: odd length");
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return fail("hex: invalid character");
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

std::string base64_encode(std::string_view bytes) { return b64_encode(bytes, kStdAlphabet, true); }

Result<std::string> base64_decode(std::string_view text) {
  auto body = strip_padding(text, true, "base64");
  if (!body) return fail(body.error());
  return b64_decode_raw(*body, kStdAlphabet, "base64");
}

std::string base64url_encode(std::string_view bytes, bool pad) {
  return b64_encode(bytes, kUrlAlphabet, pad);
}

Result<std::string> base64url_decode(std::string_view text) {
  auto body = strip_padding(text, false, "base64url");
  if (!body) return fail(body.error());
  return b64_decode_raw(*body, kUrlAlphabet, "base64url");
}

const Error kErrRandomUnavailable("random: secure random source unavailable");

namespace {
// A count and not a flag, so that guards may overlap: draws fail until the last one is destroyed.
std::atomic<int> g_random_failures{0};
}  // namespace

RandomFailureForTest::RandomFailureForTest() { ++g_random_failures; }
RandomFailureForTest::~RandomFailureForTest() { --g_random_failures; }

Result<std::string> random_bytes(size_t n) {
  if (g_random_failures.load() > 0) return fail(kErrRandomUnavailable);
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    // RAND_bytes takes its length as an int, so larger requests go in chunks. For n = 0 the loop
    // does not run and the result is an empty string.
    int chunk = static_cast<int>(std::min<size_t>(n - done, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1) {
      return fail(kErrRandomUnavailable);
    }
    done += static_cast<size_t>(chunk);
  }
  return out;
}

Result<std::string> random_hex(size_t nbytes) {
  auto bytes = random_bytes(nbytes);
  if (!bytes) return fail(bytes.error());
  return hex_encode(*bytes);
}

Result<std::string> random_uuid(UuidLetters letters) {
  auto bytes = random_bytes(16);
  if (!bytes) return fail(bytes.error());
  std::string& b = *bytes;
  // Keeps the low 4 bits and sets the version digit: 0xAB becomes 0x4B. The next line keeps 6 bits
  // under the top bits 10, so 0xFF becomes 0xBF. That leaves 122 random bits.
  b[6] = static_cast<char>((static_cast<uint8_t>(b[6]) & 0x0f) | 0x40);
  b[8] = static_cast<char>((static_cast<uint8_t>(b[8]) & 0x3f) | 0x80);
  const char* digits = letters == UuidLetters::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // Dashes before these bytes fall at text positions 8, 13, 18 and 23, making 32 + 4 = 36
    // characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[static_cast<uint8_t>(b[i]) >> 4];
    out += digits[static_cast<uint8_t>(b[i]) & 0x0f];
  }
  return out;
}

// The deleter is a member, not a file-local type: State has external linkage.
struct Sha256::State {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
  // True between the first update() and the end of digest(); while false, the next update()
  // initialises the context again.
  bool started = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (!state_->ctx) std::abort();
}
// Defaulted here, where State is complete, as unique_ptr needs that to delete it.
Sha256::~Sha256() = default;
// A moved-from object has no state left and may only be destroyed or assigned to.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view data) {
  if (!state_->started) {
    if (EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1) std::abort();
    state_->started = true;
  }
  if (EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) != 1) std::abort();
}

std::array<uint8_t, 32> Sha256::digest() {
  update({});  // starts the computation when nothing was added
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx.get(), out.data(), &len) != 1 || len != 32) std::abort();
  // A finalised context takes no more data until it is initialised again, so this makes the next
  // update() do that on the same allocation.
  state_->started = false;
  return out;
}

std::string Sha256::hex() {
  auto d = digest();
  return hex_of(d.data(), d.size());
}

}  // namespace quornell::base
