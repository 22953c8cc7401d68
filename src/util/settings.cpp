// SPDX-License-Identifier: MIT
// The settings language (see settings.h): its keys in one table that the
// parser, the canonical text and the change description all follow.

#include "util/settings.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::text {

namespace {

// Turns settings text into Settings and back, and merges, resolves and compares the results.
// ParseSettingsFile and ParseSettingsPairs cut their text into lines or pairs and hand each to one
// Parser, which finds the key in kKeys, has Apply convert the value, and records either a field or
// a SettingsError. OverrideWith merges sources while plain and channel keys are still apart;
// ResolveSettings then folds the plain keys into each channel, so merging comes first. FormatValue
// leads back to text for FormatSettings and DescribeSettingsChange, and tells KeepEarlierValue
// whether a key is set. State lives only in a Parser, for one parse.
constexpr std::int32_t kMinutesPerDay = 24 * 60;
// 2097151 * 1024 is 2147482624, which a signed 32-bit integer holds; one KiB more would be
// 2147483648, which it does not.
constexpr std::uint64_t kMaxKb = 2097151;       // the largest size whose byte count fits 32 bits
constexpr std::uint64_t kMaxCount = INT32_MAX;  // keep, and the number of a max_age
// CR belongs here because lines are split at LF alone: Trim is what removes the CR of a CR LF line
// end.
constexpr std::string_view kBlanks = " \t\r\n";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A new field needs a row in kKeys and a case in Apply, FormatValue and KeepEarlierValue. A new
// member of the settings structs also has to be added to the merging, resolving and comparing
// functions below, which name their members one by one.
enum class Field { kLevel, kMaxKb, kKeep, kRotate, kMaxAge, kDurability };
// The first three select a ChannelSettings through ChannelOf; kGlobal marks a key whose value lies
// in Settings itself.
enum class Scope { kBoth, kSdk, kApi, kGlobal };

struct Key {
  std::string_view name;
  Field field;
  Scope scope;
};

// Every key, in the order of the canonical text.
constexpr Key kKeys[] = {
    {"level", Field::kLevel, Scope::kBoth},      {"sdk.level", Field::kLevel, Scope::kSdk},
    {"api.level", Field::kLevel, Scope::kApi},   {"max_kb", Field::kMaxKb, Scope::kBoth},
    {"sdk.max_kb", Field::kMaxKb, Scope::kSdk},  {"api.max_kb", Field::kMaxKb, Scope::kApi},
    {"keep", Field::kKeep, Scope::kBoth},        {"sdk.keep", Field::kKeep, Scope::kSdk},
    {"api.keep", Field::kKeep, Scope::kApi},     {"rotate", Field::kRotate, Scope::kGlobal},
    {"max_age", Field::kMaxAge, Scope::kGlobal}, {"durability", Field::kDurability, Scope::kGlobal},
};
// Also the "not found" index of the lookup in Parser::Take, and the size of its setOn_ array.
constexpr std::size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];

// The result is a view into the caller's text, not a copy. Text of blanks only gives an empty
// view; past that check a last non-blank character must exist, so the length below cannot go
// wrong.
std::string_view Trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// `text` in quotes, its control characters written as escapes, so that a
// message stays one line whatever the text held.
std::string Quoted(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string quoted = "'";
  for (const char c : text) {
    // Plain char may be signed, so bytes from 0x80 up could compare as less than 0x20. As unsigned
    // they reach the last branch and UTF-8 text passes through unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      quoted += "\\n";
    } else if (c == '\r') {
      quoted += "\\r";
    } else if (c == '\t') {
      quoted += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      // Two uppercase hex digits, high half first: byte 0x1B becomes \x1B.
      quoted += "\\x";
      quoted += kHex[byte >> 4];
      quoted += kHex[byte & 0xF];
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// A whole number of decimal digits only (no sign, no blanks) up to `max`.
std::optional<std::uint64_t> ParseDigits(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so value is at most max before the next multiplication. With the
    // 32-bit limits used here the 64-bit product cannot overflow, however long the text is.
    // Leading zeros are accepted: "007" is 7.
    if (value > max) return std::nullopt;
  }
  return value;
}

// A number as LogInit's threshold takes it: 32 bits, read as a signed value.
std::optional<LevelSetting> ParseLevelNumber(std::string_view text) {
  // The sign is taken off here because ParseDigits accepts digits only; a lone "-" leaves it an
  // empty text and fails.
  const bool negative = !text.empty() && text.front() == '-';
  const std::optional<std::uint64_t> magnitude =
      ParseDigits(negative ? text.substr(1) : text, negative ? 2147483648u : UINT32_MAX);
  if (!magnitude) return std::nullopt;
  // Anything that is negative as a signed 32-bit value turns the channel off: "-5" through its
  // sign, "4294967295" because it exceeds INT32_MAX. "-0" has magnitude 0 and goes on to become
  // kError.
  if (negative ? *magnitude > 0 : *magnitude > INT32_MAX) return LevelSetting::kOff;
  // Larger thresholds are folded into kDebug, so "7" gives kDebug and a parsed level is one of the
  // named values.
  if (*magnitude > static_cast<std::uint64_t>(LevelSetting::kDebug)) return LevelSetting::kDebug;
  return static_cast<LevelSetting>(*magnitude);
}

constexpr std::pair<std::string_view, LevelSetting> kLevelNames[] = {
    {"error", LevelSetting::kError}, {"warn", LevelSetting::kWarn}, {"info", LevelSetting::kInfo},
    {"debug", LevelSetting::kDebug}, {"off", LevelSetting::kOff},
};

// Names are tried first and match exactly, in lowercase; any other text has to be a number.
std::optional<LevelSetting> ParseLevel(std::string_view text) {
  for (const auto& [name, level] : kLevelNames) {
    if (text == name) return level;
  }
  return ParseLevelNumber(text);
}

// The number is a fallback for a value without a name, which ParseLevel does not produce.
std::string FormatLevel(LevelSetting level) {
  for (const auto& [name, value] : kLevelNames) {
    if (value == level) return std::string(name);
  }
  return std::to_string(static_cast<std::int32_t>(level));
}

// A number from 1 to `max` followed at once by one of `units` (each with its
// length in minutes): "30m", "12h", "7d". Returns the minutes.
std::optional<std::int64_t> ParseDuration(std::string_view text, std::string_view units, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  // Stays 0 only until the switch has run: an unknown unit returns from there.
  std::int64_t unitMinutes = 0;
  switch (text.back()) {
    case 'm':
      unitMinutes = 1;
      break;
    case 'h':
      unitMinutes = 60;
      break;
    case 'd':
      unitMinutes = kMinutesPerDay;
      break;
    default:
      return std::nullopt;
  }
  // A known unit may still be refused by the caller: ParseRotate passes "mh", so "every 1d" is bad
  // although max_age takes "1d".
  if (units.find(text.back()) == std::string_view::npos) return std::nullopt;
  // max bounds the count, not the minutes. The text before the unit must be digits alone, so "7 d"
  // and a bare "d" both fail.
  const std::optional<std::uint64_t> count = ParseDigits(text.substr(0, text.size() - 1), max);
  if (!count || *count == 0) return std::nullopt;
  // Multiplied in 64 bits: the largest max_age, 2147483647d, is about 3.1 million million minutes,
  // far beyond 32 bits.
  return static_cast<std::int64_t>(*count) * unitMinutes;
}

// Minutes in the largest unit that divides them.
std::string FormatDuration(std::int64_t minutes, bool days) {
  // Days are tried before hours, so 10080 gives "7d" rather than "168h"; 720 gives "12h" and 90,
  // which is no whole hour, "90m". Without days the result uses only units that ParseRotate reads
  // back.
  if (days && minutes % kMinutesPerDay == 0) return std::to_string(minutes / kMinutesPerDay) + "d";
  if (minutes % 60 == 0) return std::to_string(minutes / 60) + "h";
  return std::to_string(minutes) + "m";
}

// Takes 0 to 99, one character per digit: 5 gives "05".
std::string TwoDigits(std::int32_t value) {
  return std::string(1, static_cast<char>('0' + value / 10)) + static_cast<char>('0' + value % 10);
}

// "HH:MM" with two digits each, as the minute of the day.
std::optional<std::int32_t> ParseTimeOfDay(std::string_view text) {
  // The fixed length makes both substr calls below valid and forces two digits each: "02:30" gives
  // 150, while "2:30" is bad.
  if (text.size() != 5 || text[2] != ':') return std::nullopt;
  const std::optional<std::uint64_t> hour = ParseDigits(text.substr(0, 2), 23);
  const std::optional<std::uint64_t> minute = ParseDigits(text.substr(3, 2), 59);
  if (!hour || !minute) return std::nullopt;
  return static_cast<std::int32_t>(*hour * 60 + *minute);
}

// Writes *reason only when it returns nothing. Expects a value already trimmed, as Parser::Take
// passes it.
std::optional<RotateSetting> ParseRotate(std::string_view text, std::string* reason) {
  if (text == "size") return RotateSetting{0, 0};
  if (text == "hourly") return RotateSetting{60, 0};
  if (text == "daily") return RotateSetting{kMinutesPerDay, 0};

  constexpr std::string_view kDailyAt = "daily@";
  // substr stops at the end of a shorter text, so no length check is needed first. Once the prefix
  // matches, a bad time is reported as such instead of falling through to the general message.
  if (text.substr(0, kDailyAt.size()) == kDailyAt) {
    const std::optional<std::int32_t> at = ParseTimeOfDay(text.substr(kDailyAt.size()));
    if (!at) {
      *reason = Quoted(text) + " is not daily@HH:MM with a time from 00:00 to 23:59";
      return std::nullopt;
    }
    return RotateSetting{kMinutesPerDay, *at};
  }

  // "every", at least one blank, and the interval.
  constexpr std::string_view kEvery = "every";
  // The length test comes first because the last condition reads the character after the word;
  // "every" alone and "every6h" both fail here.
  const bool every = text.size() > kEvery.size() && text.substr(0, kEvery.size()) == kEvery &&
                     kBlanks.find(text[kEvery.size()]) != std::string_view::npos;
  if (!every) {
    *reason = Quoted(text) + " is not size, hourly, daily, daily@HH:MM or every <n>m/<n>h";
    return std::nullopt;
  }
  const std::string_view interval = Trim(text.substr(kEvery.size()));
  // Any count of minutes that could divide a day; the bound only keeps the
  // number small.
  const std::optional<std::int64_t> minutes = ParseDuration(interval, "mh", kMinutesPerDay);
  // The order matters: an empty result is caught before it is read, and ParseDuration refuses 0,
  // so the remainder never divides by zero. "every 6h" is 360 and divides 1440; "every 7m" leaves
  // 5 and is bad.
  if (!minutes || *minutes > kMinutesPerDay || kMinutesPerDay % *minutes != 0) {
    *reason = Quoted(text) + " is not an interval that divides a day evenly, from 1m to 24h";
    return std::nullopt;
  }
  return RotateSetting{static_cast<std::int32_t>(*minutes), 0};
}

std::string FormatRotate(const RotateSetting& rotate) {
  // Size-only comes first, since 0 would otherwise pass FormatDuration's whole-hour test and read
  // "every 0h". The daily and hourly cases also precede the general form, so "every 24h" comes
  // back as "daily" and "every 60m" as "hourly".
  if (rotate.intervalMinutes == 0) return "size";
  if (rotate.intervalMinutes == kMinutesPerDay) {
    if (rotate.atMinute == 0) return "daily";
    // 150 gives 150 / 60 = 2 and 150 % 60 = 30, so "daily@02:30".
    return "daily@" + TwoDigits(rotate.atMinute / 60) + ":" + TwoDigits(rotate.atMinute % 60);
  }
  if (rotate.intervalMinutes == 60) return "hourly";
  return "every " + FormatDuration(rotate.intervalMinutes, false);
}

// Read in both directions: Apply looks up the word, FormatDurability the value.
constexpr std::pair<std::string_view, DurabilitySetting> kDurabilityNames[] = {
    {"kernel", DurabilitySetting::kKernel},
    {"disk", DurabilitySetting::kDisk},
};

std::string FormatDurability(DurabilitySetting durability) {
  for (const auto& [name, value] : kDurabilityNames) {
    if (value == durability) return std::string(name);
  }
  return std::to_string(static_cast<std::int32_t>(durability));
}

// The channel fields the keys of `scope` set (rotate, max_age and durability
// set none; they are handed the plain ones and leave them alone).
template <typename S>
auto& ChannelOf(S& settings, Scope scope) {
  // S may be const: FormatSettings then gets a read-only channel, while Apply gets one it can
  // write to, from the same function.
  switch (scope) {
    case Scope::kSdk:
      return settings.sdk;
    case Scope::kApi:
      return settings.api;
    default:
      return settings.both;
  }
}

// Sets `key` from `value`, or returns why the value is bad.
std::optional<std::string> Apply(const Key& key, std::string_view value, Settings* settings) {
  // An empty result means success here and a text means failure. A field is written only after its
  // value has parsed in full, so a bad value leaves *settings unchanged.
  if (value.empty()) return std::string("no value");
  ChannelSettings* channel = &ChannelOf(*settings, key.scope);
  switch (key.field) {
    case Field::kLevel:
      if (const std::optional<LevelSetting> level = ParseLevel(value)) {
        channel->level = *level;
        return std::nullopt;
      }
      return Quoted(value) + " is not error, warn, info, debug, off or a 32-bit number";
    case Field::kMaxKb:
    case Field::kKeep: {
      // Both limits fit a signed 32-bit integer, so the narrowing cast below loses nothing.
      const std::uint64_t max = key.field == Field::kMaxKb ? kMaxKb : kMaxCount;
      const std::optional<std::uint64_t> number = ParseDigits(value, max);
      if (!number || *number == 0) return Quoted(value) + " is not a number from 1 to " + std::to_string(max);
      (key.field == Field::kMaxKb ? channel->maxKb : channel->keep) = static_cast<std::int32_t>(*number);
      return std::nullopt;
    }
    case Field::kRotate: {
      std::string reason;
      if (const std::optional<RotateSetting> rotate = ParseRotate(value, &reason)) {
        settings->rotate = *rotate;
        return std::nullopt;
      }
      return reason;
    }
    case Field::kMaxAge:
      if (const std::optional<std::int64_t> minutes = ParseDuration(value, "mhd", kMaxCount)) {
        settings->maxAgeMinutes = *minutes;
        return std::nullopt;
      }
      return Quoted(value) + " is not an age from 1 to " + std::to_string(kMaxCount) + " in m, h or d (30m, 12h, 7d)";
    case Field::kDurability:
      for (const auto& [name, durability] : kDurabilityNames) {
        if (value == name) {
          settings->durability = durability;
          return std::nullopt;
        }
      }
      return Quoted(value) + " is not kernel or disk";
  }
  return std::string("unknown key");
}

// The canonical value of `key` from the fields that hold it, when it is set:
// the channel's for a channel field, those of `process` (a Settings or a
// ResolvedSettings) for the others.
template <typename S>
std::optional<std::string> FormatValue(const Key& key, const ChannelSettings& channel, const S& process) {
  // A field that is not set breaks out to the empty result at the end, which callers read as "this
  // key is not set".
  switch (key.field) {
    case Field::kLevel:
      if (channel.level) return FormatLevel(*channel.level);
      break;
    case Field::kMaxKb:
      if (channel.maxKb) return std::to_string(*channel.maxKb);
      break;
    case Field::kKeep:
      if (channel.keep) return std::to_string(*channel.keep);
      break;
    case Field::kRotate:
      if (process.rotate) return FormatRotate(*process.rotate);
      break;
    case Field::kMaxAge:
      if (process.maxAgeMinutes) return FormatDuration(*process.maxAgeMinutes, true);
      break;
    case Field::kDurability:
      if (process.durability) return FormatDurability(*process.durability);
      break;
  }
  return std::nullopt;
}

// The parse of both syntaxes, one line or pair at a time.
class Parser {
 public:
  // `pairs` changes only the wording of messages; keys and values are handled alike for both
  // syntaxes.
  explicit Parser(bool pairs) : pairs_(pairs) {}

  // `line` must start at 1, because 0 in setOn_ means that the key has no value yet.
  void Take(std::size_t line, std::string_view text) {
    text = Trim(text);
    if (text.empty()) return;
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) return Reject(line, text, {}, "no '='");
    const std::string_view name = Trim(text.substr(0, equals));
    if (name.empty()) return Reject(line, text, {}, "no key before '='");

    std::size_t index = 0;
    while (index < kKeyCount && kKeys[index].name != name) ++index;
    if (index == kKeyCount) return Reject(line, text, name, "unknown key");
    // Tested before Apply, so a repeated key cannot overwrite the first value, even when the new
    // one is good.
    if (setOn_[index] != 0) {
      return Reject(line, text, name,
                    pairs_ ? "given twice" : "given twice (first on line " + std::to_string(setOn_[index]) + ")");
    }
    if (std::optional<std::string> reason = Apply(kKeys[index], Trim(text.substr(equals + 1)), &result_.settings)) {
      return Reject(line, text, name, std::move(*reason));
    }
    // Recorded only after Apply succeeded. With max_kb=abc followed by max_kb=5 the first is
    // reported and the second taken; a third max_kb would then be "given twice".
    setOn_[index] = line;
  }

  // Moves the result out, so it is the last call on a parser; the && makes callers show that with
  // std::move.
  ParsedSettings Result() && { return std::move(result_); }

 private:
  void Reject(std::size_t line, std::string_view text, std::string_view key, std::string reason) {
    SettingsError error;
    error.line = line;
    error.key = std::string(key);
    // The parameter is empty-handed after this move, so the message below is built from
    // error.reason.
    error.reason = std::move(reason);
    if (pairs_) {
      error.message = Quoted(text) + ": " + error.reason;
    } else {
      // The key names the place when there is one; otherwise the whole trimmed line is quoted,
      // since nothing shorter identifies it.
      error.message =
          "line " + std::to_string(line) + ": " + (key.empty() ? Quoted(text) : error.key) + ": " + error.reason;
    }
    result_.errors.push_back(std::move(error));
  }

  const bool pairs_;
  ParsedSettings result_;
  // The line or pair that set each key of kKeys, 0 while none has.
  std::size_t setOn_[kKeyCount] = {};
};

// An empty `later` means "not given" and leaves the earlier value, so a later source cannot unset
// a key.
template <typename T>
void Override(std::optional<T>* earlier, const std::optional<T>& later) {
  if (later) *earlier = later;
}

void Override(ChannelSettings* earlier, const ChannelSettings& later) {
  Override(&earlier->level, later.level);
  Override(&earlier->maxKb, later.maxKb);
  Override(&earlier->keep, later.keep);
}

// Starts from the plain values and lays the channel's over them: plain level=info and keep=5 with
// a channel level=debug give debug and 5.
ChannelSettings Resolve(const ChannelSettings& plain, const ChannelSettings& channel) {
  ChannelSettings resolved = plain;
  Override(&resolved, channel);
  return resolved;
}

}  // namespace

void Settings::OverrideWith(const Settings& later) {
  Override(&both, later.both);
  Override(&sdk, later.sdk);
  Override(&api, later.api);
  Override(&rotate, later.rotate);
  Override(&maxAgeMinutes, later.maxAgeMinutes);
  Override(&durability, later.durability);
}

ResolvedSettings ResolveSettings(const Settings& settings) {
  // The values are matched by position with the members of ResolvedSettings. The first two have
  // the same type, so swapping them would compile and exchange the channels.
  return ResolvedSettings{Resolve(settings.both, settings.sdk), Resolve(settings.both, settings.api), settings.rotate,
                          settings.maxAgeMinutes, settings.durability};
}

ParsedSettings ParseSettingsFile(std::string_view text) {
  // Must happen before the first line is cut, or the mark would become part of the first key and
  // make it unknown.
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());
  Parser parser(false);
  std::size_t line = 1;
  for (;; ++line) {
    const std::size_t end = text.find('\n');
    const std::string_view content = text.substr(0, end);
    // The comment is cut after the line has been isolated, so a `#` hides only the rest of its own
    // line. Empty lines are handed over too, which keeps the count in step with the text.
    parser.Take(line, content.substr(0, content.find('#')));
    // Tested after Take, so a last line without LF is still read. A final LF yields one more,
    // empty line, which Take ignores.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::move(parser).Result();
}

ParsedSettings ParseSettingsPairs(std::string_view text) {
  Parser parser(true);
  for (std::size_t pair = 1;; ++pair) {
    // Only `;` separates. A line feed between two settings does not: "level=info\nkeep=3" is a
    // single pair whose value is bad.
    const std::size_t end = text.find(';');
    parser.Take(pair, text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::move(parser).Result();
}

bool ParseSettingsPairsStrict(std::string_view text, Settings* settings, std::string* error) {
  // Parsed into a local result first, so that nothing reaches *settings before every pair is known
  // to be good.
  ParsedSettings parsed = ParseSettingsPairs(text);
  if (!parsed.errors.empty()) {
    *error = std::move(parsed.errors.front().message);
    return false;
  }
  *settings = std::move(parsed.settings);
  return true;
}

std::string FormatSettings(const Settings& settings) {
  std::string text;
  for (const Key& key : kKeys) {
    // For rotate, max_age and durability ChannelOf hands over the plain channel, which FormatValue
    // does not read for them.
    const std::optional<std::string> value = FormatValue(key, ChannelOf(settings, key.scope), settings);
    if (!value) continue;
    if (!text.empty()) text += ';';
    text.append(key.name).append("=").append(*value);
  }
  return text;
}

bool KeepEarlierValue(const Settings& earlier, std::string_view key, Settings* settings) {
  for (const Key& known : kKeys) {
    if (known.name != key) continue;
    // FormatValue serves as a presence test that works for every key, whatever the type of its
    // field; the text itself is dropped.
    const auto has = [&known](const Settings& from) {
      return FormatValue(known, ChannelOf(from, known.scope), from).has_value();
    };
    // A key can be reported as bad and still have a value, since "given twice" keeps the first
    // one. That newer value must not be replaced by the earlier reading's.
    if (has(*settings) || !has(earlier)) return false;
    ChannelSettings& to = ChannelOf(*settings, known.scope);
    const ChannelSettings& from = ChannelOf(earlier, known.scope);
    switch (known.field) {
      case Field::kLevel:
        to.level = from.level;
        break;
      case Field::kMaxKb:
        to.maxKb = from.maxKb;
        break;
      case Field::kKeep:
        to.keep = from.keep;
        break;
      case Field::kRotate:
        settings->rotate = earlier.rotate;
        break;
      case Field::kMaxAge:
        settings->maxAgeMinutes = earlier.maxAgeMinutes;
        break;
      case Field::kDurability:
        settings->durability = earlier.durability;
        break;
    }
    return true;
  }
  // Reached when `key` matches no name in kKeys, such as an unknown key or the empty key of a line
  // without '='.
  return false;
}

std::string DescribeSettingsChange(const ResolvedSettings& before, const ResolvedSettings& after) {
  std::string text;
  for (const Key& key : kKeys) {
    if (key.scope == Scope::kBoth) continue;  // resolved values are per channel
    const auto valueIn = [&key](const ResolvedSettings& resolved) {
      // Keys that are not per channel also take the sdk branch; their values come from `resolved`
      // itself.
      return FormatValue(key, key.scope == Scope::kApi ? resolved.api : resolved.sdk, resolved);
    };
    const std::optional<std::string> old = valueIn(before);
    const std::optional<std::string> now = valueIn(after);
    // Canonical texts are compared, and two unset values count as equal. A value that appears or
    // disappears differs: rotate going from unset to 60 minutes reads "rotate: unset -> hourly".
    if (old == now) continue;
    if (!text.empty()) text += ", ";
    text.append(key.name).append(": ").append(old.value_or("unset")).append(" -> ").append(now.value_or("unset"));
  }
  return text;
}

// The optional rotate fields are compared through this operator in the comparisons of Settings and
// ResolvedSettings below.
bool operator==(const RotateSetting& a, const RotateSetting& b) {
  return a.intervalMinutes == b.intervalMinutes && a.atMinute == b.atMinute;
}

// An unset field equals only another unset field, never a set one, whatever its value.
bool operator==(const ChannelSettings& a, const ChannelSettings& b) {
  return a.level == b.level && a.maxKb == b.maxKb && a.keep == b.keep;
}

// Compares the keys as given, not their effect: level=info differs from
// sdk.level=info;api.level=info, although both resolve to the same values. Compare the
// ResolvedSettings to learn whether anything in force differs.
bool operator==(const Settings& a, const Settings& b) {
  return a.both == b.both && a.sdk == b.sdk && a.api == b.api && a.rotate == b.rotate &&
         a.maxAgeMinutes == b.maxAgeMinutes && a.durability == b.durability;
}

bool operator==(const ResolvedSettings& a, const ResolvedSettings& b) {
  return a.sdk == b.sdk && a.api == b.api && a.rotate == b.rotate && a.maxAgeMinutes == b.maxAgeMinutes &&
         a.durability == b.durability;
}

}  // namespace velmora::text
