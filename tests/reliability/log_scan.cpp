// SPDX-License-Identifier: MIT
// A log directory read whole and its texts taken apart (log_scan.h).

#include "log_scan.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive_support.h"
#include "crash_message.h"
#include "support/temp_dir.h"

namespace velmora::reliability {

namespace {

constexpr std::string_view kNoteStart = "LigOneImpl : ";
// 23 characters. sizeof also counts the closing NUL, hence the minus one; a stamp with a
// five-digit year would be 24 long and fail the length check.
constexpr std::size_t kStampLength = sizeof "2024-03-14 13:05:09.042" - 1;

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// A line the library can have written: the expression's own checks, and
// what it leaves open.
bool IsWholeLine(std::string_view text, LogLine* line) {
  // With "x\r\r\n" the search for CR LF stops at the second CR and leaves "x\r" as the line, so a
  // stray CR shows up here as the last character.
  if (text.empty() || text.back() == '\r' || !velmora::test::ParseLogLine(text, line)) return false;
  if (line->stamp.size() != kStampLength) return false;
  return line->header || (line->tag.empty() && line->file.find_first_of("/\\") == std::string::npos);
}

}  // namespace

// Cuts the text at each CR LF and sorts every piece into header, message or broken line, then
// walks the remainder by bare LF. An empty text gives a report of zeros, and an empty `onMessage`
// is allowed.
TextReport ScanText(std::string_view text, const std::function<void(const LogLine&)>& onMessage) {
  TextReport report;
  std::size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    const std::size_t end = text.find("\r\n", start);
    if (end == std::string_view::npos) break;
    const std::string_view line = text.substr(start, end - start);
    LogLine parsed;
    if (!IsWholeLine(line, &parsed)) {
      report.brokenLines.emplace_back(start, std::string(line.substr(0, 200)));
    } else if (parsed.header) {
      ++report.headers;
      // Holds for the very first line alone: a broken or message line in front of a header clears
      // `first` as well.
      if (first) report.startsWithHeader = true;
    } else {
      ++report.messages;
      if (onMessage) onMessage(parsed);
    }
    first = false;
    start = end + 2;
  }
  // What follows the last CR LF: nothing, the archive thread's notes (each
  // ends in a bare LF), or a line cut off.
  std::string_view rest = text.substr(start);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    // A note must have both the prefix and its LF. "LigOneImpl : a\nabc" counts one note, then
    // "abc" marks the text as torn and ends the loop.
    if (rest.substr(0, kNoteStart.size()) != kNoteStart || end == std::string_view::npos) {
      report.tornAtEnd = true;
      break;
    }
    ++report.notes;
    rest = rest.substr(end + 1);
  }
  return report;
}

void ForEachLogText(const std::string& nativeDirectory, const std::function<void(const LogText&)>& onText,
                    std::vector<std::string>* unreadableZips) {
  for (const std::string& name : velmora::test::ListDir(nativeDirectory)) {
    const std::string path = nativeDirectory + "/" + name;
    if (EndsWith(name, ".zip")) {
      const auto entries = archive::test::ReadZip(path);
      // An empty result is the one sign of failure looked at, so a zip that yields no entries is
      // listed too.
      if (entries.empty() && unreadableZips != nullptr) unreadableZips->push_back(name);
      // The LogText is a temporary that ends with the call; a callback that wants to keep it must
      // copy it, as ReadLogDirectory does.
      for (const auto& entry : entries) onText(LogText{name + ":" + entry.name, Source::kZipEntry, entry.data});
    } else if (EndsWith(name, "_old.log")) {
      onText(LogText{name, Source::kRotated, velmora::test::ReadFile(path)});
    } else if (EndsWith(name, ".log")) {
      onText(LogText{name, Source::kLive, velmora::test::ReadFile(path)});
    }
  }
}

std::vector<LogText> ReadLogDirectory(const std::string& nativeDirectory, std::vector<std::string>* unreadableZips) {
  std::vector<LogText> texts;
  ForEachLogText(
      nativeDirectory, [&texts](const LogText& text) { texts.push_back(text); }, unreadableZips);
  return texts;
}

// "a.zip" and "a_old.log" both give "a", which lets TakeCensus pair them; a name with neither
// ending comes back unchanged.
std::string RotationOf(const std::string& name) {
  for (const std::string_view end : {std::string_view(".zip"), std::string_view("_old.log")}) {
    if (EndsWith(name, end)) return name.substr(0, name.size() - end.size());
  }
  return name;
}

Census TakeCensus(const std::string& nativeDirectory, bool channels) {
  Census census;
  auto count = [&](const std::string& name, std::string_view text) {
    const bool sdk = name.rfind("velmora_sdk", 0) == 0;
    const bool api = name.rfind("velmora_api", 0) == 0;
    const TextReport report = ScanText(text, [&](const LogLine& line) {
      int t = -1;
      long n = -1;
      // The two numbers are read from the start, then the whole message is built again from them
      // and compared, so a damaged or mixed body fails even when its numbers are intact. With
      // `channels`, n = 3 in a velmora_sdk file is a problem too.
      if (std::sscanf(line.message.substr(0, 32).c_str(), "c %d %ld", &t, &n) != 2 ||
          line.message != CrashMessage(t, n) || (channels && ((sdk && n % 2 != 0) || (api && n % 2 == 0)))) {
        census.problems.push_back("foreign message in " + name + ": " + line.message.substr(0, 60));
        return;
      }
      // A new key starts at 0, so a value above 1 means the message was found more than once.
      ++census.found[{t, n}];
    });
    census.headers += report.headers;
    census.notes += report.notes;
    for (const auto& [offset, line] : report.brokenLines) {
      census.problems.push_back("broken line at " + std::to_string(offset) + " of " + name + ": " + line.substr(0, 60));
    }
    if (report.tornAtEnd) census.problems.push_back(name + " ends in a line cut off");
  };
  const std::vector<std::string> names = velmora::test::ListDir(nativeDirectory);
  // The binary search relies on ListDir returning the names sorted.
  const auto has = [&names](const std::string& name) { return std::binary_search(names.begin(), names.end(), name); };
  for (const std::string& name : names) {
    const std::string path = nativeDirectory + "/" + name;
    if (EndsWith(name, ".zip")) {
      const auto entries = archive::test::ReadZip(path);
      const std::string rotated = RotationOf(name) + "_old.log";
      if (has(rotated)) {
        // Read as the rotated file; the zip holds the start of it.
        ++census.leftovers;
        // The rotated file must begin with the entry's bytes. A zip without exactly one entry is
        // not held against the census here, as the rotated file is still there to be read.
        if (entries.size() == 1 &&
            velmora::test::ReadFile(nativeDirectory + "/" + rotated).rfind(entries[0].data, 0) != 0) {
          census.problems.push_back(name + " is no start of " + rotated);
        }
        // The rotated file gets its own turn in this loop, which counts the rotation and its
        // lines; counting the zip as well would make each shared line look duplicated.
        continue;
      }
      ++census.rotations;
      if (entries.size() != 1) census.problems.push_back(name + " does not hold one readable entry");
      for (const auto& entry : entries) count(name, entry.data);
    } else if (EndsWith(name, "_old.log")) {
      ++census.rotations;
      count(name, velmora::test::ReadFile(path));
    } else if (EndsWith(name, ".log")) {
      count(name, velmora::test::ReadFile(path));
    } else {
      census.problems.push_back("a foreign file: " + name);
    }
  }
  return census;
}

long EnvCount(const char* name, long fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  char* end = nullptr;
  const long n = std::strtol(value, &end, 10);
  // The number must take up the whole value: "12x" stops at the x and gives `fallback`, as do "0"
  // and "-3".
  return end != nullptr && *end == '\0' && n > 0 ? n : fallback;
}

}  // namespace velmora::reliability
