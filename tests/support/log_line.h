// SPDX-License-Identifier: MIT
// The lines of a log file as the tests read them: split by the one regular
// expression that docs/log-format.md gives for every header and message line,
// read from that document, so that the tests and the document cannot drift
// apart.

#ifndef VELMORA_TESTS_SUPPORT_LOG_LINE_H
#define VELMORA_TESTS_SUPPORT_LOG_LINE_H

#include <string>
#include <string_view>
#include <vector>

namespace velmora::test {

// How every header line starts; the local time follows.
inline constexpr char kHeaderStart[] = "Logone(v3.0) Begin Time:";

// One line of a log file, split into the expression's groups.
struct LogLine {
  bool header = false;
  std::string stamp;  // local time, "2024-03-14 13:05:09.042"
  std::string zoneHours, zoneMinutes;
  std::string level, tag, file, function, message;
  long line = 0;
  unsigned long long pid = 0, tid = 0;
};

// Parses one line without its LF (a CR before it may stay); false when the
// expression rejects the line. libstdc++'s matcher goes one call deeper for
// every byte: lines of several KiB need a deep stack (under AddressSanitizer
// a line of about 5 KiB fills 8 MiB).
bool ParseLogLine(std::string_view text, LogLine* line);
// Every line of a log file's text; a test failure for any line that does not
// parse or a text that does not end in CR LF.
std::vector<LogLine> ParseLog(const std::string& text);
// The message lines' texts, in order.
std::vector<std::string> Messages(const std::vector<LogLine>& lines);

// std::regex_match of the whole text with an ECMAScript expression.
bool MatchesRegex(const std::string& text, const std::string& expression);

}  // namespace velmora::test

#endif
