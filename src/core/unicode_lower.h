// Full Unicode lower-casing of UTF-8 text, the way Python's str.lower() does it: the simple
// lower-case mapping, U+0130 to "i" + U+0307, and a capital sigma written as the final form at the
// end of a word. No locale is consulted. Pure functions on any thread; cannot fail.
#pragma once

#include <string>
#include <string_view>

namespace qf {

// Bytes that are not well-formed UTF-8 are copied unchanged.
void append_unicode_lower(std::string_view text, std::string& out);
std::string unicode_lower(std::string_view text);

}  // namespace qf
