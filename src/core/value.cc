/*
 * Implements FieldMap's lookup and duplicate collapsing, and the recursive statistics walk over a
 * value tree. Lookups scan linearly for the first byte-equal key, and put_field goes through find,
 * so a map built only that way never holds a key twice.
 */
#include "core/value.h"

#include <cstdint>
#include <unordered_map>

namespace qf {

// ---- FieldMap -------------------------------------------------------------------------------

std::optional<std::size_t> FieldMap::find(std::string_view key) const noexcept {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].key == key) return i;
  }
  return std::nullopt;
}

void FieldMap::put_field(std::string key, Value value) {
  if (auto pos = find(key)) {
    entries_[*pos].value = std::move(value);
  } else {
    entries_.push_back(field{std::move(key), std::move(value)});
  }
}

Value* FieldMap::get(std::string_view key) noexcept {
  auto pos = find(key);
  return pos ? &entries_[*pos].value : nullptr;
}

const Value* FieldMap::get(std::string_view key) const noexcept {
  auto pos = find(key);
  return pos ? &entries_[*pos].value : nullptr;
}

void FieldMap::collapse_duplicates() {
  const std::size_t n = entries_.size();
  if (n <= 16) {
    // Small maps: a quadratic scan beats building an index.
    for (std::size_t i = 1; i < entries_.size();) {
      std::size_t j = 0;
      while (j < i && entries_[j].key != entries_[i].key) ++j;
      if (j < i) {
        // The first occurrence keeps its position and key text and takes the later value. Erasing
        // shifts the rest down, so i is not advanced: keys a, b, a end as a, b, with a holding the
        // third value.
        entries_[j].value = std::move(entries_[i].value);
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    return;
  }

  // slot_of[i]: the number, in order of first appearance, of entry i's distinct key.
  std::vector<std::size_t> slot_of(n);
  std::size_t distinct = 0;
  {
    // The views point into the keys of entries_, which stay unmoved until this index is destroyed
    // at the end of the block.
    std::unordered_map<std::string_view, std::size_t> index;
    index.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto [it, inserted] = index.try_emplace(entries_[i].key, distinct);
      if (inserted) ++distinct;
      slot_of[i] = it->second;
    }
  }
  if (distinct == n) return;

  std::vector<field> slots(distinct);
  std::vector<bool> filled(distinct, false);
  // Slots follow order of first appearance: keys x, y, x, z give slot_of 0, 1, 0, 2 and three
  // slots, and x's slot ends with the third entry's value.
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t s = slot_of[i];
    if (!filled[s]) {
      slots[s] = std::move(entries_[i]);
      filled[s] = true;
    } else {
      slots[s].value = std::move(entries_[i].value);
    }
  }
  entries_ = std::move(slots);
}

// ---- statistics -----------------------------------------------------------------------------

namespace {

void count_values(const Value& v, std::uint64_t depth, value_counts& c) {
  ++c.nodes;
  if (depth > c.max_depth) c.max_depth = depth;
  // Recursion goes one level deeper per list element or map value; scalars only add to the count.
  if (const auto* list = std::get_if<value_list>(&v.data)) {
    for (const Value& e : *list) count_values(e, depth + 1, c);
  } else if (const auto* map = std::get_if<FieldMap>(&v.data)) {
    for (const field& f : *map) count_values(f.value, depth + 1, c);
  }
}

}  // namespace

value_counts value_stats(const Value& value, std::uint64_t start_depth) {
  value_counts c;
  c.max_depth = start_depth;
  count_values(value, start_depth, c);
  return c;
}

}  // namespace qf
