// SPDX-License-Identifier: MIT
// The lines of a log as velmora-cat sees them: what kind each physical line
// is, the time and level of a message line, the filters of the command line,
// and the buffered standard output the chosen lines go to.

#ifndef VELMORA_TOOLS_VELMORA_CAT_LINES_H
#define VELMORA_TOOLS_VELMORA_CAT_LINES_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "system.h"

namespace velmora::cat {

// The start of every header line.
constexpr const char kHeaderStart[] = "Logone(v3.0) Begin Time:";
// The start of the lines the archive thread appends to a rotated file it
// could not archive; they end in a bare LF.
constexpr const char kNoteStart[] = "LigOneImpl : ";

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day);

// The time of a message line.
struct LineTime {
  std::int64_t localMs;  // the local time as written, counted as if it were UTC, in ms since the epoch
  int zoneMinutes;       // minutes east of UTC as the line gives them
  std::int64_t UtcMs() const { return localMs - static_cast<std::int64_t>(zoneMinutes) * 60000; }
};

// Splits the prefix of a message line (without its line end): its time, zone
// and level (0 error .. 3 debug). False when the text is no message line.
bool ParseMessageLine(const char* text, std::size_t size, LineTime* time, int* level);
// The local time of a header line, counted as in LineTime::localMs; false
// when the text is no header line.
bool ParseHeaderLine(const char* text, std::size_t size, std::int64_t* localMs);
// The moment of a local time (counted as in LineTime::localMs) in the
// system's zone (TZ): for a header line of a file that shows no zone.
std::int64_t SystemLocalToUtcMs(std::int64_t localMs);

// A bound of --since or --until: a local time compared with the lines' local
// times as written, or a moment (a time with a zone) compared with the
// moment each line gives with its zone.
struct TimeBound {
  bool set = false;
  bool zoned = false;
  std::int64_t ms = 0;  // local ms as in LineTime::localMs, or UTC ms when zoned
};

// "YYYY-MM-DD", optionally followed by " " or "T" and "hh:mm", ":ss" and
// ".fff", and a zone "Z", "+hh", "+hh:mm" or "+hhmm" (or "-"). False when the
// text has another form or a field is out of range.
bool ParseTimeBound(const std::string& text, TimeBound* bound);

// What the command line asks for.
struct Filters {
  TimeBound since;  // lines at or after it
  TimeBound until;  // lines before it
  int maxLevel = 3;
  const Pattern* grep = nullptr;  // message lines whose text (without line end) matches
  bool headers = false;           // print header lines and archive failure notes
  bool crlf = false;              // keep each line's CR before its LF

  bool SelectsMessages() const { return since.set || until.set || maxLevel < 3 || grep != nullptr; }
};

// Standard output, written in large blocks. A failed write is reported and
// ends the program with status 1; on Linux a closed pipe ends it by SIGPIPE,
// as it ends cat.
class Output {
 public:
  Output() = default;
  ~Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void Append(const char* data, std::size_t size);
  void Put(char c) {
    if (used_ == sizeof buffer_) Flush();
    buffer_[used_++] = c;
  }
  void Flush();

 private:
  char buffer_[256 * 1024];
  std::size_t used_ = 0;
};

// How a piece handed to LinePrinter::Line ends.
enum class LineEnd {
  kLf,         // the line ended with an LF, which is not part of the text
  kEndOfData,  // the file ended without a line end
  kContinues,  // a piece of a line too long for the buffer; more of it follows
};

// Chooses and prints lines. A physical line that is neither a header, a
// message line nor an archive note belongs to the message line before it (a
// message that held a line break) and is printed when that one is.
class LinePrinter {
 public:
  LinePrinter(const Filters& filters, Output& out) : filters_(filters), out_(out) {}

  // A new file begins; `zoneMinutes` (when known) is the zone of its first
  // message line, used to place its header lines among zoned time bounds.
  void BeginFile(bool zoneKnown, int zoneMinutes);
  // One physical line or a piece of one (see LineEnd), without its LF.
  void Line(char* text, std::size_t size, LineEnd end);

  std::uint64_t printed() const { return printed_; }

 private:
  bool Chosen(char* text, std::size_t size);
  bool TimeAdmits(const LineTime& time) const;
  bool LocalTimeAdmits(std::int64_t localMs) const;

  const Filters& filters_;
  Output& out_;
  bool zoneKnown_ = false;
  int zoneMinutes_ = 0;
  bool inLongLine_ = false;      // the pieces after the first of a long line
  bool longLineChosen_ = false;  // and whether it is printed
  bool messageChosen_ = true;    // the last message line of the file was printed
  bool messageTimeIn_ = true;    // and lay within the time bounds
  bool messageSeen_ = false;
  std::uint64_t printed_ = 0;
};

}  // namespace velmora::cat

#endif
