// SPDX-License-Identifier: MIT
// The logger's run-time settings: one small language, read from a settings
// file or from a text of key=value pairs (the environment, the API), parsed
// into Settings whose every key is optional, so that later sources override
// earlier ones key by key. Pure text work: nothing here opens a file or reads
// the environment.
//
// THE SETTINGS LANGUAGE
//
// Two syntaxes, the same keys and values in both.
//
// A settings file holds one `key = value` per line:
//
//   # both channels
//   level   = info
//   max_kb  = 10240      # 10 MiB per file
//   api.level = warn
//   rotate  = daily@02:30
//   max_age = 14d
//   durability = disk
//
//   - `#` starts a comment, on a line of its own or after a value; a value
//     can therefore never hold `#`.
//   - Blank lines, and lines holding only a comment, are ignored.
//   - Spaces and tabs around the key and around the value are ignored.
//   - Lines end in LF or CR LF; a UTF-8 byte-order mark at the start of the
//     text is skipped.
//   - Lines are counted from 1, blank and comment lines included.
//
// A text of pairs (an environment variable, the API) holds `key=value`
// pairs separated by `;`:
//
//   level=debug; api.max_kb=2048;rotate=every 6h
//
//   - Empty pairs (`;;`, a final `;`, only spaces) are ignored.
//   - Spaces, tabs, CR and LF around the key and around the value are
//     ignored.
//   - There are no comments: `#` is part of the value, which is then bad.
//   - Pairs are counted from 1, empty ones included.
//
// In both, a key ends at the first `=`, and everything after it (trimmed)
// is the value. Keys and words are lowercase, exactly as listed.
//
// Keys:
//
//   level, sdk.level, api.level
//       The highest level the channel writes: `error`, `warn`, `info`,
//       `debug`, or `off` (nothing is written). A number is read as
//       LogInit's threshold is: as a 32-bit value, from -2147483648 to
//       4294967295, taken bit for bit as a signed number. 0 to 3 are error,
//       warn, info and debug; 4 to 2147483647 write every level, as debug
//       does (no level above debug has a name); a negative value (-1, or
//       2147483648 to 4294967295, which LogInit also holds as negative)
//       writes none, as `off` does. A number outside the 32 bits is bad.
//   max_kb, sdk.max_kb, api.max_kb
//       The size limit of the live file, in KiB: a whole number from 1 to
//       2097151 (the sizes whose byte count fits the library's 32-bit limit;
//       LogInit's larger values all mean the same limit, 2 GiB less one
//       byte). 0 is bad: there is no "keep the default" value; leave the key
//       out instead.
//   keep, sdk.keep, api.keep
//       Archives kept per log: a whole number from 1 to 2147483647, every
//       count LogInit applies.
//   rotate
//       When a live file rotates besides reaching its size limit, which
//       always rotates it:
//         size            by size only (the library's behaviour without the key)
//         hourly          also at the start of every hour
//         daily           also at midnight, local time
//         daily@HH:MM     also once a day at HH:MM local time, 00:00 to 23:59,
//                         two digits each
//         every <n>m      also every n minutes, counted from midnight
//         every <n>h      also every n hours, counted from midnight
//       One or more spaces or tabs follow `every`; none lies between the
//       number and its unit. An interval must divide a day evenly (1m, 2m, ... 30m,
//       45m, 90m, 1h, 2h, 3h, 4h, 6h, 8h, 12h, 24h, ...), so that the
//       rotation times fall at the same clock times every day; 0, and
//       anything that does not divide 24 hours (7m, 5h, 48h), is bad.
//       `every 60m` is `every 1h` is `hourly`; `every 24h` is `daily`.
//   max_age
//       Archives older than this are removed: a whole number from 1 to
//       2147483647 followed by its unit, `m` (minutes), `h` (hours) or `d`
//       (days), with nothing between: `30m`, `12h`, `7d`.
//   durability
//       How far a call has taken its line when it returns, for every log of
//       the process (LogCategory::SetDurability): `kernel` (into the
//       kernel) or `disk` (synced to the storage).
//
// A plain key (`level`, `max_kb`, `keep`) applies to both channels; a
// channel key (`sdk.level`, `api.keep`, ...) applies to its channel and
// wins over the plain key, whichever comes first in the text. `rotate` and
// `max_age` apply to both channels, and `durability` to the whole process:
// these three have no channel keys (`sdk.rotate`, `api.durability` are
// unknown keys).
//
// Bad lines and pairs. Each of these is bad:
//   - a line or pair without `=`, or with nothing before it;
//   - a key not listed above;
//   - a value that is empty or not one the key takes;
//   - a key given a second time in one text, once it already has a value
//     from that text: a key is set once per text, and the first value stays.
//     (A plain key and a channel key are different keys.) A key whose
//     earlier value was bad has none, so a later good value is taken.
// A settings file, and the lenient form of a text of pairs, take every good
// line and report each bad one; the strict form takes nothing when any pair
// is bad and reports the first. Messages are short English texts:
//   line 3: max_kb: 'abc' is not a number from 1 to 2097151
//   line 7: 'verbose': no '='
//   'colour=red': unknown key
// Quoted text in a message has its control characters escaped (\n, \r,
// \t, \xHH), so that every message is one line.
//
// The canonical text of a Settings (FormatSettings) is a text of pairs, its
// keys in the order listed above, each value in one spelling: levels by
// name, `rotate` as size, hourly, daily, daily@HH:MM, every <n>h or every
// <n>m, `max_age` in the largest unit that divides it, `durability` by
// name. Parsing it gives the same Settings again.

#ifndef VELMORA_UTIL_SETTINGS_H
#define VELMORA_UTIL_SETTINGS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::text {

// The highest level a channel writes. The values are the thresholds the
// engine holds for them.
enum class LevelSetting : std::int32_t {
  kOff = -1,
  kError = 0,
  kWarn = 1,
  kInfo = 2,
  kDebug = 3,
};

// The time trigger of rotation: a rotation is due at `atMinute` minutes past
// midnight, local time, and every `intervalMinutes` after it through the day.
// `intervalMinutes` 0 means by size only; otherwise it divides 1440 and
// `atMinute` is below it (only a daily interval has an `atMinute` other than
// 0).
struct RotateSetting {
  std::int32_t intervalMinutes = 0;
  std::int32_t atMinute = 0;
};

// How far a call has taken its line when it returns: into the kernel, or
// synced to the storage.
enum class DurabilitySetting : std::int32_t {
  kKernel = 0,
  kDisk = 1,
};

// The settings one channel takes; an empty field leaves the channel's
// current value.
struct ChannelSettings {
  std::optional<LevelSetting> level;
  std::optional<std::int32_t> maxKb;
  std::optional<std::int32_t> keep;
};

// What one source set: every key is a field of its own, empty when the source
// did not give it.
struct Settings {
  ChannelSettings both;  // level, max_kb, keep
  ChannelSettings sdk;   // sdk.level, sdk.max_kb, sdk.keep
  ChannelSettings api;   // api.level, api.max_kb, api.keep
  std::optional<RotateSetting> rotate;
  std::optional<std::int64_t> maxAgeMinutes;
  std::optional<DurabilitySetting> durability;

  // Applies a later source over this one key by key: each key `later` gives
  // replaces this one's, the others stay. Keys stay apart here as in a text,
  // so a later plain key does not undo an earlier channel key, which still
  // wins when resolved: to change a channel that an earlier source set by its
  // channel key, a later source gives that channel key.
  void OverrideWith(const Settings& later);
};

// The values in force for each channel: its channel key, else the plain key,
// else empty (the value the channel has without settings); and the
// process's durability, empty when no source gives it (the program's own
// value is then in force).
struct ResolvedSettings {
  ChannelSettings sdk;
  ChannelSettings api;
  std::optional<RotateSetting> rotate;
  std::optional<std::int64_t> maxAgeMinutes;
  std::optional<DurabilitySetting> durability;
};

ResolvedSettings ResolveSettings(const Settings& settings);

// One bad line of a file or bad pair of a text of pairs.
struct SettingsError {
  std::size_t line = 0;  // the line, or the pair, counted from 1
  std::string key;       // as written; empty when there is none
  std::string reason;    // "'abc' is not a number from 1 to 2097151"
  std::string message;   // "line 3: max_kb: ...", or "'max_kb=abc': ..."
};

struct ParsedSettings {
  Settings settings;                  // the good lines or pairs
  std::vector<SettingsError> errors;  // the bad ones, in text order
};

// A settings file's text: the good lines are taken, each bad one reported.
ParsedSettings ParseSettingsFile(std::string_view text);

// A text of pairs, leniently: the good pairs are taken, each bad one
// reported.
ParsedSettings ParseSettingsPairs(std::string_view text);

// A text of pairs, strictly: when every pair is good, replaces `*settings`
// with what they set and returns true; otherwise leaves `*settings` alone,
// stores the first bad pair's message in `*error` and returns false.
bool ParseSettingsPairsStrict(std::string_view text, Settings* settings, std::string* error);

// The canonical text of pairs of what `settings` sets ("" when nothing):
//   level=info;sdk.level=debug;max_kb=1024;rotate=daily@02:30
std::string FormatSettings(const Settings& settings);

// For a key whose line was bad in a new reading of a source: when
// `*settings` has no value for `key` (as written: "sdk.level") and `earlier`
// has one, that value is kept. Returns whether it was.
bool KeepEarlierValue(const Settings& earlier, std::string_view key, Settings* settings);

// What changed from `before` to `after`, one "key: old -> new" for each value
// that differs, joined with ", " ("" when none does). Keys are the channel
// keys, in the order listed above, and a value not in force reads "unset":
//   sdk.level: info -> debug, api.keep: unset -> 3, durability: unset -> disk
std::string DescribeSettingsChange(const ResolvedSettings& before, const ResolvedSettings& after);

bool operator==(const RotateSetting& a, const RotateSetting& b);
bool operator==(const ChannelSettings& a, const ChannelSettings& b);
bool operator==(const Settings& a, const Settings& b);
bool operator==(const ResolvedSettings& a, const ResolvedSettings& b);
inline bool operator!=(const RotateSetting& a, const RotateSetting& b) { return !(a == b); }
inline bool operator!=(const ChannelSettings& a, const ChannelSettings& b) { return !(a == b); }
inline bool operator!=(const Settings& a, const Settings& b) { return !(a == b); }
inline bool operator!=(const ResolvedSettings& a, const ResolvedSettings& b) { return !(a == b); }

}  // namespace velmora::text

#endif
