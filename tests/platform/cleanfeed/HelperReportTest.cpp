/*
 * Checks how the host turns a helper's line into a display id or an error message. The number
 * parser, the interpretation built on such numbers and the UTF-8 decoding of the message are
 * tested separately, each from a table of literal inputs.
 */
#include <gtest/gtest.h>

#include "platform/HelperReport.h"

using namespace vorne;

// One sign and then digits only, with the value in 0 to 4294967295. That is why "-0" passes and
// "-1" does not; spaces, a carriage return or a bare sign refuse the whole text.
TEST(HelperReport, ParsesUnsigned32AsTheHostReadsIt) {
  struct Case {
    const char* text;
    std::optional<uint32_t> expected;
  };
  const Case cases[] = {
      {"7", 7u},
      {"3140", 3140u},
      {"+12", 12u},
      {"-0", 0u},
      {"0", 0u},
      {"007", 7u},
      {"4294967295", UINT32_MAX},
      {"4294967296", {}},
      {"-1", {}},
      {"", {}},
      {"+", {}},
      {"-", {}},
      {" 7", {}},
      {"7 ", {}},
      {"7\r", {}},
      {"0x10", {}},
      {"1e3", {}},
      {"99999999999999999999", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parseUnsigned32(c.text), c.expected) << '"' << c.text << '"';
}

TEST(HelperReport, NonZeroNumberIsTheIdAnythingElseTheError) {
  EXPECT_EQ(std::get<uint32_t>(interpretHelperReport("233")), 233u);
  EXPECT_EQ(std::get<uint32_t>(interpretHelperReport("+7")), 7u);

  // Zero parses as a number but is no id, so the line itself becomes the message; an empty line
  // gets the fallback text.
  struct Case {
    std::string line;
    std::string message;
  };
  const Case cases[] = {
      {"0", "0"},
      {"-0", "-0"},
      {"", "测试副屏未能启动"},
      {"系统不支持创建测试副屏", "系统不支持创建测试副屏"},
      {"4294967296", "4294967296"},
      {"\xFF"
       "abc",
       "\xEF\xBF\xBD"
       "abc"},
  };
  for (const Case& c : cases) {
    const auto report = interpretHelperReport(c.line);
    ASSERT_TRUE(std::holds_alternative<DisplayError>(report)) << c.line;
    EXPECT_EQ(std::get<DisplayError>(report).errorDescription, c.message) << c.line;
  }
}

TEST(HelperReport, DecodesUtf8ReplacingEachIllFormedSubpart) {
  // U+FFFD in UTF-8. E6 B5 is a valid beginning and yields one mark, but A0 cannot follow ED, so
  // ED A0 80 yields three.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"测试副屏", "测试副屏"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // four-byte sequence kept
      {"a\x80"
       "b",
       "a" + r + "b"},                      // stray continuation byte
      {"\xC0\xAF", r + r},                  // overlong lead, then a continuation
      {"\xE6\xB5", r},                      // cut at the end (the 512-byte limit)
      {"\xE6\xB5x", r + "x"},               // truncated in the middle
      {"\xED\xA0\x80", r + r + r},          // a surrogate is not a character
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF5", r},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeUtf8Lossy(c.bytes), c.text);
}
