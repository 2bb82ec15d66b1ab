// The record keys the renderers own, shared by the redaction policy (which may know in advance
// which of them are sensitive) and the record layouts.
#pragma once

#include <optional>
#include <string_view>

namespace qf {

// The record keys the renderer writes after the fields, in that order.
inline constexpr std::string_view fixed_record_keys[] = {"logger",  "level", "severity", "timestamp",
                                                         "service", "stack", "message"};
enum class fixed_key : unsigned char { logger, level, severity, timestamp, service, stack, message };

// Which fixed key `key` is, if any: by length first, since most field names are none of them.
constexpr std::optional<fixed_key> fixed_key_of(std::string_view key) noexcept {
  switch (key.size()) {
    case 5:
      if (key == "level") return fixed_key::level;
      if (key == "stack") return fixed_key::stack;
      return std::nullopt;
    case 6: return key == "logger" ? std::optional(fixed_key::logger) : std::nullopt;
    case 7:
      if (key == "message") return fixed_key::message;
      if (key == "service") return fixed_key::service;
      return std::nullopt;
    case 8: return key == "severity" ? std::optional(fixed_key::severity) : std::nullopt;
    case 9: return key == "timestamp" ? std::optional(fixed_key::timestamp) : std::nullopt;
    default: return std::nullopt;
  }
}

}  // namespace qf
