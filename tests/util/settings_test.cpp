// SPDX-License-Identifier: MIT
// The settings language: what each syntax takes and rejects, with which
// message, the canonical text, merging sources key by key, and channel keys
// over plain keys.

#include "util/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::text {
namespace {

// Runs texts in both settings syntaxes through the parser and compares the outcome with literal
// expected text. A parse returns settings and errors together, so the tables can check what was
// accepted beside what was reported. FormatSettings turns parsed settings into canonical pairs,
// the form most expectations are written in. The later tests carry parsed settings on through
// OverrideWith, which merges sources, then ResolveSettings, which works out the values per
// channel, and DescribeSettingsChange, which compares two resolved sets. The tests share no state,
// so they can run in any order.
enum class Syntax { kFile, kPairs };

// Lets one table mix both syntaxes, since the two parsers return the same ParsedSettings. The
// tests that need only pairs call ParseSettingsPairs directly.
ParsedSettings Parse(Syntax syntax, const std::string& text) {
  return syntax == Syntax::kFile ? ParseSettingsFile(text) : ParseSettingsPairs(text);
}

// Serves only the trace text of failing cases; the same text, such as the empty one, can occur
// under both syntaxes and would otherwise be ambiguous.
const char* NameOf(Syntax syntax) { return syntax == Syntax::kFile ? "file" : "pairs"; }

// An accepted text and the canonical form it must reduce to. The canonical form has its own key
// order: "sdk.level=error;level=info" comes back as "level=info;sdk.level=error", the plain key
// before its channel keys.
struct GoodCase {
  Syntax syntax;
  std::string text;
  const char* canonical;  // FormatSettings of what the text sets
};

// The table pins several reductions. An interval is written in hours when it is a whole number of
// them, so 120m becomes "every 2h" while 90m stays, and 60m and 1440m become "hourly" and "daily".
// Level numbers are taken as 32-bit values that may wrap: 4294967295 counts as -1 and gives "off",
// like 2147483648, whereas 2147483647 gives "debug". An age of 2147483647d is 3092376451680
// minutes, so the minute count must not be squeezed into 32 bits.
TEST(SettingsTest, TakesGoodTexts) {
  const GoodCase cases[] = {
      // The file syntax: comments, blanks, line ends.
      {Syntax::kFile, "", ""},
      {Syntax::kFile, "# nothing but comments\n\n   \t\n#level = debug\n", ""},
      {Syntax::kFile, "level = info", "level=info"},
      {Syntax::kFile, "  level\t=\tdebug   # the most\n", "level=debug"},
      {Syntax::kFile, "level=warn\r\nkeep = 2\r\n\r\n", "level=warn;keep=2"},
      {Syntax::kFile, "\xEF\xBB\xBFkeep = 3\n", "keep=3"},
      {Syntax::kFile,
       "max_age = 14d\nrotate = daily@02:30\napi.keep = 9\n# channels\nsdk.level = debug\nmax_kb = 10240\n"
       "level = info\napi.level=warn\nsdk.max_kb=1\napi.max_kb=2\nkeep=4\ndurability = disk\nsdk.keep=5",
       "level=info;sdk.level=debug;api.level=warn;max_kb=10240;sdk.max_kb=1;api.max_kb=2;keep=4;sdk.keep=5;api.keep=9;"
       "rotate=daily@02:30;max_age=14d;durability=disk"},
      // The pair syntax: separators, empty pairs, blanks.
      {Syntax::kPairs, "", ""},
      {Syntax::kPairs, " ; ;; ", ""},
      {Syntax::kPairs, "level=debug; api.max_kb=2048;rotate=every 6h", "level=debug;api.max_kb=2048;rotate=every 6h"},
      {Syntax::kPairs, ";;level = warn ;\tkeep=2\r\n;", "level=warn;keep=2"},
      {Syntax::kPairs, "sdk.level=error;level=info", "level=info;sdk.level=error"},
      // Levels: names, and numbers as LogInit's threshold takes them.
      {Syntax::kPairs, "level=error", "level=error"},
      {Syntax::kPairs, "level=off", "level=off"},
      {Syntax::kPairs, "level=0", "level=error"},
      {Syntax::kPairs, "level=1", "level=warn"},
      {Syntax::kPairs, "level=2", "level=info"},
      {Syntax::kPairs, "level=3", "level=debug"},
      {Syntax::kPairs, "level=003", "level=debug"},
      {Syntax::kPairs, "level=4", "level=debug"},
      {Syntax::kPairs, "level=2147483647", "level=debug"},
      {Syntax::kPairs, "level=-0", "level=error"},
      {Syntax::kPairs, "level=-1", "level=off"},
      {Syntax::kPairs, "level=-2147483648", "level=off"},
      {Syntax::kPairs, "level=2147483648", "level=off"},
      {Syntax::kPairs, "level=4294967295", "level=off"},
      // Sizes and counts at their bounds.
      {Syntax::kPairs, "max_kb=1", "max_kb=1"},
      {Syntax::kPairs, "max_kb=2097151", "max_kb=2097151"},
      {Syntax::kPairs, "sdk.max_kb=0100", "sdk.max_kb=100"},
      {Syntax::kPairs, "keep=1", "keep=1"},
      {Syntax::kPairs, "keep=2147483647", "keep=2147483647"},
      // Rotation, in its canonical spelling.
      {Syntax::kPairs, "rotate=size", "rotate=size"},
      {Syntax::kPairs, "rotate=hourly", "rotate=hourly"},
      {Syntax::kPairs, "rotate=daily", "rotate=daily"},
      {Syntax::kPairs, "rotate=daily@00:00", "rotate=daily"},
      {Syntax::kPairs, "rotate=daily@02:30", "rotate=daily@02:30"},
      {Syntax::kPairs, "rotate=daily@23:59", "rotate=daily@23:59"},
      {Syntax::kPairs, "rotate=every 1m", "rotate=every 1m"},
      {Syntax::kPairs, "rotate=every 30m", "rotate=every 30m"},
      {Syntax::kPairs, "rotate=every 90m", "rotate=every 90m"},
      {Syntax::kPairs, "rotate=every 120m", "rotate=every 2h"},
      {Syntax::kPairs, "rotate=every 60m", "rotate=hourly"},
      {Syntax::kPairs, "rotate=every 1h", "rotate=hourly"},
      {Syntax::kPairs, "rotate=every \t 6h", "rotate=every 6h"},
      {Syntax::kPairs, "rotate=every 24h", "rotate=daily"},
      {Syntax::kPairs, "rotate=every 1440m", "rotate=daily"},
      {Syntax::kFile, "rotate = every 12h  # twice a day", "rotate=every 12h"},
      // Ages, in the largest unit that divides them.
      {Syntax::kPairs, "max_age=30m", "max_age=30m"},
      {Syntax::kPairs, "max_age=90m", "max_age=90m"},
      {Syntax::kPairs, "max_age=120m", "max_age=2h"},
      {Syntax::kPairs, "max_age=12h", "max_age=12h"},
      {Syntax::kPairs, "max_age=48h", "max_age=2d"},
      {Syntax::kPairs, "max_age=7d", "max_age=7d"},
      {Syntax::kPairs, "max_age=2147483647d", "max_age=2147483647d"},
      // Durability.
      {Syntax::kPairs, "durability=kernel", "durability=kernel"},
      {Syntax::kPairs, "durability = disk ", "durability=disk"},
      {Syntax::kFile, "durability\t= disk  # a power cut loses nothing", "durability=disk"},
  };
  for (const GoodCase& c : cases) {
    SCOPED_TRACE(std::string(NameOf(c.syntax)) + ": \"" + c.text + "\"");
    const ParsedSettings parsed = Parse(c.syntax, c.text);
    // ADD_FAILURE is not fatal, so an unexpected error prints its own message and the checks below
    // still run for this case and the cases after it.
    for (const SettingsError& error : parsed.errors) ADD_FAILURE() << error.message;
    EXPECT_EQ(FormatSettings(parsed.settings), c.canonical);
    // The canonical text is itself a text of pairs that sets the same.
    const ParsedSettings again = ParseSettingsPairs(FormatSettings(parsed.settings));
    // The second parse uses the pair syntax even for file cases, because the canonical text joins
    // settings with ';'. The file syntax does not split there: it reads "level = info; keep = 2"
    // as one bad level value.
    EXPECT_TRUE(again.errors.empty());
    // Compares the structures and not their texts. A setting that FormatSettings left out would be
    // missing from the second parse, which a comparison of two formatted texts could not show.
    EXPECT_TRUE(again.settings == parsed.settings);
  }
}

// Looks at the fields themselves. The tests that compare formatted text could miss a value that
// parser and formatter both put in the same wrong place, or a wrong unit that both of them use.
TEST(SettingsTest, StoresValuesInTheirFields) {
  // Only the settings are kept here. A pair that was rejected would show up below as a field
  // without a value.
  const Settings s =
      ParseSettingsPairs("level=7;sdk.level=-1;api.max_kb=64;sdk.keep=3;rotate=daily@02:30;max_age=12h;durability=disk")
          .settings;
  // The numbers are not limited to 0 to 3: a larger one, here 7, means the most detailed level,
  // debug.
  EXPECT_EQ(s.both.level, LevelSetting::kDebug);
  EXPECT_EQ(s.sdk.level, LevelSetting::kOff);
  // Parsing does not spread the plain level=7 to the channels. The api level stays unset here, and
  // ResolveSettings is the step that fills it from the plain key.
  EXPECT_FALSE(s.api.level.has_value());
  EXPECT_EQ(s.api.maxKb, 64);
  // The reverse holds too: api.max_kb=64 sets the api channel alone and leaves the plain value
  // unset.
  EXPECT_FALSE(s.both.maxKb.has_value());
  EXPECT_EQ(s.sdk.keep, 3);
  // Must be an ASSERT, because the next lines dereference the optional, which is undefined when it
  // is empty.
  ASSERT_TRUE(s.rotate.has_value());
  // Daily rotation is stored as an interval of 1440 minutes plus a minute of the day, so 02:30
  // becomes 150 in atMinute.
  EXPECT_EQ(s.rotate->intervalMinutes, 24 * 60);
  EXPECT_EQ(s.rotate->atMinute, 2 * 60 + 30);
  // Ages are held in minutes whatever unit the text used: 12h is 720.
  EXPECT_EQ(s.maxAgeMinutes, 12 * 60);
  EXPECT_EQ(s.durability, DurabilitySetting::kDisk);
  // "kernel" is stored as a value of its own, distinct from the unset state checked on the next
  // line. A merge depends on the difference: a later source that says "kernel" must be able to
  // replace "disk", while one that is silent must not.
  EXPECT_EQ(ParseSettingsPairs("durability=kernel").settings.durability, DurabilitySetting::kKernel);
  EXPECT_FALSE(ParseSettingsPairs("level=info").settings.durability.has_value());

  const Settings every = ParseSettingsPairs("rotate=every 6h").settings;
  ASSERT_TRUE(every.rotate.has_value());
  // An "every" interval shares the field used by daily rotation: 6h becomes 360 minutes, with
  // atMinute left at 0 since no time of day was given.
  EXPECT_EQ(every.rotate->intervalMinutes, 6 * 60);
  EXPECT_EQ(every.rotate->atMinute, 0);
  // Rotation by size is a value that is present with an interval of 0, so it differs from a text
  // that does not mention rotate.
  EXPECT_EQ(ParseSettingsPairs("rotate=size").settings.rotate->intervalMinutes, 0);
}

// One error as the parser must report it. The three parts are checked separately, so a correct
// message with a wrong line or key still fails.
struct ExpectedError {
  // Counts from 1. In a file it is the line, with blank lines and comments counted; in pairs it is
  // the position of the pair, with empty pairs counted, so ";=1" reports 2.
  std::size_t line;
  // The key as written, channel prefix included, even when it is unknown, as with "Level". It is
  // empty when the text has no '=' or nothing before it.
  const char* key;
  // File messages start with the line number and the key, while pair messages quote the whole
  // pair. Control characters appear escaped, so a carriage return in the text is expected as a
  // backslash and an r.
  const char* message;
};

// A text with at least one fault, together with what must survive of it. Errors and accepted
// settings are both expected, because one bad entry does not discard its neighbours.
struct BadCase {
  Syntax syntax;
  // A std::string and not a char pointer, since one case contains a NUL byte and passes an
  // explicit length of 14 to keep it.
  std::string text;
  // Listed in the order in which the faults stand in the text, because the loop compares by index.
  std::vector<ExpectedError> errors;
  const char* taken;  // FormatSettings of the good lines or pairs
};

// Intervals must divide the 1440 minutes of a day: 7m leaves a remainder of 5, 5h (300 minutes)
// leaves 240, and 48h is longer than the day. The syntaxes also differ in what ends a value. In a
// file '#' starts a comment, so "level = # later" has no value, but in pairs it belongs to the
// value. A line break inside a pair does not separate pairs either, so "level = info\nkeep = 2" is
// a single bad level.
TEST(SettingsTest, ReportsEachBadLineOrPair) {
  const BadCase cases[] = {
      // The shape of a line.
      {Syntax::kFile, "verbose", {{1, "", "line 1: 'verbose': no '='"}}, ""},
      {Syntax::kFile, "\n = 5", {{2, "", "line 2: '= 5': no key before '='"}}, ""},
      {Syntax::kFile, "colour = red", {{1, "colour", "line 1: colour: unknown key"}}, ""},
      // Keys of the whole process have no channel keys.
      {Syntax::kFile, "sdk.durability = disk", {{1, "sdk.durability", "line 1: sdk.durability: unknown key"}}, ""},
      {Syntax::kFile, "api.rotate = daily", {{1, "api.rotate", "line 1: api.rotate: unknown key"}}, ""},
      {Syntax::kFile, "Level = info", {{1, "Level", "line 1: Level: unknown key"}}, ""},
      {Syntax::kFile, "max kb = 5", {{1, "max kb", "line 1: max kb: unknown key"}}, ""},
      {Syntax::kFile, "level =", {{1, "level", "line 1: level: no value"}}, ""},
      {Syntax::kFile, "level = # later", {{1, "level", "line 1: level: no value"}}, ""},
      // Levels.
      {Syntax::kFile,
       "level = loud",
       {{1, "level", "line 1: level: 'loud' is not error, warn, info, debug, off or a 32-bit number"}},
       ""},
      {Syntax::kFile,
       "sdk.level = INFO",
       {{1, "sdk.level", "line 1: sdk.level: 'INFO' is not error, warn, info, debug, off or a 32-bit number"}},
       ""},
      {Syntax::kFile,
       "level = 4294967296",
       {{1, "level", "line 1: level: '4294967296' is not error, warn, info, debug, off or a 32-bit number"}},
       ""},
      {Syntax::kFile,
       "level = -2147483649",
       {{1, "level", "line 1: level: '-2147483649' is not error, warn, info, debug, off or a 32-bit number"}},
       ""},
      {Syntax::kFile,
       "level = info; keep = 2",
       {{1, "level", "line 1: level: 'info; keep = 2' is not error, warn, info, debug, off or a 32-bit number"}},
       ""},
      // Sizes and counts.
      {Syntax::kFile,
       "\n\nmax_kb = abc",
       {{3, "max_kb", "line 3: max_kb: 'abc' is not a number from 1 to 2097151"}},
       ""},
      {Syntax::kFile, "max_kb = 0", {{1, "max_kb", "line 1: max_kb: '0' is not a number from 1 to 2097151"}}, ""},
      {Syntax::kFile,
       "max_kb = 2097152",
       {{1, "max_kb", "line 1: max_kb: '2097152' is not a number from 1 to 2097151"}},
       ""},
      {Syntax::kFile, "max_kb = -5", {{1, "max_kb", "line 1: max_kb: '-5' is not a number from 1 to 2097151"}}, ""},
      {Syntax::kFile, "max_kb = +5", {{1, "max_kb", "line 1: max_kb: '+5' is not a number from 1 to 2097151"}}, ""},
      {Syntax::kFile, "max_kb = 5k", {{1, "max_kb", "line 1: max_kb: '5k' is not a number from 1 to 2097151"}}, ""},
      {Syntax::kFile,
       "max_kb = 1 024",
       {{1, "max_kb", "line 1: max_kb: '1 024' is not a number from 1 to 2097151"}},
       ""},
      {Syntax::kFile,
       "api.max_kb = 99999999999999999999999",
       {{1, "api.max_kb", "line 1: api.max_kb: '99999999999999999999999' is not a number from 1 to 2097151"}},
       ""},
      {Syntax::kFile, "keep = 0", {{1, "keep", "line 1: keep: '0' is not a number from 1 to 2147483647"}}, ""},
      {Syntax::kFile,
       "sdk.keep = 2147483648",
       {{1, "sdk.keep", "line 1: sdk.keep: '2147483648' is not a number from 1 to 2147483647"}},
       ""},
      // Rotation.
      {Syntax::kFile,
       "rotate = weekly",
       {{1, "rotate", "line 1: rotate: 'weekly' is not size, hourly, daily, daily@HH:MM or every <n>m/<n>h"}},
       ""},
      {Syntax::kFile,
       "rotate = Daily",
       {{1, "rotate", "line 1: rotate: 'Daily' is not size, hourly, daily, daily@HH:MM or every <n>m/<n>h"}},
       ""},
      {Syntax::kFile,
       "rotate = every",
       {{1, "rotate", "line 1: rotate: 'every' is not size, hourly, daily, daily@HH:MM or every <n>m/<n>h"}},
       ""},
      {Syntax::kFile,
       "rotate = every30m",
       {{1, "rotate", "line 1: rotate: 'every30m' is not size, hourly, daily, daily@HH:MM or every <n>m/<n>h"}},
       ""},
      {Syntax::kFile,
       "rotate = every 0m",
       {{1, "rotate", "line 1: rotate: 'every 0m' is not an interval that divides a day evenly, from 1m to 24h"}},
       ""},
      {Syntax::kFile,
       "rotate = every 7m",
       {{1, "rotate", "line 1: rotate: 'every 7m' is not an interval that divides a day evenly, from 1m to 24h"}},
       ""},
      {Syntax::kFile,
       "rotate = every 5h",
       {{1, "rotate", "line 1: rotate: 'every 5h' is not an interval that divides a day evenly, from 1m to 24h"}},
       ""},
      {Syntax::kFile,
       "rotate = every 48h",
       {{1, "rotate", "line 1: rotate: 'every 48h' is not an interval that divides a day evenly, from 1m to 24h"}},
       ""},
      {Syntax::kFile,
       "rotate = every 30",
       {{1, "rotate", "line 1: rotate: 'every 30' is not an interval that divides a day evenly, from 1m to 24h"}},
       ""},
      {Syntax::kFile,
       "rotate = every 1d",
       {{1, "rotate", "line 1: rotate: 'every 1d' is not an interval that divides a day evenly, from 1m to 24h"}},
       ""},
      {Syntax::kFile,
       "rotate = every 30 m",
       {{1, "rotate", "line 1: rotate: 'every 30 m' is not an interval that divides a day evenly, from 1m to 24h"}},
       ""},
      {Syntax::kFile,
       "rotate = daily@24:00",
       {{1, "rotate", "line 1: rotate: 'daily@24:00' is not daily@HH:MM with a time from 00:00 to 23:59"}},
       ""},
      {Syntax::kFile,
       "rotate = daily@12:60",
       {{1, "rotate", "line 1: rotate: 'daily@12:60' is not daily@HH:MM with a time from 00:00 to 23:59"}},
       ""},
      {Syntax::kFile,
       "rotate = daily@2:30",
       {{1, "rotate", "line 1: rotate: 'daily@2:30' is not daily@HH:MM with a time from 00:00 to 23:59"}},
       ""},
      {Syntax::kFile,
       "rotate = daily@",
       {{1, "rotate", "line 1: rotate: 'daily@' is not daily@HH:MM with a time from 00:00 to 23:59"}},
       ""},
      // Ages.
      {Syntax::kFile,
       "max_age = 0d",
       {{1, "max_age", "line 1: max_age: '0d' is not an age from 1 to 2147483647 in m, h or d (30m, 12h, 7d)"}},
       ""},
      {Syntax::kFile,
       "max_age = 7",
       {{1, "max_age", "line 1: max_age: '7' is not an age from 1 to 2147483647 in m, h or d (30m, 12h, 7d)"}},
       ""},
      {Syntax::kFile,
       "max_age = 7w",
       {{1, "max_age", "line 1: max_age: '7w' is not an age from 1 to 2147483647 in m, h or d (30m, 12h, 7d)"}},
       ""},
      {Syntax::kFile,
       "max_age = d",
       {{1, "max_age", "line 1: max_age: 'd' is not an age from 1 to 2147483647 in m, h or d (30m, 12h, 7d)"}},
       ""},
      {Syntax::kFile,
       "max_age = -1d",
       {{1, "max_age", "line 1: max_age: '-1d' is not an age from 1 to 2147483647 in m, h or d (30m, 12h, 7d)"}},
       ""},
      {Syntax::kFile,
       "max_age = 2147483648m",
       {{1, "max_age",
         "line 1: max_age: '2147483648m' is not an age from 1 to 2147483647 in m, h or d (30m, 12h, 7d)"}},
       ""},
      // Durability.
      {Syntax::kFile, "durability = full", {{1, "durability", "line 1: durability: 'full' is not kernel or disk"}}, ""},
      {Syntax::kFile, "durability = Disk", {{1, "durability", "line 1: durability: 'Disk' is not kernel or disk"}}, ""},
      {Syntax::kFile, "durability = 1", {{1, "durability", "line 1: durability: '1' is not kernel or disk"}}, ""},
      {Syntax::kFile, "durability =", {{1, "durability", "line 1: durability: no value"}}, ""},
      {Syntax::kFile,
       "durability = disk\ndurability = kernel",
       {{2, "durability", "line 2: durability: given twice (first on line 1)"}},
       "durability=disk"},
      // A key given twice: the first value stays, unless it was bad.
      {Syntax::kFile,
       "level = info\n# again\nlevel = debug",
       {{3, "level", "line 3: level: given twice (first on line 1)"}},
       "level=info"},
      {Syntax::kFile,
       "level = loud\nlevel = debug",
       {{1, "level", "line 1: level: 'loud' is not error, warn, info, debug, off or a 32-bit number"}},
       "level=debug"},
      // The good lines are taken beside the bad ones, whose numbers count
      // every line.
      {Syntax::kFile,
       "level = info\r\nmax_kb = abc\r\n\r\nkeep = 2\r\nfoo = 1\r\nrotate = hourly",
       {{2, "max_kb", "line 2: max_kb: 'abc' is not a number from 1 to 2097151"},
        {5, "foo", "line 5: foo: unknown key"}},
       "level=info;keep=2;rotate=hourly"},
      // Pairs name the pair.
      {Syntax::kPairs, "max_kb=abc", {{1, "max_kb", "'max_kb=abc': 'abc' is not a number from 1 to 2097151"}}, ""},
      {Syntax::kPairs, "level=info; verbose ;keep=2", {{2, "", "'verbose': no '='"}}, "level=info;keep=2"},
      {Syntax::kPairs, ";=1", {{2, "", "'=1': no key before '='"}}, ""},
      {Syntax::kPairs, "colour=red", {{1, "colour", "'colour=red': unknown key"}}, ""},
      {Syntax::kPairs, "durability=sync", {{1, "durability", "'durability=sync': 'sync' is not kernel or disk"}}, ""},
      {Syntax::kPairs, "keep=", {{1, "keep", "'keep=': no value"}}, ""},
      {Syntax::kPairs, "level=info;level=debug", {{2, "level", "'level=debug': given twice"}}, "level=info"},
      {Syntax::kPairs,
       "level=info # no comments here",
       {{1, "level",
         "'level=info # no comments here': 'info # no comments here' is not error, warn, info, debug, off "
         "or a 32-bit number"}},
       ""},
      {Syntax::kPairs,
       "level = info\nkeep = 2",
       {{1, "level",
         "'level = info\\nkeep = 2': 'info\\nkeep = 2' is not error, warn, info, debug, off or a 32-bit number"}},
       ""},
      // Messages stay on one line whatever the text holds.
      {Syntax::kFile,
       std::string("keep = 1\r2\t\x01\x7F\0", 14),
       {{1, "keep", "line 1: keep: '1\\r2\\t\\x01\\x7F\\x00' is not a number from 1 to 2147483647"}},
       ""},
      {Syntax::kPairs,
       "rotate=every 7m;max_age=1w;sdk.keep=3",
       {{1, "rotate", "'rotate=every 7m': 'every 7m' is not an interval that divides a day evenly, from 1m to 24h"},
        {2, "max_age", "'max_age=1w': '1w' is not an age from 1 to 2147483647 in m, h or d (30m, 12h, 7d)"}},
       "sdk.keep=3"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(std::string(NameOf(c.syntax)) + ": \"" + c.text + "\"");
    const ParsedSettings parsed = Parse(c.syntax, c.text);
    // Fatal on purpose: the loop below indexes parsed.errors by the expected count and would read
    // past its end if the parser reported fewer. A mismatch ends the whole test, so the cases
    // after it are not run.
    ASSERT_EQ(parsed.errors.size(), c.errors.size());
    for (std::size_t i = 0; i < c.errors.size(); ++i) {
      EXPECT_EQ(parsed.errors[i].line, c.errors[i].line);
      EXPECT_EQ(parsed.errors[i].key, c.errors[i].key);
      EXPECT_EQ(parsed.errors[i].message, c.errors[i].message);
    }
    // Checks that the good entries were kept and also that a bad one left no trace, such as a
    // partly read number: "max_kb = 5k" must not leave max_kb=5 behind.
    EXPECT_EQ(FormatSettings(parsed.settings), c.taken);
  }
}

// The strict parser returns a bool and writes through its pointers, in contrast to
// ParseSettingsPairs, which hands back the good pairs beside the errors.
TEST(SettingsTest, StrictPairsTakeAllOrNothing) {
  // Starts from settings that are not empty, so that a failed call which cleared or partly
  // overwrote them would be noticed.
  Settings settings = ParseSettingsPairs("level=warn;keep=7").settings;
  const Settings before = settings;
  std::string error;

  // The text begins with a valid pair and holds two bad ones. The valid level=debug must not be
  // stored, and the error expected below names only the first bad pair, max_kb=abc, and not
  // keep=x.
  EXPECT_FALSE(ParseSettingsPairsStrict("level=debug;max_kb=abc;keep=x", &settings, &error));
  EXPECT_EQ(error, "'max_kb=abc': 'abc' is not a number from 1 to 2097151");
  EXPECT_TRUE(settings == before);

  // Both values are valid on their own; the repetition alone is enough to make the strict call
  // fail.
  EXPECT_FALSE(ParseSettingsPairsStrict("api.level=info;api.level=off", &settings, &error));
  EXPECT_EQ(error, "'api.level=off': given twice");
  EXPECT_TRUE(settings == before);

  // The string still holds the message of the failed call above. Clearing it first means the check
  // after the success shows only that the call wrote no message, not that it erases an old one.
  error.clear();
  // Strictness does not extend to layout: blanks around the text and the empty pair between the
  // two semicolons are accepted here as well.
  ASSERT_TRUE(ParseSettingsPairsStrict(" sdk.max_kb=64 ;; rotate=daily ", &settings, &error));
  EXPECT_EQ(error, "");
  // The text's settings replace the earlier ones whole.
  EXPECT_EQ(FormatSettings(settings), "sdk.max_kb=64;rotate=daily");
}

// Follows a base file through four overrides. What matters for each key is the last source that
// sets it: max_kb goes from 1024 to 2048, and durability from disk to kernel.
TEST(SettingsTest, LaterSourcesOverrideKeyByKey) {
  Settings merged = ParseSettingsFile("level = info\nsdk.level = debug\nmax_kb = 1024\nrotate = daily\n").settings;
  // The plain level becomes warn, but sdk.level=debug from the file stays, because a plain key and
  // a channel key are separate entries in the merge. The rotation is replaced by the new one,
  // daily giving way to every 6h.
  merged.OverrideWith(ParseSettingsPairs("level=warn;keep=3;rotate=every 6h").settings);
  merged.OverrideWith(ParseSettingsPairs("max_kb=2048;max_age=7d;durability=disk").settings);
  merged.OverrideWith(ParseSettingsPairs("durability=kernel").settings);
  // An empty source changes nothing: unset fields are skipped and do not erase earlier values.
  merged.OverrideWith(Settings{});
  EXPECT_EQ(FormatSettings(merged),
            "level=warn;sdk.level=debug;max_kb=2048;keep=3;rotate=every 6h;max_age=7d;durability=kernel");

  // A later plain key leaves an earlier channel key in force for its channel.
  const ResolvedSettings resolved = ResolveSettings(merged);
  EXPECT_EQ(resolved.sdk.level, LevelSetting::kDebug);
  // The api channel has no level of its own, so it takes the merged plain value, warn, and not the
  // info that the file had set first.
  EXPECT_EQ(resolved.api.level, LevelSetting::kWarn);
}

// Two cases give the same level pairs in opposite order and expect the same result: precedence
// comes from the kind of key, not from its position in the text.
TEST(SettingsTest, ChannelKeyWinsOverPlainKey) {
  struct Case {
    const char* pairs;
    const char* resolved;  // the resolved values as a change from nothing
  };
  const Case cases[] = {
      {"", ""},
      {"level=info", "sdk.level: unset -> info, api.level: unset -> info"},
      {"sdk.level=debug;level=warn", "sdk.level: unset -> debug, api.level: unset -> warn"},
      {"level=warn;sdk.level=debug", "sdk.level: unset -> debug, api.level: unset -> warn"},
      {"api.max_kb=64", "api.max_kb: unset -> 64"},
      {"max_kb=64;api.max_kb=128;sdk.keep=2;keep=5",
       "sdk.max_kb: unset -> 64, api.max_kb: unset -> 128, sdk.keep: unset -> 2, api.keep: unset -> 5"},
      {"rotate=hourly;max_age=30m", "rotate: unset -> hourly, max_age: unset -> 30m"},
      {"durability=disk;level=off", "sdk.level: unset -> off, api.level: unset -> off, durability: unset -> disk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pairs);
    const ParsedSettings parsed = ParseSettingsPairs(c.pairs);
    // A misspelt pair in the table would be dropped by the parser and then look like a fault in
    // the resolving step, so the test stops here first.
    ASSERT_TRUE(parsed.errors.empty());
    // Describing the change from an empty ResolvedSettings lists the values that are set, which
    // lets one string check them all. With "max_kb=64;api.max_kb=128", sdk shows the plain 64 and
    // api its own 128.
    EXPECT_EQ(DescribeSettingsChange(ResolvedSettings{}, ResolveSettings(parsed.settings)), c.resolved);
  }

  // Repeats the rule on the fields themselves, without going through DescribeSettingsChange:
  // sdk.keep is 2 from its own key, api.keep is 5 from the plain one, and both channels get max_kb
  // 64.
  const ResolvedSettings resolved = ResolveSettings(ParseSettingsPairs("keep=5;sdk.keep=2;max_kb=64").settings);
  EXPECT_EQ(resolved.sdk.keep, 2);
  EXPECT_EQ(resolved.api.keep, 5);
  EXPECT_EQ(resolved.sdk.maxKb, 64);
  EXPECT_EQ(resolved.api.maxKb, 64);
  // Resolving fills in no default: a setting that neither the plain nor the channel key gives
  // stays unset.
  EXPECT_FALSE(resolved.sdk.level.has_value());
}

// Changes are judged on resolved values, so one edited plain key can give two entries, one per
// channel. Removing a plain key affects only channels that relied on it: going from
// "level=info;sdk.level=debug" to "sdk.level=debug" reports api.level alone.
TEST(SettingsTest, DescribesWhatChanged) {
  struct Case {
    const char* before;
    const char* after;
    const char* change;
  };
  const Case cases[] = {
      {"level=info", "level=info", ""},
      {"level=info", "sdk.level=info;api.level=2", ""},  // the same values in force
      {"level=info", "level=info;sdk.level=debug", "sdk.level: info -> debug"},
      {"level=info", "level=debug", "sdk.level: info -> debug, api.level: info -> debug"},
      {"level=info;sdk.level=debug", "sdk.level=debug", "api.level: info -> unset"},
      {"", "api.keep=3", "api.keep: unset -> 3"},
      {"rotate=daily;max_age=7d", "rotate=every 6h", "rotate: daily -> every 6h, max_age: 7d -> unset"},
      {"rotate=daily@01:00", "rotate=daily@01:30", "rotate: daily@01:00 -> daily@01:30"},
      {"", "durability=disk", "durability: unset -> disk"},
      {"durability=disk", "durability=kernel", "durability: disk -> kernel"},
      {"durability=kernel;keep=2", "keep=2", "durability: kernel -> unset"},
      {"durability=disk", "durability=disk", ""},
  };
  for (const Case& c : cases) {
    // Names both texts, since many cases share the same text on one side.
    SCOPED_TRACE(std::string(c.before) + " -> " + c.after);
    // Both sides are resolved before they are compared. The parsed forms of "level=info" and
    // "sdk.level=info;api.level=2" set different keys, yet they put the same levels in force.
    const ResolvedSettings before = ResolveSettings(ParseSettingsPairs(c.before).settings);
    const ResolvedSettings after = ResolveSettings(ParseSettingsPairs(c.after).settings);
    EXPECT_EQ(DescribeSettingsChange(before, after), c.change);
    // Ties equality to the description: two resolved sets must be equal exactly when the expected
    // change is empty. A field known to only one of the two functions would break this in the
    // cases that change it.
    EXPECT_EQ(before == after, std::string(c.change).empty());
  }
}

}  // namespace
}  // namespace velmora::text
