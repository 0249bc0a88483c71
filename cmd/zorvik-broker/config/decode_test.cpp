/*
 * Pins down what the decoder makes of a configuration text: the settings it reads, the exact
 * message when it refuses, and the warnings for members that look like misspelt settings. Most
 * cases are rows in tables, and each loop names the row it is on, so a failure can be traced to
 * its input. Texts too large to write out, nested thousands of levels deep, are built in tests of
 * their own. NearestSetting is also tested by itself, apart from any JSON, because its answer
 * decides which unknown members earn a warning.
 */
#include <gtest/gtest.h>

#include "config.hpp"
#include "text.hpp"

namespace {

// One decoding case. An empty `error` marks a text that must decode, and then `record` is
// compared; otherwise the text must be refused and `record`, written {} in those rows, is not
// looked at. The rows are filled by position, so the order of these fields matters.
struct Row {
  const char* name;
  // A std::string, since some rows are joined from runs of repeated bytes and some hold bytes that
  // are not UTF-8.
  std::string text;
  // Where a row spells the record out, its values go by position: Address, ReadTimeout,
  // WriteTimeout, Uri, ZoneName. Swapping the two timeouts in BrokerConfig would still compile but
  // change what the first row means.
  config::BrokerConfig record;  // expected when error is empty
  // Compared whole, line and column included, so a change of wording in the decoder has to be
  // repeated here.
  std::string error;            // expected message
};

// Every other field keeps its default. As Check compares whole records, a row expecting Zone("z")
// also fails if an ignored member leaks into another setting.
config::BrokerConfig Zone(std::string zone) {
  config::BrokerConfig r;
  r.ZoneName = std::move(zone);
  return r;
}

// Both arguments have the same type, so the compiler won't catch them swapped: the read timeout
// comes first, as in Timeouts(INT64_MIN, 0) for the smallest int64 beside a minus zero.
config::BrokerConfig Timeouts(std::int64_t read, std::int64_t write) {
  config::BrokerConfig r;
  r.ReadTimeout = read;
  r.WriteTimeout = write;
  return r;
}

// std::string's own constructor repeats a single character only, while an escaped byte such as
// \x80 is printed as four. In the row with fifty such bytes the value is cut at 40 and the cut
// moves back at most three, so 40 - 3 = 37 copies are expected before the dots.
std::string Repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Columns count bytes from 1 and point at the byte where the value was known. For a string that is
// its closing quote, for true or false the last letter, for an array or object the opening
// bracket, and for a number the byte after it. In {"ReadTimeout":5.0} the number fills columns 16
// to 18, so the error names 19; with "5" in quotes the closing quote is at 18. Input that ends too
// soon is placed one past its last byte.
const std::vector<Row>& Rows() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<Row> rows = {
      {"every field",
       R"({"Address":"127.0.0.1:8080","ReadTimeout":5,"WriteTimeout":10,"Uri":"/reload",)"
       R"("ZoneName":"example.org"})",
       {"127.0.0.1:8080", 5, 10, "/reload", "example.org"},
       ""},
      {"names in other cases",
       R"({"uri":"/u","zonename":"z","ADDRESS":":1"})",
       {":1", 0, 0, "/u", "z"},
       ""},
      {"last repeated name wins", R"({"ZoneName":"a","zonename":"b","ZoneName":"c"})", Zone("c"),
       ""},
      {"null leaves the field", R"({"ZoneName":"a","ZoneName":null})", Zone("a"), ""},
      {"escapes decoded", R"({"ZoneName":"a\"b\\c\u00e9\n"})", Zone("a\"b\\c\xc3\xa9\n"), ""},
      // An escape makes the parser hand over a key or a string in pieces.
      {"escaped setting name", R"({"Z\u006fneName":"z"})", Zone("z"), ""},
      {"escaped ignored value before a setting", R"({"Comment":"a\nb","ZoneName":"z"})", Zone("z"),
       ""},
      {"escaped name inside an ignored member", R"({"x":{"Z\u006fneName":"a"},"ZoneName":"z"})",
       Zone("z"), ""},
      {"unknown members ignored whatever their value",
       R"({"Comment":"x","Other":{"ZoneName":"inner","a":[1,{"Uri":"/x"}]},"List":[true,null],)"
       R"("ZoneName":"outer","Num":2.5})",
       Zone("outer"), ""},
      {"raw UTF-8 kept", "{\"ZoneName\":\"b\xc3\xbcro.example\xf0\x9f\x98\x80\"}",
       Zone("b\xc3\xbcro.example\xf0\x9f\x98\x80"), ""},
      {"Latin-1 in an ignored value", "{\"Comment\":\"Zone f\xfcr B\xfcro\",\"ZoneName\":\"z\"}",
       Zone("z"), ""},
      {"Latin-1 in an ignored name", "{\"B\xfcro\":1,\"ZoneName\":\"z\"}", Zone("z"), ""},
      {"bad sequences deep in an ignored member",
       "{\"x\":{\"\xff\":[\"\xc0\xaf\",\"\xed\xa0\x80\"]},\"ZoneName\":\"z\"}", Zone("z"), ""},
      {"cut-off sequence in an ignored value", "{\"c\":\"\xe2\x82\",\"ZoneName\":\"z\"}", Zone("z"),
       ""},
      {"NUL in an ignored value", R"({"Comment":"a\u0000","ZoneName":"z"})", Zone("z"), ""},
      {"empty object", "{}", {}, ""},
      {"top-level null", "null", {}, ""},
      {"top-level null then anything", "null garbage", {}, ""},
      {"anything after the object", "{\"ZoneName\":\"z\"} {\"ZoneName\":\"y\"} not json [",
       Zone("z"), ""},
      {"white space around", " \n\t{ \"ZoneName\" : \"z\" }\n", Zone("z"), ""},
      {"smallest int64 and minus zero", R"({"ReadTimeout":-9223372036854775808,"WriteTimeout":-0})",
       Timeouts(INT64_MIN, 0), ""},
      {"largest int64", R"({"ReadTimeout":9223372036854775807})", Timeouts(INT64_MAX, 0), ""},
      {"unknown member with a huge number", R"({"Big":1e999999,"ZoneName":"z"})", Zone("z"), ""},
      {"ignored number before a bad one",
       R"({"a":12,"ReadTimeout":2.5})",
       {},
       "line 1, column 26: ReadTimeout: expected a whole number that fits in 64 bits, got 2.5"},
      {"fraction",
       "{\n  \"ZoneName\": \"z\",\n  \"ReadTimeout\": 2.5\n}",
       {},
       "line 3, column 21: ReadTimeout: expected a whole number that fits in 64 bits, got 2.5"},
      {"whole fraction",
       R"({"ReadTimeout":5.0})",
       {},
       "line 1, column 19: ReadTimeout: expected a whole number that fits in 64 bits, got 5.0"},
      {"exponent",
       R"({"WriteTimeout":1e3})",
       {},
       "line 1, column 20: WriteTimeout: expected a whole number that fits in 64 bits, got 1e3"},
      {"quoted number",
       R"({"ReadTimeout":"5"})",
       {},
       "line 1, column 18: ReadTimeout: expected a whole number that fits in 64 bits, got the "
       "string \"5\""},
      {"boolean timeout",
       R"({"ReadTimeout":true})",
       {},
       "line 1, column 19: ReadTimeout: expected a whole number that fits in 64 bits, got true"},
      {"too large",
       R"({"ReadTimeout":9223372036854775808})",
       {},
       "line 1, column 35: ReadTimeout: expected a whole number that fits in 64 bits, got "
       "9223372036854775808"},
      {"false for text",
       R"({"Uri":false})",
       {},
       "line 1, column 12: Uri: expected a string, got false"},
      {"escaped string for a number",
       R"({"WriteTimeout":"1\n2"})",
       {},
       "line 1, column 22: WriteTimeout: expected a whole number that fits in 64 bits, got the "
       "string \"1\\n2\""},
      {"array for a number",
       R"({"ReadTimeout":[1]})",
       {},
       "line 1, column 16: ReadTimeout: expected a whole number that fits in 64 bits, got an "
       "array"},
      {"number for text",
       R"({"ZoneName":5})",
       {},
       "line 1, column 14: ZoneName: expected a string, got the number 5"},
      {"object for text",
       R"({"Uri":{}})",
       {},
       "line 1, column 8: Uri: expected a string, got an object"},
      {"array for text",
       R"({"Address":[]})",
       {},
       "line 1, column 12: Address: expected a string, got an array"},
      {"Latin-1 in ZoneName",
       "{\"ZoneName\":\"B\xfcro\"}",
       {},
       "line 1, column 18: ZoneName: expected a string of UTF-8 text, got the byte 0xfc in "
       "\"B\\xfcro\""},
      {"overlong form in Uri",
       "{\"Uri\":\"/\xc0\xaf\"}",
       {},
       "line 1, column 12: Uri: expected a string of UTF-8 text, got the byte 0xc0 in "
       "\"/\\xc0\\xaf\""},
      {"surrogate in Address",
       "{\"Address\":\"\xed\xa0\x80\"}",
       {},
       "line 1, column 16: Address: expected a string of UTF-8 text, got the byte 0xed in "
       "\"\\xed\\xa0\\x80\""},
      {"cut-off sequence ending ZoneName",
       "{\"ZoneName\":\"a\xe2\x82\"}",
       {},
       "line 1, column 17: ZoneName: expected a string of UTF-8 text, got the byte 0xe2 in "
       "\"a\\xe2\\x82\""},
      {"Latin-1 for a number",
       "{\"ReadTimeout\":\"\xff\"}",
       {},
       "line 1, column 18: ReadTimeout: expected a whole number that fits in 64 bits, got the "
       "string \"\\xff\""},
      {"NUL in ZoneName",
       R"({"ZoneName":"ab\u0000cd"})",
       {},
       "line 1, column 24: ZoneName: expected a string without NUL characters, got "
       "\"ab\\u0000cd\""},
      {"NUL in Uri",
       R"({"Uri":"/a\u0000"})",
       {},
       "line 1, column 17: Uri: expected a string without NUL characters, got \"/a\\u0000\""},
      {"NUL in Address",
       R"({"Address":"\u0000:80"})",
       {},
       "line 1, column 22: Address: expected a string without NUL characters, got "
       "\"\\u0000:80\""},
      {"control characters shown escaped",
       R"({"ReadTimeout":"\"\\\n\u001f\u007f"})",
       {},
       "line 1, column 35: ReadTimeout: expected a whole number that fits in 64 bits, got the "
       "string \"\\\"\\\\\\n\\u001f\\u007f\""},
      {"long value shortened",
       "{\"ReadTimeout\":\"" + std::string(39, 'a') + "\xc3\xa9" + "\"}",
       {},
       "line 1, column 58: ReadTimeout: expected a whole number that fits in 64 bits, got the "
       "string \"" +
           std::string(39, 'a') + "...\""},
      {"value of 40 bytes kept whole",
       "{\"ReadTimeout\":\"" + std::string(40, 'a') + "\"}",
       {},
       "line 1, column 57: ReadTimeout: expected a whole number that fits in 64 bits, got the "
       "string \"" +
           std::string(40, 'a') + "\""},
      {"character across the cut left out whole",
       "{\"ReadTimeout\":\"" + std::string(37, 'a') + "\xf0\x9f\x98\x80!\"}",
       {},
       "line 1, column 59: ReadTimeout: expected a whole number that fits in 64 bits, got the "
       "string \"" +
           std::string(37, 'a') + "...\""},
      {"bytes that begin no character cut at most three back",
       "{\"ReadTimeout\":\"" + std::string(50, '\x80') + "\"}",
       {},
       "line 1, column 67: ReadTimeout: expected a whole number that fits in 64 bits, got the "
       "string \"" +
           Repeated("\\x80", 37) + "...\""},
      {"top-level array", "[]", {}, "line 1, column 1: expected a JSON object, got an array"},
      {"top-level string", "\"x\"", {}, "line 1, column 3: expected a JSON object, got a string"},
      {"top-level number", "5", {}, "line 1, column 2: expected a JSON object, got a number"},
      {"top-level boolean", "true", {}, "line 1, column 4: expected a JSON object, got true"},
      {"empty input", "", {}, "line 1, column 1: unexpected end of JSON input"},
      {"only white space", " \n ", {}, "line 2, column 2: unexpected end of JSON input"},
      {"cut off inside the object",
       "{\"ZoneName\":\"z\",",
       {},
       "line 1, column 17: unexpected end of JSON input"},
      {"syntax error",
       "{\n\"ZoneName\" \"z\"}",
       {},
       "line 2, column 12: unexpected character '\"'"},
      {"bad hex digit in an escape",
       R"({"ZoneName":"\ud83h and more text"})",
       {},
       "line 1, column 19: expected hex digit"},
      {"bad hex digit first",
       R"({"c":"\ug000 and more text"})",
       {},
       "line 1, column 9: expected hex digit"},
      {"bad hex digit in a pair's second half",
       R"({"c":"\ud83d\ude0g and more text"})",
       {},
       "line 1, column 18: expected hex digit"},
      // The parser given the input whole reports these one and two bytes past the bad one.
      {"lone second half of a surrogate pair",
       R"({"c":"\ude00"})",
       {},
       "line 1, column 12: illegal trailing surrogate"},
      {"bad first hex digit in a pair's second half",
       R"({"c":"\ud83d\u}de00 and more text"})",
       {},
       "line 1, column 15: expected hex digit"},
      {"true misspelt", R"({"c":tru})", {}, "line 1, column 9: unexpected character '}'"},
      {"space inside a literal",
       R"({"c":tr ue})",
       {},
       "line 1, column 8: unexpected character ' '"},
      {"tilde", R"({"c":~})", {}, "line 1, column 6: unexpected character '~'"},
      {"control byte", "{\"c\":\x1f}", {}, "line 1, column 6: unexpected byte 0x1f"},
      {"delete byte", "{\"c\":\x7f}", {}, "line 1, column 6: unexpected byte 0x7f"},
      {"trailing comma", R"({"ZoneName":"z",})", {}, "line 1, column 17: unexpected character '}'"},
  };
  return rows;
}

// Returns void because ASSERT_ macros leave the function they stand in. A failed one ends only
// this row's check, and the loop in the Table test goes on to the next row.
void Check(const Row& row, const std::expected<config::LoadedConfig, errors::Error>& got) {
  if (row.error.empty()) {
    // Must come before the value is read, since reaching into an expected that holds an error is
    // undefined. The message after << is evaluated only on failure, when there is an error to ask.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // Only the settings are compared here; the warnings that come with them have their own test.
    EXPECT_EQ(got->Config, row.record);
  } else {
    // The same guard the other way round: error() may be called only when there is no value.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), row.error);
  }
}

}  // namespace

TEST(DecodeBrokerConfig, Table) {
  for (const Row& row : Rows()) {
    // Every row fails at the same lines inside Check, so without the name the report would not
    // tell which text was at fault.
    SCOPED_TRACE(row.name);
    Check(row, config::DecodeBrokerConfig(row.text));
  }
}

// Skipping an ignored value costs time in proportion to its size, however deep it nests: each
// member below holds 9,999 levels (the most the decoder takes), and a reader that spent time in
// proportion to the depth for every byte would take minutes over them, past the test's limit.
TEST(DecodeBrokerConfig, DeepIgnoredMembersAreSkipped) {
  constexpr int kLevels = 9999;  // below the top-level object
  // Each round adds about 80,000 bytes, 60,000 of objects and 20,000 of arrays, so the whole text
  // comes to some 5.1 MB.
  constexpr int kMembers = 64;
  std::string text = "{";
  for (int i = 0; i < kMembers; ++i) {
    // Declared inside the loop so that each round starts empty; carried over, the second round
    // would nest 19,998 levels and be refused.
    std::string objects, ends;
    // One opening and one closing per level, joined by the comma operator, keep the two strings
    // balanced.
    for (int level = 0; level < kLevels; ++level) objects += "{\"a\":", ends += "}";
    // The innermost {"a": still needs a value, hence the null; the arrays below need none, as the
    // innermost is simply [].
    text += "\"Deep\":" + objects + "null" + ends + ",";
    text += "\"Deeper\":" + std::string(kLevels, '[') + std::string(kLevels, ']') + ",";
  }
  // Placed last, so it is read as a setting only if the depth came back exactly to the top level
  // after all 128 nested members.
  text += "\"ZoneName\":\"z\"}";

  auto whole = config::DecodeBrokerConfig(text);
  ASSERT_TRUE(whole.has_value()) << whole.error().Message();
  EXPECT_EQ(whole->Config, Zone("z"));
}

TEST(DecodeBrokerConfig, TooDeepIsRefused) {
  constexpr int kLevels = 9999;
  // One level more than the test above allows. The brackets are never closed, so the refusal has
  // to come at the bracket itself and not at the end of the text.
  const std::string tooDeep = "{\"Deep\":" + std::string(kLevels + 1, '[');
  auto refused = config::DecodeBrokerConfig(tooDeep);
  ASSERT_FALSE(refused.has_value());
  // {"Deep": takes 8 bytes, so the 10,000th bracket stands in column 8 + 10,000 = 10008.
  EXPECT_EQ(refused.error().Message(), "line 1, column 10008: too deep");
}

// The parser given the input whole reports a misspelt literal at its first letter; the error
// names the byte that shows the fault, however deep it lies.
TEST(DecodeBrokerConfig, FaultDeepInAnIgnoredMemberIsPlaced) {
  // The deepest nesting still accepted, so the misspelt literal is reached before any complaint
  // about depth.
  constexpr int kLevels = 9999;
  std::string objects;
  for (int level = 0; level < kLevels; ++level) objects += "{\"a\":";
  auto refused = config::DecodeBrokerConfig("{\"Deep\":" + objects + "tru}");
  ASSERT_FALSE(refused.has_value());
  // 8 bytes of {"Deep": and 9,999 times the 5 bytes of {"a": make 50,003; t, r and u follow, and
  // the brace found where an e belongs is byte 50,007.
  EXPECT_EQ(refused.error().Message(), "line 1, column 50007: unexpected character '}'");
}

// Likeness is counted in edits, ignoring letter case. Two neighbouring letters swapped count as
// one edit, which is why Uir still finds Uri, though a name that short is allowed only one: dir,
// two edits away, finds nothing. Longer names are allowed two, so Adresse finds Address but Addr,
// three letters short, does not. A name that already is a setting gives an empty answer.
TEST(NearestSetting, Table) {
  // Hides the Row above within this test; the Warnings test does the same with its own.
  struct Row {
    const char* name;
    std::string member;
    std::string_view want;  // empty: like no setting
  };
  const Row rows[] = {
      {"letter left out", "Adress", "Address"},
      {"letters swapped", "ZoneNmae", "ZoneName"},
      {"letters swapped in the short name", "Uir", "Uri"},
      {"letter changed", "Url", "Uri"},
      {"letter left out of a long name", "ReadTimout", "ReadTimeout"},
      {"letter added", "WriteTimeoutt", "WriteTimeout"},
      {"letter case ignored", "URL", "Uri"},
      {"two edits", "Adresse", "Address"},
      {"as near two settings: the first wins", "ReteTimeout", "ReadTimeout"},
      {"underscore and case", "zone_name", "ZoneName"},
      {"unit added", "ReadTimeoutMs", "ReadTimeout"},
      {"plural", "Uris", "Uri"},
      {"short name one edit", "ri", "Uri"},
      {"short name two edits", "dir", ""},
      {"three edits", "Addr", ""},
      {"part of a name", "Zone", ""},
      {"comment", "Comment", ""},
      {"note", "_note", ""},
      {"empty", "", ""},
      {"a setting", "ZoneName", ""},
      {"a setting in other letter case", "zonename", ""},
      {"bytes that are not UTF-8", "Adr\xfcss", "Address"},
      {"long name", std::string(1000, 'a'), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(config::NearestSetting(row.member), row.want);
  }
}

std::string Warning(std::string_view member, std::string_view setting) {
  return "zorvik-broker: warning: ignoring unknown configuration member " + text::Quote(member) +
         "; did you mean " + text::Quote(setting) + "?";
}

TEST(DecodeBrokerConfig, Warnings) {
  struct Row {
    const char* name;
    std::string text;
    // Compared as a whole list, so order, number and repeats all count: Url given twice warns
    // once, while Url and URL warn separately.
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {"none", R"({"Address":":1","Uri":"/","ZoneName":"z","ReadTimeout":1,"WriteTimeout":2})", {}},
      {"names in other cases", R"({"uri":"/","ZONENAME":"z"})", {}},
      {"unlike any setting", R"({"Comment":"x","_note":[1],"Zone":{}})", {}},
      {"each near miss in document order",
       R"({"ZoneNmae":"z","Url":"/","Adress":"127.0.0.1:8080","ReadTimout":5})",
       {Warning("ZoneNmae", "ZoneName"), Warning("Url", "Uri"), Warning("Adress", "Address"),
        Warning("ReadTimout", "ReadTimeout")}},
      {"a repeated name once", R"({"Url":"/a","Uri":"/","Url":"/b"})", {Warning("Url", "Uri")}},
      {"names differing in case each",
       R"({"Url":1,"URL":2})",
       {Warning("Url", "Uri"), Warning("URL", "Uri")}},
      {"nested members are not settings", R"({"x":{"Url":"/","Adress":{"ZoneNmae":1}}})", {}},
      {"whatever the value",
       R"({"Url":null,"Adress":[{}],"ZoneNmae":true})",
       {Warning("Url", "Uri"), Warning("Adress", "Address"), Warning("ZoneNmae", "ZoneName")}},
      {"escaped name", R"({"Ur\u006c":1})", {Warning("Url", "Uri")}},
      {"name quoted on one line",
       "{\"Ur\\n\":1,\"Adr\xfcss\":2}",
       {Warning("Ur\n", "Uri"), Warning("Adr\xfcss", "Address")}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = config::DecodeBrokerConfig(row.text);
    // Warnings come only with a successful decode, so each text here must be valid. Unlike in
    // Check, a failure here ends the whole test, and the rows after it are not tried.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Warnings, row.want);
  }
}
