// SPDX-License-Identifier: MIT
// velmora-cat's lines (lines.h): the kind of each line, the time and level of
// a message line, the filters, the buffered output.

#include "lines.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace velmora::cat {

namespace {

// The closing NUL of the array is left out, since a line in memory does not carry it after the
// prefix.
constexpr std::size_t kHeaderStartSize = sizeof kHeaderStart - 1;
constexpr std::size_t kNoteStartSize = sizeof kNoteStart - 1;

bool StartsWith(const char* text, std::size_t size, const char* start, std::size_t startSize) {
  // The size is compared first, so memcmp never reads beyond a line shorter than the prefix. The
  // text needs no closing NUL.
  return size >= startSize && std::memcmp(text, start, startSize) == 0;
}

// Reads exactly `count` digits at `*p` (within `end`) as a number.
bool Digits(const char** p, const char* end, int count, int* value) {
  // On failure neither `*p` nor `*value` changes; both are set only once every digit has been
  // read. Callers ask for at most four digits, so the int cannot overflow.
  if (end - *p < count) return false;
  int v = 0;
  for (int i = 0; i < count; ++i) {
    const char c = (*p)[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *p += count;
  *value = v;
  return true;
}

bool Expect(const char** p, const char* end, char c) {
  // The end is tested before the character is read, so a line that stops early is a mismatch. `*p`
  // moves only on a match.
  if (*p == end || **p != c) return false;
  ++*p;
  return true;
}

// The local time stamp "%d-%02d-%02d %02d:%02d:%02d.%03d" at `*p`.
bool LocalStamp(const char** p, const char* end, std::int64_t* localMs) {
  std::int64_t year = 0;
  int digits = 0;
  // The year is written without a fixed width, so it is read up to the first non-digit. Nine
  // digits are the limit; a tenth stays unread and then fails as the missing '-'.
  while (*p < end && **p >= '0' && **p <= '9' && digits < 9) {
    year = year * 10 + (**p - '0');
    ++*p;
    ++digits;
  }
  int month, day, hour, minute, second, ms;
  // The fields are read strictly from left to right, each step moving `*p`. After a failure `*p`
  // may stand in the middle of the stamp, so callers give up the line instead of reading on.
  if (digits == 0 || !Expect(p, end, '-') || !Digits(p, end, 2, &month) || !Expect(p, end, '-') ||
      !Digits(p, end, 2, &day) || !Expect(p, end, ' ') || !Digits(p, end, 2, &hour) || !Expect(p, end, ':') ||
      !Digits(p, end, 2, &minute) || !Expect(p, end, ':') || !Digits(p, end, 2, &second) || !Expect(p, end, '.') ||
      !Digits(p, end, 3, &ms)) {
    return false;
  }
  // The result counts the clock reading as if it were UTC, with no zone applied: 1970-01-02
  // 00:00:01.005 gives 86400000 + 1005 = 86401005.
  if (month < 1 || month > 12 || day < 1 || day > 31) return false;
  *localMs = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400000 +
             ((hour * 60 + minute) * 60 + second) * 1000LL + ms;
  return true;
}

}  // namespace

std::int64_t SystemLocalToUtcMs(std::int64_t localMs) {
  // Rounds down also below zero, so the milliseconds added back at the end stay within 0 to 999:
  // -1 gives second -1 and remainder 999.
  const std::int64_t seconds = localMs >= 0 ? localMs / 1000 : (localMs - 999) / 1000;
  const std::time_t asUtc = static_cast<std::time_t>(seconds);
  std::tm fields{};
  UtcFields(asUtc, &fields);
  // A negative value leaves it to mktime to find out whether daylight saving time applied at that
  // local time.
  fields.tm_isdst = -1;
  const std::time_t moment = std::mktime(&fields);
  return static_cast<std::int64_t>(moment) * 1000 + (localMs - seconds * 1000);
}

std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // is the last day of its year.
  year -= month <= 2;
  // Division rounds toward zero, so negative years are shifted first to keep yearOfEra within 0 to
  // 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
  // Five months from March on have 153 days together, and the formula spreads them correctly:
  // March starts at 0, April at (153 + 2) / 5 = 31.
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 2000-03-01 the era is 5 and dayOfEra 0, giving 730485 - 719468 = 11017.
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

bool ParseMessageLine(const char* text, std::size_t size, LineTime* time, int* level) {
  const char* p = text;
  const char* end = text + size;
  // The zone follows the milliseconds with no separator: in ".678008:00][INFO]" the stamp takes
  // exactly "678", and "008:00" is left for the zone. `time` may be partly filled when the
  // function returns false.
  if (!Expect(&p, end, '[') || !LocalStamp(&p, end, &time->localMs)) return false;
  // Zone hours: "-05" when negative, "008" otherwise; the minutes carry no
  // sign, and hours of 0 lose theirs.
  int hours, minutes;
  bool negative = false;
  if (p < end && *p == '-') {
    ++p;
    negative = true;
    if (!Digits(&p, end, 2, &hours)) return false;
  } else if (!Digits(&p, end, 3, &hours)) {
    return false;
  }
  if (!Expect(&p, end, ':') || !Digits(&p, end, 2, &minutes) || !Expect(&p, end, ']') || !Expect(&p, end, '[')) {
    return false;
  }
  // The sign applies to hours and minutes together: "-03:30" gives -(180 + 30) = -210.
  time->zoneMinutes = negative ? -(hours * 60 + minutes) : hours * 60 + minutes;
  // The position in this table is the level, from 0 for ERROR to 3 for DEBUG. LinePrinter::Chosen
  // compares it with maxLevel, so the order must stay.
  static const struct {
    const char* name;
    std::size_t size;
  } kLevels[] = {{"ERROR]", 6}, {"WARN]", 5}, {"INFO]", 5}, {"DEBUG]", 6}};
  for (int i = 0; i < 4; ++i) {
    if (StartsWith(p, static_cast<std::size_t>(end - p), kLevels[i].name, kLevels[i].size)) {
      *level = i;
      return true;
    }
  }
  return false;
}

bool ParseHeaderLine(const char* text, std::size_t size, std::int64_t* localMs) {
  if (!StartsWith(text, size, kHeaderStart, kHeaderStartSize)) return false;
  const char* p = text + kHeaderStartSize;
  const char* end = text + size;
  if (!LocalStamp(&p, end, localMs)) return false;
  // Nothing may follow the stamp except one '\r', left over from a CRLF line end.
  return p == end || (p + 1 == end && *p == '\r');
}

bool ParseTimeBound(const std::string& text, TimeBound* bound) {
  const char* p = text.c_str();
  const char* end = p + text.size();
  int year, month, day, hour = 0, minute = 0, second = 0, ms = 0;
  if (!Digits(&p, end, 4, &year) || !Expect(&p, end, '-') || !Digits(&p, end, 2, &month) || !Expect(&p, end, '-') ||
      !Digits(&p, end, 2, &day)) {
    return false;
  }
  // The separator is taken only when a digit follows. A space before 'Z' or a sign thus remains
  // for the zone below, so a bare date can carry a zone too.
  if (p < end && (*p == ' ' || *p == 'T') && end - p > 1 && p[1] >= '0' && p[1] <= '9') {
    ++p;
    if (!Digits(&p, end, 2, &hour) || !Expect(&p, end, ':') || !Digits(&p, end, 2, &minute)) return false;
    if (p < end && *p == ':') {
      ++p;
      if (!Digits(&p, end, 2, &second)) return false;
      if (p < end && *p == '.') {
        ++p;
        int digits = 0;
        while (p < end && *p >= '0' && *p <= '9' && digits < 3) {
          ms = ms * 10 + (*p++ - '0');
          ++digits;
        }
        // The fraction is filled up to three digits: ".5" reads 5 and becomes 500. A fourth digit
        // stays unread and is refused as an unknown zone.
        if (digits == 0) return false;
        while (digits++ < 3) ms *= 10;
      }
    }
  }
  // Second 60 is let through for leap seconds; it counts as second 0 of the next minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
  std::int64_t ms64 = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400000 +
                      ((hour * 60 + minute) * 60 + second) * 1000LL + ms;

  // Without a zone the bound stays a local clock reading, which TimeAdmits compares with each
  // line's own local time.
  bound->zoned = false;
  if (p < end && *p == ' ') ++p;
  if (p < end) {
    if (*p == 'Z' && p + 1 == end) {
      ++p;
    } else if (*p == '+' || *p == '-') {
      const bool west = *p++ == '-';
      int zoneHours, zoneMinutes = 0;
      if (!Digits(&p, end, 2, &zoneHours)) return false;
      if (p < end && *p == ':') ++p;
      if (p < end && !Digits(&p, end, 2, &zoneMinutes)) return false;
      if (zoneHours > 23 || zoneMinutes > 59) return false;
      const std::int64_t offset = (zoneHours * 60 + zoneMinutes) * 60000LL;
      // East of Greenwich local clocks are ahead, so the offset is taken off to reach UTC: 12:00
      // at +08:00 becomes 04:00.
      ms64 -= west ? -offset : offset;
    } else {
      return false;
    }
    if (p != end) return false;
    bound->zoned = true;
  }
  bound->set = true;
  bound->ms = ms64;
  return true;
}

namespace {

void WriteOrExit(const char* data, std::size_t size) {
  // Returns only when the write succeeded; otherwise the program ends with status 1, so the
  // callers have no error to handle.
  if (WriteOut(data, size)) return;
  std::fprintf(stderr, "velmora-cat: cannot write standard output: %s\n", std::strerror(errno));
  std::exit(1);
}

}  // namespace

void Output::Append(const char* data, std::size_t size) {
  // Compares with the room left, which cannot wrap because `used_` never exceeds the buffer.
  // Flushing first keeps earlier bytes ahead of these.
  if (size > sizeof buffer_ - used_) {
    Flush();
    if (size > sizeof buffer_) {
      // Written straight through: the buffer is empty now.
      WriteOrExit(data, size);
      return;
    }
  }
  std::memcpy(buffer_ + used_, data, size);
  used_ += size;
}

void Output::Flush() {
  WriteOrExit(buffer_, used_);
  used_ = 0;
}

void LinePrinter::BeginFile(bool zoneKnown, int zoneMinutes) {
  zoneKnown_ = zoneKnown;
  zoneMinutes_ = zoneMinutes;
  // Forgets the last file's state, so an unfinished long line or a message's verdict cannot carry
  // over. Notes ahead of the first message count as within the time range. The count in `printed_`
  // is left as it is.
  inLongLine_ = false;
  messageSeen_ = false;
  messageChosen_ = true;
  messageTimeIn_ = true;
}

bool LinePrinter::TimeAdmits(const LineTime& time) const {
  const auto admits = [&time](const TimeBound& b) { return b.zoned ? time.UtcMs() : time.localMs; };
  // The range includes `since` and excludes `until`: from 10:00 until 11:00 admits 10:59:59.999
  // but not 11:00:00.000.
  if (filters_.since.set && admits(filters_.since) < filters_.since.ms) return false;
  if (filters_.until.set && admits(filters_.until) >= filters_.until.ms) return false;
  return true;
}

bool LinePrinter::LocalTimeAdmits(std::int64_t localMs) const {
  if (!filters_.since.set && !filters_.until.set) return true;
  LineTime time{localMs, zoneMinutes_};
  // A header line states no zone. When the file's is unknown, the system's zone at that moment
  // stands in: local 08:00 for UTC 00:00 gives 480 minutes.
  if (!zoneKnown_) time.zoneMinutes = static_cast<int>((localMs - SystemLocalToUtcMs(localMs)) / 60000);
  return TimeAdmits(time);
}

bool LinePrinter::Chosen(char* text, std::size_t size) {
  if (size > 0 && text[0] == 'L') {
    std::int64_t localMs;
    if (ParseHeaderLine(text, size, &localMs)) return filters_.headers && LocalTimeAdmits(localMs);
    // A note has no time of its own, so it follows the time verdict of the last message, whatever
    // that message's level or text. A line ending in '\r' is not taken for a note and is judged
    // below.
    if (StartsWith(text, size, kNoteStart, kNoteStartSize) && text[size - 1] != '\r') {
      return filters_.headers && messageTimeIn_;
    }
  }
  if (!filters_.SelectsMessages()) return true;

  LineTime time;
  int level;
  // A line that does not parse as a message belongs to the one before it and shares its verdict.
  // Before the first message there is none to follow, so it is dropped.
  if (!ParseMessageLine(text, size, &time, &level)) return messageSeen_ ? messageChosen_ : false;
  messageSeen_ = true;
  messageTimeIn_ = TimeAdmits(time);
  messageChosen_ = messageTimeIn_ && level <= filters_.maxLevel;
  // The pattern search comes last, only for messages that time and level have already let through.
  if (messageChosen_ && filters_.grep != nullptr) {
    std::size_t length = size;
    if (length > 0 && text[length - 1] == '\r') --length;
    // The caller leaves a byte of room after every piece.
    messageChosen_ = filters_.grep->Matches(text, length);
  }
  return messageChosen_;
}

void LinePrinter::Line(char* text, std::size_t size, LineEnd end) {
  // A long line arrives in pieces and is judged by its first one alone; the later pieces, which
  // lack the line's start, reuse that verdict.
  const bool chosen = inLongLine_ ? longLineChosen_ : Chosen(text, size);
  if (end == LineEnd::kContinues) {
    inLongLine_ = true;
    longLineChosen_ = chosen;
    if (chosen) out_.Append(text, size);
    return;
  }
  inLongLine_ = false;
  if (!chosen) return;
  // Reached only for the last piece, so a long line counts once however many pieces it had.
  ++printed_;
  if (!filters_.crlf && size > 0 && text[size - 1] == '\r') --size;
  out_.Append(text, size);
  out_.Put('\n');
}

}  // namespace velmora::cat
