#include "core/render/sensitive_keys.h"

#include <algorithm>

#include "core/unicode_lower.h"
#include "core/utf8.h"

namespace qf {

std::span<const std::string> default_sensitive_keys() noexcept {
  static const std::string keys[] = {
      "password",      "passwd",        "secret", "token",      "api_key",     "apikey", "access_token",
      "refresh_token", "authorization", "cookie", "session_id", "credit_card", "ssn",    "private_key",
  };
  return keys;
}

namespace {

constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool is_ascii(std::string_view s) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080u) return false;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  }
  return true;
}

// `lowered` is already lower-cased; `ascii` is ASCII and is folded here.
bool equals_folded(std::string_view lowered, std::string_view ascii) noexcept {
  return lowered.size() == ascii.size() &&
         std::ranges::equal(lowered, ascii, [](char a, char b) { return a == ascii_lower(b); });
}

bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace

bool is_sensitive_key(std::string_view key, std::span<const std::string> keys) {
  const bool key_ascii = is_ascii(key);
  std::optional<std::string> key_lower;  // built only when some side is not ASCII
  for (const std::string& entry : keys) {
    if (key_ascii) {
      // Lower-casing maps an ASCII first character to its ASCII lower case whatever follows, so
      // two different first letters rule the entry out, whichever path would compare it.
      if (!key.empty() && !entry.empty() && static_cast<unsigned char>(entry[0]) < 0x80 &&
          ascii_lower(entry[0]) != ascii_lower(key[0])) {
        continue;
      }
      if (ascii_iequal(key, entry)) return true;
      if (is_ascii(entry)) continue;
    }
    if (!key_lower) key_lower = unicode_lower(key);
    if (is_ascii(entry) ? equals_folded(*key_lower, entry) : *key_lower == unicode_lower(entry)) return true;
  }
  return false;
}

sensitive_key_set::sensitive_key_set(std::vector<std::string> keys) : keys_(std::move(keys)) {
  for (const std::string& k : keys_) {
    if (!is_ascii(k)) {
      has_non_ascii_ = true;
      continue;
    }
    std::string folded(k);
    for (char& c : folded) c = ascii_lower(c);
    if (!folded.empty()) {
      const auto first = static_cast<unsigned char>(folded[0]);
      first_letters_[first >> 6] |= std::uint64_t{1} << (first & 63);
      const std::size_t h = shape_of(folded.size(), first);
      shapes_[h >> 6] |= std::uint64_t{1} << (h & 63);
    }
    ascii_folded_.push_back(std::move(folded));
  }
  std::ranges::stable_sort(ascii_folded_, {}, &std::string::size);
  std::size_t i = 0;
  for (std::size_t n = 0; n <= short_length; ++n) {
    while (i < ascii_folded_.size() && ascii_folded_[i].size() < n) ++i;
    first_of_length_[n] = static_cast<std::uint16_t>(std::min<std::size_t>(i, UINT16_MAX));
  }
}

bool sensitive_key_set::contains_screened(std::string_view key) const {
  // Lower-casing keeps an ASCII key's length too: where every entry is ASCII, most keys the first
  // byte let through are ruled out by (length, first byte) (~110 instructions a key before, ~25 now).
  const auto first = key.empty() ? 0x80 : static_cast<unsigned char>(ascii_lower(key[0]));
  const bool ascii = is_ascii(key);
  if (!ascii) return is_sensitive_key(key, keys_);
  if (!has_non_ascii_ && first < 0x80) {
    const std::size_t h = shape_of(key.size(), first);
    if (!(shapes_[h >> 6] >> (h & 63) & 1)) return false;
  }
  // An ASCII key lower-cases to itself folded, so the ASCII entries need only folded equality,
  // and only those of the key's length.
  if (key.size() < short_length && ascii_folded_.size() < UINT16_MAX) {
    for (std::size_t i = first_of_length_[key.size()]; i < first_of_length_[key.size() + 1]; ++i)
      if (equals_folded(ascii_folded_[i], key)) return true;
  } else {
    for (const std::string& e : ascii_folded_)
      if (equals_folded(e, key)) return true;
  }
  // A non-ASCII entry can still lower-case to ASCII text (KELVIN SIGN becomes "k").
  return has_non_ascii_ && is_sensitive_key(key, keys_);
}

const sensitive_key_set& default_sensitive_key_set() {
  static const sensitive_key_set set(
      std::vector<std::string>(default_sensitive_keys().begin(), default_sensitive_keys().end()));
  return set;
}

}  // namespace qf
