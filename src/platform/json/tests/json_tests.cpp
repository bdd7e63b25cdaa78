/*
 * Checks the JSON writer and reader through their public functions: the exact bytes of the pretty
 * layout, the tree that `parse` builds, the typed reads and the record reader. Error texts are
 * compared in full, so a change of wording fails here. The typed cases start from parsed text and
 * therefore also depend on the number kinds that `parse` assigns.
 */
#include "platform/json/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace platform::json;

TEST(JsonWrite, PrettyLayoutWithoutTrailingNewline) {
  nlohmann::ordered_json j;
  // "b" is set before "a" to show that members keep insertion order and are not sorted.
  j["b"] = 1;
  j["a"] = nullptr;
  j["list"] = nlohmann::ordered_json::array();
  j["names"] = {"x", "y"};
  // A braced list becomes an object when each element is a pair that starts with a string, as
  // here; {"x", "y"} above is not such a list and becomes an array.
  j["nested"] = {{"k", "v\n\"q\"\x01"}};
  // The first two bytes are valid UTF-8 and stay as they are; the lone 0xFF must come out as EF BF
  // BD, the bytes of U+FFFD.
  j["utf"] = "\xC3\xA6 and \xFF";
  EXPECT_EQ(write_pretty(j),
            "{\n"
            "  \"b\": 1,\n"
            "  \"a\": null,\n"
            "  \"list\": [],\n"
            "  \"names\": [\n"
            "    \"x\",\n"
            "    \"y\"\n"
            "  ],\n"
            "  \"nested\": {\n"
            "    \"k\": \"v\\n\\\"q\\\"\\u0001\"\n"
            "  },\n"
            "  \"utf\": \"\xC3\xA6 and \xEF\xBF\xBD\"\n"
            "}");
}

TEST(JsonRead, ParseKeepsDuplicatesAndNumberKinds) {
  // White space on both sides must be accepted. 18446744073709551616 is 2^64, one past the largest
  // 64-bit value, so it becomes a Float.
  auto v =
      parse(" {\"a\": 1, \"a\": -2, \"f\": 1.5, \"e\": 1e2, \"big\": 18446744073709551616, \"s\": \"\\u00e6\"}\r\n");
  ASSERT_TRUE(v) << v.error();
  ASSERT_EQ(v->members.size(), 6u);
  EXPECT_EQ(v->members[0].value.kind, Kind::Unsigned);
  EXPECT_EQ(v->members[1].value.kind, Kind::Integer);
  EXPECT_EQ(v->members[2].value.kind, Kind::Float);
  EXPECT_EQ(v->members[3].value.kind, Kind::Float);
  EXPECT_EQ(v->members[4].value.kind, Kind::Float);
  EXPECT_EQ(v->members[5].value.text, "\xC3\xA6");

  // In order: no value, an unclosed object, text after the value, a trailing comma, and a string
  // that is not valid UTF-8.
  for (const char* bad : {"", "{", "{} x", "{\"a\":1,}", "\"\xFF\""}) {
    EXPECT_FALSE(parse(bad)) << bad;
  }
  EXPECT_EQ(parse("[]")->kind, Kind::Array);
}

TEST(JsonRead, TypedReadsAndTheirErrors) {
  struct Case {
    const char* json;
    std::string expected_error;  // empty: accepted
  };
  const Case u64_cases[] = {
      {"0", ""},
      {"18446744073709551615", ""},
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"1.5", "invalid type: floating point `1.5`, expected u64"},
      {"1e2", "invalid type: floating point `100.0`, expected u64"},
      {"\"7\"", "invalid type: string \"7\", expected u64"},
      {"null", "invalid type: null, expected u64"},
      {"true", "invalid type: boolean `true`, expected u64"},
      {"[]", "invalid type: sequence, expected u64"},
      {"{}", "invalid type: map, expected u64"},
  };
  for (const auto& c : u64_cases) {
    // The result of `parse` is dereferenced unchecked, so each case must be valid JSON.
    auto r = read_u64(*parse(c.json));
    EXPECT_EQ(r ? std::string() : r.error(), c.expected_error) << c.json;
  }
  EXPECT_EQ(read_u32(*parse("4294967296")).error(), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(read_u16(*parse("65535")).value(), 65535);
  EXPECT_EQ(read_string(*parse("3")).error(), "invalid type: integer `3`, expected a string");
  EXPECT_EQ(read_string_list(*parse("[\"a\", 1]")).error(), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_string_list(*parse("[]")).value(), std::vector<std::string>{});

  const std::string_view names[] = {"running", "completed", "failed"};
  EXPECT_EQ(read_variant(*parse("\"failed\""), names, "StageStatus").value(), 2u);
  EXPECT_EQ(read_variant(*parse("\"Running\""), names, "StageStatus").error(),
            "unknown variant `Running`, expected one of `running`, `completed`, `failed`");
  EXPECT_EQ(read_variant(*parse("1"), names, "StageStatus").error(),
            "invalid type: integer `1`, expected enum StageStatus");
}

TEST(JsonRead, RecordsReportDuplicateMissingAndTypeErrors) {
  struct Rec {
    std::string name;
    std::optional<std::uint64_t> count;
  };
  auto read = [](const char* json, Rec& rec) -> std::optional<std::string> {
    // The readers hold references into `rec`, so the table is built anew for each call.
    const Field fields[] = {
        {"name", true, store(rec.name, read_string)},
        {"count", false, store_optional(rec.count, read_u64)},
    };
    auto v = parse(json);
    if (!v) return v.error();
    return read_record(*v, "Rec", fields);
  };
  // Shared by all the calls below, so a field keeps its value until a later read overwrites or
  // resets it.
  Rec r;
  EXPECT_EQ(read("{\"extra\": [1, {}], \"count\": null, \"name\": \"x\"}", r), std::nullopt);
  EXPECT_EQ(r.name, "x");
  EXPECT_FALSE(r.count);
  EXPECT_EQ(read("{\"name\": \"y\", \"count\": 3}", r), std::nullopt);
  EXPECT_EQ(r.count, 3u);

  EXPECT_EQ(read("{\"name\": \"a\", \"name\": \"b\"}", r), "duplicate field `name`");
  EXPECT_EQ(read("{\"extra\": 1, \"extra\": 2, \"name\": \"a\"}", r), std::nullopt);  // unknown keys are skipped
  EXPECT_EQ(read("{\"count\": 1}", r), "missing field `name`");
  // The required name is missing too, but the bad count is met first.
  EXPECT_EQ(read("{\"count\": -1}", r), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read("{\"name\": null}", r), "invalid type: null, expected a string");
  EXPECT_EQ(read("[]", r), "invalid type: sequence, expected struct Rec");
  EXPECT_EQ(read("\"\"", r), "invalid type: string \"\", expected struct Rec");
}
