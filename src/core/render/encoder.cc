/*
 * Encodes an owned value tree or field map as compact JSON through one value encoder with no
 * redaction policy, so values are written as given.
 */
#include "core/render/encoder.h"

namespace qf {

namespace {

template <class Node>
result<void> encode_json_node(const Node& node, std::string& out) {
  const std::size_t start = out.size();
  line_out o(out);
  value_encoder<json_format> enc(o, nullptr);
  encode_value(node, enc);
  if (!enc.failed()) return {};
  // A failed big-integer check cuts the partial text, leaving `out` exactly as it was on entry.
  o.truncate(start);
  return std::unexpected(enc.take_error());
}

}  // namespace

result<void> write_json(const Value& value, std::string& out) { return encode_json_node(value, out); }

result<void> write_json(const FieldMap& map, std::string& out) { return encode_json_node(map, out); }

result<std::string> encode_json(const Value& value) {
  std::string out;
  out.reserve(128);
  if (auto r = write_json(value, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace qf
