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

constexpr std::string_view kHeaderStart = "Logone(v3.0) Begin Time:";
constexpr std::string_view kNoteStart = "LigOneImpl : ";
constexpr std::string_view kLevels[] = {"ERROR", "WARN", "INFO", "DEBUG"};

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// True when `text` has the shape of `pattern`, where '9' stands for a digit
// and every other character for itself.
bool Matches(std::string_view text, std::string_view pattern) {
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (pattern[i] == '9' ? !IsDigit(text[i]) : text[i] != pattern[i]) return false;
  }
  return true;
}

constexpr std::string_view kStampPattern = "9999-99-99 99:99:99.999";

// Reads a run of digits at `at`; false when there is none.
bool ReadNumber(std::string_view text, std::size_t* at, std::uint64_t* value) {
  const std::size_t start = *at;
  std::uint64_t v = 0;
  while (*at < text.size() && IsDigit(text[*at])) v = v * 10 + static_cast<std::uint64_t>(text[(*at)++] - '0');
  *value = v;
  return *at > start;
}

bool Expect(std::string_view text, std::size_t* at, std::string_view part) {
  if (text.substr(*at, part.size()) != part) return false;
  *at += part.size();
  return true;
}

}  // namespace

bool IsHeaderLine(std::string_view line) {
  return line.size() == kHeaderStart.size() + kStampPattern.size() &&
         line.substr(0, kHeaderStart.size()) == kHeaderStart &&
         Matches(line.substr(kHeaderStart.size()), kStampPattern);
}

bool ParseMessageLine(std::string_view line, LogLine* out) {
  // "[" stamp zone "]" is 31 bytes: the zone is "%03d:%02d", six bytes for
  // every offset a real zone has.
  if (line.size() < 31 || line[0] != '[' || line[30] != ']') return false;
  LogLine parsed;
  parsed.stamp = line.substr(1, kStampPattern.size());
  parsed.zone = line.substr(24, 6);
  if (!Matches(parsed.stamp, kStampPattern)) return false;
  const std::string_view zone = parsed.zone;
  if (!(IsDigit(zone[0]) || zone[0] == '-') || !Matches(zone.substr(1), "99:99")) return false;

  std::size_t at = 31;
  if (!Expect(line, &at, "[")) return false;
  bool levelFound = false;
  for (const std::string_view level : kLevels) {
    if (line.substr(at, level.size() + 1) == std::string(level) + "]") {
      parsed.level = line.substr(at, level.size());
      at += level.size() + 1;
      levelFound = true;
      break;
    }
  }
  if (!levelFound || !Expect(line, &at, "[")) return false;

  // "file:line function]" up to the ids.
  const std::size_t ids = line.find("][P=", at);
  if (ids == std::string_view::npos) return false;
  const std::string_view source = line.substr(at, ids - at);
  const std::size_t colon = source.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  parsed.file = source.substr(0, colon);
  if (parsed.file.find_first_of("/\\") != std::string_view::npos) return false;
  std::size_t s = colon + 1;
  bool negative = false;
  if (s < source.size() && source[s] == '-') {
    negative = true;
    ++s;
  }
  std::uint64_t number = 0;
  if (!ReadNumber(source, &s, &number) || s >= source.size() || source[s] != ' ') return false;
  parsed.line = static_cast<int>(negative ? -static_cast<long long>(number) : static_cast<long long>(number));
  parsed.function = source.substr(s + 1);

  at = ids + 4;
  if (!ReadNumber(line, &at, &parsed.pid) || !Expect(line, &at, ", T=") || !ReadNumber(line, &at, &parsed.tid) ||
      !Expect(line, &at, "][") || line.back() != ']' || at > line.size() - 1) {
    return false;
  }
  parsed.text = line.substr(at, line.size() - 1 - at);
  *out = parsed;
  return true;
}

TextReport ScanText(std::string_view text, const std::function<void(const LogLine&)>& onMessage) {
  TextReport report;
  std::size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    const std::size_t end = text.find("\r\n", start);
    if (end == std::string_view::npos) break;
    const std::string_view line = text.substr(start, end - start);
    LogLine parsed;
    if (IsHeaderLine(line)) {
      ++report.headers;
      if (first) report.startsWithHeader = true;
    } else if (ParseMessageLine(line, &parsed)) {
      ++report.messages;
      if (onMessage) onMessage(parsed);
    } else {
      report.brokenLines.emplace_back(start, std::string(line.substr(0, 200)));
    }
    first = false;
    start = end + 2;
  }
  // What follows the last CR LF: nothing, the archive thread's notes (each
  // ends in a bare LF), or a line cut off.
  std::string_view rest = text.substr(start);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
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
      if (entries.empty() && unreadableZips != nullptr) unreadableZips->push_back(name);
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
      if (std::sscanf(std::string(line.text.substr(0, 32)).c_str(), "c %d %ld", &t, &n) != 2 ||
          line.text != CrashMessage(t, n) || (channels && ((sdk && n % 2 != 0) || (api && n % 2 == 0)))) {
        census.problems.push_back("foreign message in " + name + ": " + std::string(line.text.substr(0, 60)));
        return;
      }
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
  const auto has = [&names](const std::string& name) { return std::binary_search(names.begin(), names.end(), name); };
  for (const std::string& name : names) {
    const std::string path = nativeDirectory + "/" + name;
    if (EndsWith(name, ".zip")) {
      const auto entries = archive::test::ReadZip(path);
      const std::string rotated = RotationOf(name) + "_old.log";
      if (has(rotated)) {
        // Read as the rotated file; the zip holds the start of it.
        ++census.leftovers;
        if (entries.size() == 1 &&
            velmora::test::ReadFile(nativeDirectory + "/" + rotated).rfind(entries[0].data, 0) != 0) {
          census.problems.push_back(name + " is no start of " + rotated);
        }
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
  return end != nullptr && *end == '\0' && n > 0 ? n : fallback;
}

}  // namespace velmora::reliability
