/*
 * Checks how script output becomes heartbeats and picture sizes, first for single lines and then
 * for a stream of chunks. One table goes straight through parseScriptLine, which keeps nothing
 * between cases. The other feeds ScriptOutputReader, whose partial line and last size carry over
 * from read to read, so the order of chunks matters. The last test follows one reader across a
 * restart of the script, where the first of these is dropped and the second stays.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "resolve/ScriptOutputReader.h"

using namespace vorne;
using namespace vorne::ResolvePictureMetadata;

namespace {

// The casts to int keep decimals out of the text whatever number type Size holds, so it equals
// literals such as "1920x1080". A missing size gives "none", which no real size can produce.
std::string describe(const std::optional<Size>& size) {
  if (!size) return "none";
  return std::to_string(int(size->width)) + "x" + std::to_string(int(size->height));
}

TEST(ScriptLine, ParsesHeartbeatsAndFormatLines) {
  struct Case {
    std::string line;
    // Independent of size: a rejected format such as "VORNE_FORMAT 15 1080" is true without a
    // size, and the tab-separated one is false with a size.
    bool heartbeat;
    std::optional<Size> size;
  };
  const std::optional<Size> none;
  const std::optional<Size> hd = Size{1920, 1080};
  const std::vector<Case> cases = {
      {"VORNE_TICK", true, none},
      {"  VORNE_TICK \r", true, none},
      {"VORNE_TICKS", false, none},
      {"VORNE_TICK 1", false, none},
      {"vorne_tick", false, none},
      {"", false, none},
      {"VORNE_FORMAT 1920 1080", true, hd},
      {"VORNE_FORMAT 3840 2160\r", true, Size{3840, 2160}},
      {"\tVORNE_FORMAT   1920 \t 1080  ", true, hd},  // surrounding white space is trimmed first
      {"VORNE_FORMAT   1920 \t 1080  ", true, hd},
      {"VORNE_FORMAT 16 32768", true, Size{16, 32768}},
      {"VORNE_FORMAT +1920 1080", true, hd},
      // Rejected sizes still prove the script is alive.
      {"VORNE_FORMAT 15 1080", true, none},
      {"VORNE_FORMAT 1920 32769", true, none},
      {"VORNE_FORMAT -1920 1080", true, none},
      {"VORNE_FORMAT 1920", true, none},
      {"VORNE_FORMAT 1920 1080 1", true, none},
      {"VORNE_FORMAT 1920.0 1080", true, none},
      {"VORNE_FORMAT 0x780 1080", true, none},
      {"VORNE_FORMAT + 1080", true, none},
      {"VORNE_FORMAT 99999999999999999999999 1080", true, none},
      {"VORNE_FORMAT 1920 1080\xFF", true, none},  // invalid UTF-8 in a number
      {"VORNE_FORMAT \xEF\xBC\x91\xEF\xBC\x99\xEF\xBC\x92\xEF\xBC\x90 1080", true,
       none},  // fullwidth
      {"VORNE_FORMATX 1920 1080", false, none},
      // Without the space the line is no heartbeat, yet it splits into a valid format.
      {"VORNE_FORMAT\t1920 1080", false, hd},
      {"VORNE_FORMAT\xC2\xA0"
       "1920 1080",
       false, hd},  // no-break space separates fields
      {"\xFF VORNE_TICK", false, none},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failure. The quotes around the
  // line make leading and trailing white space visible.
  for (const Case& c : cases) {
    const ScriptLine parsed = parseScriptLine(c.line);
    EXPECT_EQ(parsed.isHeartbeat, c.heartbeat) << '"' << c.line << '"';
    EXPECT_EQ(describe(parsed.pictureSize), describe(c.size)) << '"' << c.line << '"';
  }
}

TEST(ScriptOutputReader, SplitsChunksIntoLinesAndReportsOnlyChanges) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> sizes;  // all reported, in order
    bool heartbeat;
    // Counted after the last chunk: "VORNE_FORMAT 1920 1080" without a line feed leaves 12 + 1 + 4
    // + 1 + 4 = 22.
    std::size_t leftOver;  // bytes still buffered
  };
  // Well past the 4096 bytes that may wait for a line feed; the rows for the exact boundary build
  // their own strings.
  const std::string longLine(5000, 'x');
  const std::vector<Case> cases = {
      {"same size twice",
       {"VORNE_FORMAT 1920 1080\nVORNE_FORMAT 1920 1080\n"},
       {"1920x1080"},
       true,
       0},
      {"same size in two reads",
       {"VORNE_FORMAT 1920 1080\n", "VORNE_FORMAT 1920 1080\n"},
       {"1920x1080"},
       true,
       0},
      {"split inside a number, CR LF", {"VORNE_FORMAT 38", "40 2160\r\n"}, {"3840x2160"}, true, 0},
      {"changes back and forth",
       {"VORNE_FORMAT 1920 1080\nVORNE_FORMAT 3840 2160\nVORNE_FORMAT 1920 1080\n"},
       {"1920x1080", "3840x2160", "1920x1080"},
       true,
       0},
      {"unterminated line waits", {"VORNE_FORMAT 1920 1080"}, {}, false, 22},
      {"ticks only", {"VORNE_TICK\n", "VORNE_TICK\n"}, {}, true, 0},
      {"other lines ignored", {"Resolve 19.0\n\n  \nVORNE_TICKS\n"}, {}, false, 0},
      {"rejected sizes do not count", {"VORNE_FORMAT 15 1080\nVORNE_FORMAT 1920\n"}, {}, true, 0},
      {"5000 bytes without a line feed are dropped",
       {longLine, "VORNE_FORMAT 1280 720\n"},
       {"1280x720"},
       true,
       0},
      {"4096 bytes are kept and join the next line",
       {std::string(4096, 'x'), "VORNE_FORMAT 1280 720\n"},
       {},
       false,
       0},
      {"4097 bytes are dropped",
       {std::string(4097, 'x'), "VORNE_FORMAT 1280 720\n"},
       {"1280x720"},
       true,
       0},
      {"a long line ending in the same read is still a line",
       {longLine + "\nVORNE_FORMAT 1280 720\n"},
       {"1280x720"},
       true,
       0},
      {"the overflow check follows the complete lines",
       {"VORNE_TICK\n" + longLine, "\nVORNE_FORMAT 640 480\n"},
       {"640x480"},
       true,
       0},
  };
  for (const Case& c : cases) {
    // A new reader for each case, since a remembered 1920x1080 would make the next case's first
    // size count as unchanged.
    ScriptOutputReader reader;
    std::vector<std::string> sizes;
    bool heartbeat = false;
    for (const auto& chunk : c.chunks) {
      const auto result = reader.read(chunk);
      // One read with a heartbeat is enough: in the 5000-byte case only the second chunk has one.
      heartbeat = heartbeat || result.sawHeartbeat;
      for (const Size& size : result.newSizes) sizes.push_back(describe(size));
    }
    EXPECT_EQ(sizes, c.sizes) << c.name;
    EXPECT_EQ(heartbeat, c.heartbeat) << c.name;
    EXPECT_EQ(reader.bufferedBytes(), c.leftOver) << c.name;
  }
}

TEST(ScriptOutputReader, NewTaskDropsThePartialLineButKeepsTheLastSize) {
  ScriptOutputReader reader;
  // One size, because the unfinished "VORNE_FORMAT 38" stays buffered and is not parsed yet.
  EXPECT_EQ(reader.read("VORNE_FORMAT 1920 1080\nVORNE_FORMAT 38").newSizes.size(), 1U);
  reader.discardPartialLine();
  // The next read alone would not prove the drop: a kept prefix would spoil that line, and it
  // would report no size either.
  EXPECT_EQ(reader.bufferedBytes(), 0U);
  // A restarted script announces the size it had: nothing new.
  EXPECT_TRUE(reader.read("VORNE_FORMAT 1920 1080\n").newSizes.empty());
  EXPECT_EQ(describe(reader.lastSize()), "1920x1080");
  // "40 2160" alone is no format line: the dropped prefix must not come back.
  EXPECT_TRUE(reader.read("40 2160\n").newSizes.empty());
}

}  // namespace
