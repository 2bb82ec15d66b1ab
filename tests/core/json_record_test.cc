/*
 * Checks how render_json_record turns RecordParts into one JSON object: the user fields plus
 * logger, level, service, message, timestamp and an optional stack. It also checks how a
 * RedactionPolicy masks values in that object. The helpers build a FieldMap in the given order,
 * default parts at level info, and a render wrapper that fails the test on error. The cases fix
 * the layout: user fields first in their own order, then the fixed keys, with most fields named
 * after a fixed key overwritten where they stand. Further tests cover key lists, pattern redaction
 * and appending to a caller's buffer.
 */
#include "core/render/json_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qf::FieldMap;
using qf::RecordParts;
using qf::RedactionPolicy;
using qf::Value;

constexpr std::string_view ts = "2024-05-01T12:00:00.000001Z";
// The fixed keys that follow the user fields at level info: the level upper-cased, severity 6, and
// the timestamp copied from ts.
constexpr std::string_view tail_info =
    R"("logger":"app","level":"INFO","severity":6,"timestamp":"2024-05-01T12:00:00.000001Z")";

// Pushes entries in the order given, which the renderer keeps for the user fields.
FieldMap fields(std::vector<std::pair<std::string, Value>> entries) {
  FieldMap m;
  for (auto& [k, v] : entries) m.push(k, std::move(v));
  return m;
}

// With no stack, the object gets no stack key unless a user field supplies one.
RecordParts parts(FieldMap f, std::string_view level = "info", std::optional<std::string_view> stack = {}) {
  return RecordParts{.fields = std::move(f),
                     .logger = "app",
                     .level = level,
                     .service = "api",
                     .message = "hi",
                     .timestamp = ts,
                     .stack = stack};
}

// Reports the error message and returns an empty string on failure, so a case fails by comparison
// instead of crashing.
std::string render(RecordParts p, const RedactionPolicy& policy = {}) {
  auto r = qf::render_json_record(std::move(p), policy);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : std::string();
}

TEST(JsonRecord, ExampleLine) {
  // password is in the default sensitive keys and is masked; user is not.
  RecordParts p{.fields = fields({{"user", Value::string("ann")}, {"password", Value::string("hunter2")}}),
                .logger = "app.db",
                .level = "info",
                .service = "api",
                .message = "connected",
                .timestamp = ts};
  EXPECT_EQ(render(std::move(p)),
            R"({"user":"ann","password":"[REDACTED]","logger":"app.db","level":"INFO","severity":6,)"
            R"("timestamp":"2024-05-01T12:00:00.000001Z","service":"api","message":"connected"})");
}

TEST(JsonRecord, Layout) {
  const std::string tail = std::string(tail_info);
  // Level warning renders as WARN with severity 4, and other names are upper-cased with severity
  // 6. Fixed names match user keys case-sensitively, so Message stays a user field. A user service
  // keeps its value and place, and the marker key is dropped only at top level.
  struct {
    const char* name;
    RecordParts in;
    std::string want;
  } cases[] = {
      {"empty fields: fixed keys only", parts({}), "{" + tail + R"(,"service":"api","message":"hi"})"},
      {"stack goes before message", parts({}, "info", "tb"),
       "{" + tail + R"(,"service":"api","stack":"tb","message":"hi"})"},
      {"fixed key replaced in place",
       parts(fields({{"level", Value::string("x")}, {"user", Value::string("ann")}}), "warning"),
       R"({"level":"WARN","user":"ann","logger":"app","severity":4,"timestamp":"2024-05-01T12:00:00.000001Z",)"
       R"("service":"api","message":"hi"})"},
      {"message field replaced, other case kept",
       parts(fields({{"message", Value::integer(1)}, {"Message", Value::integer(2)}})),
       R"({"message":"hi","Message":2,)" + tail + R"(,"service":"api"})"},
      {"severity and timestamp fields replaced",
       parts(fields({{"timestamp", Value::null()}, {"severity", Value::string("loud")}})),
       R"({"timestamp":"2024-05-01T12:00:00.000001Z","severity":6,"logger":"app","level":"INFO",)"
       R"("service":"api","message":"hi"})"},
      {"service field kept with its position and value",
       parts(fields({{"service", Value::string("mine")}, {"a", Value::integer(1)}})),
       R"({"service":"mine","a":1,)" + tail + R"(,"message":"hi"})"},
      {"top-level marker key dropped, nested kept",
       parts(fields({{"_quillframe_redacted", Value::boolean(true)},
                     {"n", Value::map(fields({{"_quillframe_redacted", Value::integer(1)}}))}})),
       R"({"n":{"_quillframe_redacted":1},)" + tail + R"(,"service":"api","message":"hi"})"},
      {"stack field kept without a stack", parts(fields({{"stack", Value::string("mine")}})),
       R"({"stack":"mine",)" + tail + R"(,"service":"api","message":"hi"})"},
      {"stack field replaced by the stack", parts(fields({{"stack", Value::string("mine")}}), "info", "tb"),
       R"({"stack":"tb",)" + tail + R"(,"service":"api","message":"hi"})"},
      {"custom level upper-cased, severity 6", parts({}, "notice"),
       R"({"logger":"app","level":"NOTICE","severity":6,"timestamp":"2024-05-01T12:00:00.000001Z",)"
       R"("service":"api","message":"hi"})"},
  };
  for (auto& c : cases) EXPECT_EQ(render(std::move(c.in)), c.want) << c.name;
}

TEST(JsonRecord, TimestampWrittenVerbatim) {
  RecordParts p = parts({});
  // The timestamp is escaped as a JSON string but otherwise written as given.
  p.timestamp = "yesterday \"noon\"";
  EXPECT_EQ(
      render(std::move(p)),
      R"({"logger":"app","level":"INFO","severity":6,"timestamp":"yesterday \"noon\"","service":"api","message":"hi"})");
}

TEST(JsonRecord, SensitiveKeyListGovernsFieldsAndFixedTexts) {
  const std::vector<std::string> logger_only = {"logger"};
  const std::vector<std::string> none;
  // SERVICE masks the service text, so key lists match without regard to case, and listed fixed
  // texts are masked like fields.
  const std::vector<std::string> fixed = {"SERVICE", "message", "stack"};
  struct {
    const char* name;
    std::optional<std::span<const std::string>> keys;
    std::string want;
  } cases[] = {
      {"custom list replaces the defaults", logger_only,
       R"({"password":"p","logger":"[REDACTED]","level":"INFO","severity":6,"timestamp":"2024-05-01T12:00:00.000001Z",)"
       R"("service":"api","stack":"tb","message":"hi"})"},
      {"empty list redacts nothing", none,
       R"({"password":"p",)" + std::string(tail_info) + R"(,"service":"api","stack":"tb","message":"hi"})"},
      {"fixed texts under their own names", fixed,
       R"({"password":"p",)" + std::string(tail_info) +
           R"(,"service":"[REDACTED]","stack":"[REDACTED]","message":"[REDACTED]"})"},
  };
  for (auto& c : cases) {
    // Given keys replace the defaults, so password stays in clear in every case; nullptr means no
    // patterns.
    const RedactionPolicy policy(c.keys, nullptr);
    EXPECT_EQ(render(parts(fields({{"password", Value::string("p")}}), "info", "tb"), policy), c.want) << c.name;
  }
}

TEST(JsonRecord, PatternsSkipLevelSeverityAndTimestamp) {
  const std::vector<std::string> texts = {"[0-9]{2}", "INFO"};
  // Both patterns are compiled with # as the replacement; a failure fails the test.
  auto patterns = qf::compile_patterns_linear_only(texts, "#");
  ASSERT_TRUE(patterns.has_value());
  // nullopt keeps the default key list alongside the patterns.
  const RedactionPolicy policy(std::nullopt, &*patterns);
  RecordParts p = parts(fields({{"t", Value::string("2024")}, {"n", Value::integer(12)}}), "info", "line 42");
  p.logger = "app42";
  p.message = "took 15 ms";
  EXPECT_EQ(
      render(std::move(p), policy),
      R"({"t":"##","n":"#","logger":"app#","level":"INFO","severity":6,"timestamp":"2024-05-01T12:00:00.000001Z",)"
      R"("service":"api","stack":"line #","message":"took # ms"})");
}

TEST(JsonRecord, AppendsToCallerBufferAndLeavesItOnEncodingError) {
  std::string out = "prefix|";
  // The record is appended after what the buffer already holds, with no trailing newline.
  ASSERT_TRUE(qf::render_json_record(parts({}), RedactionPolicy{}, out));
  EXPECT_TRUE(out.starts_with("prefix|{\"logger\""));
  EXPECT_TRUE(out.ends_with("\"message\":\"hi\"}"));  // no newline

  out = "prefix|";
  // The space makes 12 34 an invalid big integer, so rendering fails with invalid_value and the
  // buffer is left holding just its prefix.
  auto r = qf::render_json_record(parts(fields({{"n", Value::big_integer("12 34")}})), RedactionPolicy{}, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, qf::errc::invalid_value);
  EXPECT_FALSE(r.error().message.empty());
  EXPECT_EQ(out, "prefix|");
}

}  // namespace
