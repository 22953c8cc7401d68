// SPDX-License-Identifier: MIT
// The log-line parser of the tests (log_line.h).

// <regex> comes first, so that the libstdc++ headers it brings in are read
// under the pragma: with AddressSanitizer, g++ 12 warns falsely about
// std::function members inside the regex compiler being used uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#else
#include <regex>
#endif

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/log_line.h"
#include "support/temp_dir.h"

namespace velmora::test {

namespace {

// The expression of the document's one code block marked "regex".
const std::regex& LogLineRegex() {
  static const std::regex expression = [] {
    const std::string doc = ReadFile(VELMORA_LOG_FORMAT_DOC);
    const std::string open = "```regex\n";
    const std::size_t start = doc.find(open);
    const std::size_t end = start == std::string::npos ? start : doc.find("\n```", start + open.size());
    if (end == std::string::npos) throw std::runtime_error("no ```regex block in " VELMORA_LOG_FORMAT_DOC);
    return std::regex(doc.substr(start + open.size(), end - start - open.size()), std::regex::ECMAScript);
  }();
  return expression;
}

}  // namespace

bool ParseLogLine(std::string_view text, LogLine* line) {
  std::cmatch m;
  if (!std::regex_match(text.data(), text.data() + text.size(), m, LogLineRegex())) return false;
  *line = LogLine{};
  if (m[1].matched) {
    line->header = true;
    line->stamp = m[1];
    return true;
  }
  line->stamp = m[2];
  line->zoneHours = m[3];
  line->zoneMinutes = m[4];
  line->level = m[5];
  line->tag = m[6];
  line->file = m[7];
  line->line = std::stol(m[8]);
  line->function = m[9];
  line->pid = std::stoull(m[10]);
  line->tid = std::stoull(m[11]);
  line->message = m[12];
  return true;
}

std::vector<LogLine> ParseLog(const std::string& text) {
  std::vector<LogLine> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "log text does not end in CR LF: " << text.substr(start, 200);
      break;
    }
    LogLine line;
    const std::string_view raw(text.data() + start, end - start);
    if (ParseLogLine(raw, &line)) {
      lines.push_back(line);
    } else {
      ADD_FAILURE() << "line does not match the documented expression: " << raw.substr(0, 300);
    }
    start = end + 2;
  }
  return lines;
}

std::vector<std::string> Messages(const std::vector<LogLine>& lines) {
  std::vector<std::string> messages;
  for (const LogLine& l : lines) {
    if (!l.header) messages.push_back(l.message);
  }
  return messages;
}

bool MatchesRegex(const std::string& text, const std::string& expression) {
  return std::regex_match(text, std::regex(expression, std::regex::ECMAScript));
}

}  // namespace velmora::test
