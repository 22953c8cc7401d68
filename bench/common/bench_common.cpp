// SPDX-License-Identifier: MIT
// The pieces the benchmark programs share (bench_common.h): flags, the message
// pool, clocks, memory readings and result files.

#include "common/bench_common.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace velmora_bench {

// Three forms fill values_: "--n=5" stores 5 under n, "--n 5" takes the next word, and a flag that
// ends the line or precedes another "--" word stores "1". A single dash does not stop the second
// form, so "--n -5" stores -5, and a bare word right after a flag becomes its value. The first
// bare word left over goes to mode_ and later ones are dropped. A repeated flag keeps its last
// value.
Args::Args(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word.rfind("--", 0) == 0) {
      const std::string name = word.substr(2);
      const std::size_t eq = name.find('=');
      // Splits at the first '=' so that the value may itself contain one.
      if (eq != std::string::npos) {
        values_[name.substr(0, eq)] = name.substr(eq + 1);
      } else if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) {
        values_[name] = argv[++i];
      } else {
        values_[name] = "1";
      }
    } else if (mode_.empty()) {
      mode_ = word;
    }
  }
}

std::string Args::Get(const std::string& name, const std::string& fallback) const {
  const auto it = values_.find(name);
  return it == values_.end() ? fallback : it->second;
}

std::int64_t Args::GetInt(const std::string& name, std::int64_t fallback) const {
  const auto it = values_.find(name);
  // The fallback covers a missing or empty value only; text without leading digits parses as 0,
  // and "5x" as 5.
  if (it == values_.end() || it->second.empty()) return fallback;
  return std::strtoll(it->second.c_str(), nullptr, 10);
}

std::vector<std::int64_t> Args::GetIntList(const std::string& name, const std::vector<std::int64_t>& fallback) const {
  const auto it = values_.find(name);
  if (it == values_.end() || it->second.empty()) return fallback;
  std::vector<std::int64_t> out;
  std::stringstream in(it->second);
  std::string item;
  while (std::getline(in, item, ',')) {
    // Empty items are skipped, so "1,,4" gives {1, 4} and a lone "," gives an empty list, not the
    // fallback.
    if (!item.empty()) out.push_back(std::strtoll(item.c_str(), nullptr, 10));
  }
  return out;
}

// Built once, on the first call; the returned reference stays valid because the vector is static.
const std::vector<CallSite>& CallSites() {
  static const std::vector<CallSite> sites = [] {
    std::vector<CallSite> s = {
        {"src/net/conn.cpp", "", "Connect", 57},
        {"src/net/session.cpp", "", "OnData", 214},
        {"src/store/cache.cpp", "", "Evict", 88},
        {"src/api/handler.cpp", "", "Dispatch", 1302},
    };
    // Without a slash, rfind returns npos and the + 1 wraps to 0, which keeps the whole name.
    for (CallSite& c : s) c.baseName = c.file.substr(c.file.rfind('/') + 1);
    return s;
  }();
  return sites;
}

// Takes a copy because sorting reorders it. {4, 1, 3, 2} sorts to 1, 2, 3, 4 and gives (2 + 3) / 2
// = 2.5; an empty list gives 0.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0.0 : (n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0);
}

// A SplitMix64 step: the caller's state moves on by an odd constant and the mixed copy is
// returned, so any seed works, 0 included.
std::uint64_t NextRandom(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

namespace {

// Returns 0 to bound - 1; bound must not be 0.
unsigned Pick(std::uint64_t& state, unsigned bound) { return static_cast<unsigned>(NextRandom(state) % bound); }

// One message of free length from a handful of shapes.
std::string RawMessage(std::uint64_t& state) {
  char buf[512];
  static const char* const kStates[] = {"up", "down", "degraded", "ready", "closing", "idle"};
  static const char* const kOps[] = {"GET", "PUT", "DELETE", "LIST", "HEAD"};
  static const char* const kTables[] = {"accounts", "sessions", "orders", "devices", "events"};
  switch (Pick(state, 6)) {
    case 0:
      std::snprintf(buf, sizeof buf, "user %u logged in from 10.%u.%u.%u port %u session %08x", Pick(state, 90000),
                    Pick(state, 256), Pick(state, 256), Pick(state, 256), 1024 + Pick(state, 60000),
                    static_cast<unsigned>(NextRandom(state)));
      break;
    case 1:
      std::snprintf(buf, sizeof buf, "link %u is %s after %u ms, retries=%u queue=%u", Pick(state, 64),
                    kStates[Pick(state, 6)], Pick(state, 5000), Pick(state, 9), Pick(state, 4096));
      break;
    case 2:
      std::snprintf(buf, sizeof buf, "%s /v2/items/%u done: status=%u bytes=%u took %u.%03u ms", kOps[Pick(state, 5)],
                    Pick(state, 1000000), 200 + Pick(state, 4) * 100, Pick(state, 65536), Pick(state, 900),
                    Pick(state, 1000));
      break;
    case 3:
      std::snprintf(buf, sizeof buf, "cache evicted %u entries of table %s, %u left, hit ratio 0.%03u",
                    Pick(state, 500), kTables[Pick(state, 5)], Pick(state, 100000), Pick(state, 1000));
      break;
    case 4:
      std::snprintf(buf, sizeof buf, "frame %u seq=%u len=%u crc=%08x from node-%02u", Pick(state, 1u << 20),
                    Pick(state, 1u << 30), Pick(state, 1500), static_cast<unsigned>(NextRandom(state)),
                    Pick(state, 48));
      break;
    default:
      std::snprintf(buf, sizeof buf, "timer %u fired late by %u us; next in %u ms (worker %u)", Pick(state, 4096),
                    Pick(state, 20000), Pick(state, 10000), Pick(state, 32));
      break;
  }
  return buf;
}

}  // namespace

std::vector<std::string> MakeMessages(std::size_t count, std::size_t approxBytes, std::uint64_t seed) {
  std::vector<std::string> out;
  out.reserve(count);
  std::uint64_t state = seed;
  while (out.size() < count) {
    std::string m = RawMessage(state);
    // Grow with further fragments, then cut to length +-8 bytes.
    while (m.size() + 8 < approxBytes) m += "; " + RawMessage(state);
    // After the loop m has at least approxBytes - 8 bytes, and the target lies from approxBytes -
    // 8 to approxBytes + 8: 92 to 108 for 100. A message already shorter than its target is left
    // as it is. The subtraction is unsigned, so approxBytes must be at least 8.
    const std::size_t target = approxBytes - 8 + Pick(state, 17);
    if (m.size() > target) m.resize(target);
    while (!m.empty() && m.back() == ' ') m.pop_back();
    out.push_back(std::move(m));
  }
  return out;
}

LogLineGenerator::LogLineGenerator(std::uint64_t seed)
    : state_(seed), micros_(static_cast<std::int64_t>(1710421509) * 1000000) {}

void LogLineGenerator::Next(std::string& out) {
  // Repeated entries act as weights: of eight picks, four are INFO, two DEBUG, one WARN and one
  // ERROR.
  static const char* const kLevels[] = {"INFO", "INFO", "INFO", "DEBUG", "DEBUG", "WARN", "ERROR", "INFO"};
  // Each line is 20 to 4019 microseconds later than the one before, so time never runs backwards,
  // though neighbours may show the same millisecond.
  micros_ += 20 + Pick(state_, 4000);
  const std::time_t seconds = static_cast<std::time_t>(micros_ / 1000000);
  struct tm t {};
#if defined(_WIN32)
  // The Windows function takes the destination first, the reverse of gmtime_r.
  gmtime_s(&t, &seconds);
#else
  gmtime_r(&seconds, &t);
#endif
  const CallSite& site = CallSites()[Pick(state_, static_cast<unsigned>(CallSites().size()))];
  std::string message = RawMessage(state_);
  if (Pick(state_, 8) == 0) message += "; " + RawMessage(state_);
  char buf[1024];
  const int n = std::snprintf(
      buf, sizeof buf, "[%04d-%02d-%02d %02d:%02d:%02d.%03d008:00][%s][%s:%d %s][P=%u, T=%u][%s]\r\n", t.tm_year + 1900,
      t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>((micros_ / 1000) % 1000),
      kLevels[Pick(state_, 8)], site.baseName.c_str(), site.line + static_cast<int>(Pick(state_, 3)),
      site.function.c_str(), 4120u, 7700u + Pick(state_, 12), message.c_str());
  // snprintf returns the length the full line needs, not what it stored, so this copy relies on
  // the line fitting in buf. The shapes in RawMessage are short enough for two of them; longer
  // ones would need a larger buffer.
  out.assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Returns -1 when the status file cannot be opened or has no such field.
long ProcStatusKiB(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long value = -1;
  const std::size_t length = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // The colon check stops a field name from matching a longer one that begins with it.
    if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
      // strtol skips the padding before the number and stops at the unit after it.
      value = std::strtol(line + length + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return value;
}

void ResultFile::Set(const std::string& key, double value) {
  char buf[64];
  // 17 significant digits let a double be read back exactly, while 1000 still prints as "1000".
  std::snprintf(buf, sizeof buf, "%.17g", value);
  // Entries are appended, not replaced: a key set twice is written twice, and ReadResults keeps
  // the later value.
  entries_.emplace_back(key, buf);
}

void ResultFile::Set(const std::string& key, const std::string& value) { entries_.emplace_back(key, value); }

// A failed open leaves the stream in a failed state, so the loop writes nothing and the result is
// false.
bool ResultFile::Write(const std::string& path) const {
  std::ofstream out(path, std::ios::trunc);
  for (const auto& [key, value] : entries_) out << key << ' ' << value << '\n';
  return static_cast<bool>(out);
}

// The key ends at the first whitespace and the value is the rest of the line, so values may
// contain spaces but keys may not. A value needs some visible text, because std::ws skips line
// ends too. An unreadable file gives an empty map.
std::map<std::string, std::string> ReadResults(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  std::string key;
  std::string value;
  while (in >> key && std::getline(in >> std::ws, value)) out[key] = value;
  return out;
}

}  // namespace velmora_bench
