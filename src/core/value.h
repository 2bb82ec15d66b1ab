// The owned value tree every record field becomes, and the ordered field map. How a value is
// written as text lives with the renderers (render/encoder.h).
//
// A `Value` owns its whole subtree and refers to nothing outside it, so it can be redacted, encoded
// and moved to another thread freely. Values have no interior synchronization: build one on one
// thread, then hand it over; never mutate one from two threads at once. Trees made by the Python
// conversion are at most a few dozen levels deep (its depth limit), which bounds the recursion of
// the walks below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qf {

struct Value;
struct field;

// An ordered map from UTF-8 key text to `Value`, in insertion order (the order the encoder writes).
// Keys are compared byte for byte. It may hold a key twice only while being built; finish it with
// `collapse_duplicates`, or build it only through `put_field`.
class FieldMap {
 public:
  FieldMap() noexcept;
  FieldMap(const FieldMap&);
  FieldMap(FieldMap&&) noexcept;
  FieldMap& operator=(const FieldMap&);
  FieldMap& operator=(FieldMap&&) noexcept;
  ~FieldMap();

  // Appends without looking for the key: only where the keys are known to be distinct.
  void push(std::string key, Value value);
  // Position of the byte-equal key (linear scan: records have few fields).
  std::optional<std::size_t> find(std::string_view key) const noexcept;
  // Replaces the value of a byte-equal key in place (the entry keeps its position and key text),
  // otherwise appends the entry.
  void put_field(std::string key, Value value);
  // Makes keys distinct: each key keeps its first position and takes its last value.
  void collapse_duplicates();

  // The value under `key`, or null.
  Value* get(std::string_view key) noexcept;
  const Value* get(std::string_view key) const noexcept;

  std::size_t size() const noexcept;
  bool empty() const noexcept;
  void reserve(std::size_t n);
  void clear() noexcept;

  field& operator[](std::size_t i) noexcept;
  const field& operator[](std::size_t i) const noexcept;
  std::vector<field>::iterator begin() noexcept;
  std::vector<field>::iterator end() noexcept;
  std::vector<field>::const_iterator begin() const noexcept;
  std::vector<field>::const_iterator end() const noexcept;

  // Direct access for passes that rewrite keys or drop entries (redaction).
  std::vector<field>& entries() noexcept { return entries_; }
  const std::vector<field>& entries() const noexcept { return entries_; }

  friend bool operator==(const FieldMap& a, const FieldMap& b);

 private:
  std::vector<field> entries_;
};

using value_list = std::vector<Value>;

// Exact decimal digits of an integer outside the signed 64-bit range ("-" first when negative).
// Encoded unquoted, as a JSON number.
struct big_int {
  std::string text;
  friend bool operator==(const big_int&, const big_int&) = default;
};

struct Value {
  // The eight variants, in the order of `storage`.
  enum class kind : std::uint8_t {
    Null,    // None, or a non-finite float
    Bool,    // True / False
    Int,     // an integer that fits in 64 bits
    Float,   // a double (finite when made by the conversion)
    Str,     // UTF-8 text; U+0000 may occur
    List,    // a sequence, in order
    Map,     // a dictionary or record-like object, in order
    BigInt,  // an integer outside 64 bits, as its decimal text
  };
  using storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, value_list, FieldMap, big_int>;

  storage data;

  Value() noexcept = default;
  static Value null() noexcept { return Value(); }
  static Value boolean(bool b) noexcept { return Value(storage(std::in_place_index<1>, b)); }
  static Value integer(std::int64_t i) noexcept { return Value(storage(std::in_place_index<2>, i)); }
  static Value floating(double d) noexcept { return Value(storage(std::in_place_index<3>, d)); }
  static Value string(std::string s) noexcept { return Value(storage(std::in_place_index<4>, std::move(s))); }
  static Value string(std::string_view s) { return Value(storage(std::in_place_index<4>, std::string(s))); }
  static Value string(const char* s) { return string(std::string_view(s)); }
  static Value list(value_list l) noexcept { return Value(storage(std::in_place_index<5>, std::move(l))); }
  static Value map(FieldMap m) noexcept { return Value(storage(std::in_place_index<6>, std::move(m))); }
  static Value big_integer(std::string digits) noexcept {
    return Value(storage(std::in_place_index<7>, big_int{std::move(digits)}));
  }

  kind type() const noexcept { return static_cast<kind>(data.index()); }
  bool is(kind k) const noexcept { return type() == k; }

  // Checked accessors: the caller tests type() first (a wrong kind throws std::bad_variant_access).
  bool as_bool() const { return std::get<1>(data); }
  std::int64_t as_int() const { return std::get<2>(data); }
  double as_float() const { return std::get<3>(data); }
  std::string& as_str() { return std::get<4>(data); }
  const std::string& as_str() const { return std::get<4>(data); }
  value_list& as_list() { return std::get<5>(data); }
  const value_list& as_list() const { return std::get<5>(data); }
  FieldMap& as_map() { return std::get<6>(data); }
  const FieldMap& as_map() const { return std::get<6>(data); }
  big_int& as_big_int() { return std::get<7>(data); }
  const big_int& as_big_int() const { return std::get<7>(data); }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  explicit Value(storage s) noexcept : data(std::move(s)) {}
};

struct field {
  std::string key;
  Value value;
  friend bool operator==(const field&, const field&) = default;
};

inline FieldMap::FieldMap() noexcept = default;
inline FieldMap::FieldMap(const FieldMap&) = default;
inline FieldMap::FieldMap(FieldMap&&) noexcept = default;
inline FieldMap& FieldMap::operator=(const FieldMap&) = default;
inline FieldMap& FieldMap::operator=(FieldMap&&) noexcept = default;
inline FieldMap::~FieldMap() = default;
inline std::size_t FieldMap::size() const noexcept { return entries_.size(); }
inline bool FieldMap::empty() const noexcept { return entries_.empty(); }
inline void FieldMap::reserve(std::size_t n) { entries_.reserve(n); }
inline void FieldMap::clear() noexcept { entries_.clear(); }
inline field& FieldMap::operator[](std::size_t i) noexcept { return entries_[i]; }
inline const field& FieldMap::operator[](std::size_t i) const noexcept { return entries_[i]; }
inline std::vector<field>::iterator FieldMap::begin() noexcept { return entries_.begin(); }
inline std::vector<field>::iterator FieldMap::end() noexcept { return entries_.end(); }
inline std::vector<field>::const_iterator FieldMap::begin() const noexcept { return entries_.begin(); }
inline std::vector<field>::const_iterator FieldMap::end() const noexcept { return entries_.end(); }
inline void FieldMap::push(std::string key, Value value) {
  entries_.push_back(field{std::move(key), std::move(value)});
}
inline bool operator==(const FieldMap& a, const FieldMap& b) { return a.entries_ == b.entries_; }

// ---- statistics -----------------------------------------------------------------------------

struct value_counts {
  std::uint64_t nodes = 0;      // every Value in the tree, the root included (map keys are not)
  std::uint64_t max_depth = 0;  // deepest depth reached; the root is at start_depth
};

value_counts value_stats(const Value& value, std::uint64_t start_depth);

}  // namespace qf
