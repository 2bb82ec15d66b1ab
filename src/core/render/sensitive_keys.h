// Sensitive keys: a map entry whose key equals an entry of the key list (case-insensitively) has
// its whole value replaced by "[REDACTED]", at any depth. The default list, the plain comparison,
// and the prepared set a configuration matches with.
//
// Immutable once made; shared by every thread without a lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_screen.h"

namespace qf {

// The 14 default sensitive keys, in their fixed order (lower-case ASCII). Lives for the process.
std::span<const std::string> default_sensitive_keys() noexcept;

// Case-insensitive equality with some entry: ASCII letters folded when both sides are ASCII (no
// allocation), full Unicode lower-casing otherwise. No substring or separator matching.
bool is_sensitive_key(std::string_view key, std::span<const std::string> keys);

// A sensitive-key list prepared once for matching: the all-ASCII entries folded and indexed by
// length, so an ASCII key is compared only with the entries of its own length, without allocating.
// Gives the same answers as is_sensitive_key over the same list. Immutable; shared freely.
class sensitive_key_set {
 public:
  explicit sensitive_key_set(std::vector<std::string> keys);
  bool contains(std::string_view key) const {
    // Lower-casing keeps an ASCII first byte, and an ASCII key's length: where every entry is
    // ASCII, most keys are ruled out by that byte, or by it and the length, here, without a call.
    if (!has_non_ascii_ && !key.empty()) {
      const auto c = static_cast<unsigned char>(key[0]);
      const unsigned first = c >= 'A' && c <= 'Z' ? c + 32u : c;
      if (first < 0x80) {
        if (!(first_letters_[first >> 6] >> (first & 63) & 1)) return false;
        const std::size_t h = shape_of(key.size(), first);
        if (!(shapes_[h >> 6] >> (h & 63) & 1) && bytes_within<0, 0x7f>(key)) return false;
      }
    }
    return contains_screened(key);
  }
  std::span<const std::string> keys() const noexcept { return keys_; }

 private:
  static constexpr std::size_t short_length = 32;
  // Hash of a key's length and folded first byte, for the screen of the ASCII entries.
  static constexpr std::size_t shape_of(std::size_t length, unsigned first) noexcept {
    return (length * 37 + first) & 255;
  }

  // contains() for a key its first byte did not rule out.
  bool contains_screened(std::string_view key) const;

  std::vector<std::string> keys_;          // as given
  std::vector<std::string> ascii_folded_;  // the all-ASCII entries, lower-cased, by length
  // Entries of length n < short_length are ascii_folded_[first_of_length_[n], first_of_length_[n+1]).
  std::array<std::uint16_t, short_length + 1> first_of_length_{};
  std::array<std::uint64_t, 2> first_letters_{};  // folded first bytes of the ASCII entries
  std::array<std::uint64_t, 4> shapes_{};         // (length, folded first byte) of them, hashed
  bool has_non_ascii_ = false;                    // some entry needs full Unicode lower-casing
};

// The default list, prepared once.
const sensitive_key_set& default_sensitive_key_set();

}  // namespace qf
