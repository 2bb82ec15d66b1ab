// Errors by value for the core.
//
// A fallible core operation returns `result<T>`: the value, or an `error` carrying a code and the
// message the caller shows. The binding layer maps each code to one Python exception class in one
// place; nothing else in the core chooses how a failure is reported.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace qf {

enum class errc {
  invalid_value,  // a setting or input the caller can fix (ValueError)
  invalid_type,   // an input of the wrong kind (TypeError)
  overflow,       // a number out of the accepted range (OverflowError)
  internal,       // a broken internal invariant (NativeFault)
  no_memory,      // an allocation failed (MemoryError)
  interrupted,    // a wait was ended by its poll's host, which reports the interruption itself
};

struct error {
  errc code;
  std::string message;
};

template <class T>
using result = std::expected<T, error>;

inline std::unexpected<error> fail(errc code, std::string message) {
  return std::unexpected<error>(error{code, std::move(message)});
}

}  // namespace qf
