// SPDX-License-Identifier: MIT
// Many threads logging on both channels through the public API while the
// files rotate at 64 KiB: afterwards every message is found exactly once,
// whole and in its thread's order, in a live file, a rotated file or a zip
// entry, every file and entry starts with its one header line, and the time
// stamps down each of them never go back (the threads' lines share writes,
// and each line's stamp is taken in the order the lines go into the file).
//
// VELMORA_LOAD_THREADS and VELMORA_LOAD_MESSAGES (per thread and channel)
// set the counts; scripts/reliability.sh runs 16 x 100000. The same holds
// with every line synced to the disk (Durability::kDisk), where batches wait
// for lines before they are taken and rotation and the archive runs sync
// too; that run has 8 threads and a tenth of the messages, each batch
// costing a sync.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "adapter/adapter.h"
#include "archive/archive.h"
#include "engine/durability.h"
#include "log_scan.h"
#include "support/temp_dir.h"
#include "velmora/logger.h"

namespace velmora::reliability {
namespace {

using Velmora::Logger::LogCategory;
using Velmora::Logger::PRIORITY_INFO;

constexpr const char* kChannelFiles[] = {"velmora_sdk", "velmora_api"};
constexpr int kChannels = 2;

// A clock one second further at every reading, so that a rotation is never
// put off for a second whose names are taken: the files rotate as soon as
// they reach the limit, thousands of times.
std::atomic<std::int64_t> g_seconds{0};
void SteppingClock(adapter::LocalTime* now) {
  const std::time_t t = 1710495005 + static_cast<std::time_t>(g_seconds.fetch_add(1, std::memory_order_relaxed));
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  *now = adapter::LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0};
}

// The text of message n of a thread on a channel: its id and a payload of
// varied length and content, so that a line cut short or mixed with another
// does not pass for whole.
std::string Payload(int channel, int thread, long n) {
  std::uint32_t h = static_cast<std::uint32_t>(n) * 2654435761u ^ static_cast<std::uint32_t>(thread * 40503 + channel);
  std::string payload(h % 97, ' ');
  for (char& c : payload) {
    h = h * 1664525u + 1013904223u;
    c = static_cast<char>('!' + (h >> 24) % 94);
  }
  return payload;
}

std::string Message(int channel, int thread, long n) {
  return "m " + std::to_string(channel) + " " + std::to_string(thread) + " " + std::to_string(n) + " " +
         Payload(channel, thread, n);
}

// The time stamp of the header line a text starts with; empty without one.
std::string HeaderStamp(std::string_view text) {
  constexpr std::string_view kHead = "Logone(v3.0) Begin Time:";
  if (text.substr(0, kHead.size()) != kHead) return {};
  const std::size_t end = text.find("\r\n");
  return std::string(text.substr(kHead.size(), end == std::string_view::npos ? 0 : end - kHead.size()));
}

// Reads "m <channel> <thread> <n> <payload>".
bool ParseMessage(std::string_view text, int* channel, int* thread, long* n, std::string_view* payload) {
  int consumed = 0;
  const std::string head(text.substr(0, 40));
  if (std::sscanf(head.c_str(), "m %d %d %ld %n", channel, thread, n, &consumed) != 3 || consumed == 0) return false;
  *payload = text.substr(static_cast<std::size_t>(consumed));
  return true;
}

class LoadTest : public ::testing::Test {
 protected:
  void TearDown() override {
    LogCategory::GetInstance().LogUnit();
    archive::WaitForArchiveThreads();
    engine::SetDurability(engine::Durability::kKernel);
  }

  // `threads` threads log `messages` messages on each channel, then every
  // text of the directory is checked.
  void LogAndCheck(int threads, long messages);

  velmora::test::TempDir dir_;
};

TEST_F(LoadTest, EveryMessageOfEveryThreadEndsUpOnceAndWhole) {
  LogAndCheck(static_cast<int>(EnvCount("VELMORA_LOAD_THREADS", 16)), EnvCount("VELMORA_LOAD_MESSAGES", 5000));
}

TEST_F(LoadTest, EveryMessageSyncedToDiskEndsUpOnceAndWhole) {
  engine::SetDurability(engine::Durability::kDisk);
  LogAndCheck(static_cast<int>(EnvCount("VELMORA_LOAD_THREADS", 16)) / 2, EnvCount("VELMORA_LOAD_MESSAGES", 5000) / 10);
}

void LoadTest::LogAndCheck(int threads, long messages) {
  adapter::ScopedOverride clock(adapter::Os().localTime, &SteppingClock);

  const auto started = std::chrono::steady_clock::now();
  auto& log = LogCategory::GetInstance();
  log.LogInit(dir_.path(), 64, 0x7fffffff, 3);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t, messages, &log] {
      for (long n = 0; n < messages; ++n) {
        log.LogPrint(PRIORITY_INFO, Message(0, t, n), "Worker", "src/load_test.cpp", t);
        log.LogPrintApi(PRIORITY_INFO, Message(1, t, n), "Worker", "src/load_test.cpp", t);
      }
    });
  }
  for (auto& w : workers) w.join();
  log.LogUnit();
  archive::WaitForArchiveThreads();
  const double logged = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  // Times each message was found, and for each text the range of each
  // thread's numbers in it, to check the order across files.
  std::vector<std::uint8_t> found(static_cast<std::size_t>(kChannels) * threads * messages, 0);
  struct Range {
    long first = -1;
    long last = -1;
  };
  std::map<std::string, std::vector<Range>> ranges;  // chronological key -> per channel and thread
  std::map<std::string, int> sourcesOfRotation;
  int texts = 0, headers = 0, zips = 0, rotated = 0, notes = 0, malformed = 0, outOfOrder = 0, backInTime = 0;
  std::vector<std::string> unreadable;
  std::vector<std::string> problems;
  auto problem = [&problems](const std::string& what) {
    if (problems.size() < 20) problems.push_back(what);
  };

  ForEachLogText(
      dir_.path(),
      [&](const LogText& text) {
        ++texts;
        const int channel = text.name.rfind(kChannelFiles[1], 0) == 0 ? 1 : 0;
        if (text.name.rfind(kChannelFiles[channel], 0) != 0) problem("foreign file " + text.name);
        const std::string fileName = text.name.substr(0, text.name.find(':'));
        if (text.source != Source::kLive) ++sourcesOfRotation[RotationOf(fileName)];
        zips += text.source == Source::kZipEntry;
        rotated += text.source == Source::kRotated;
        // Live files sort after every rotation of their channel.
        const std::string key =
            text.source == Source::kLive ? std::string(kChannelFiles[channel]) + "~" : RotationOf(fileName);
        std::vector<Range>& range = ranges[key];
        range.assign(static_cast<std::size_t>(threads), Range{});
        // The stamps read "2024-03-15 09:30:05.000": their order is that of
        // the texts.
        std::string lastStamp = HeaderStamp(text.text);
        const TextReport report = ScanText(text.text, [&](const LogLine& line) {
          if (line.stamp < lastStamp && ++backInTime <= 5) {
            problem(text.name + ": " + std::string(line.stamp) + " after " + lastStamp);
          }
          lastStamp = std::string(line.stamp);
          int c = -1, t = -1;
          long n = -1;
          std::string_view payload;
          if (!ParseMessage(line.message, &c, &t, &n, &payload) || c != channel || t < 0 || t >= threads || n < 0 ||
              n >= messages || payload != Payload(c, t, n) || line.line != t || line.function != "Worker" ||
              line.file != "load_test.cpp" || line.level != "INFO") {
            ++malformed;
            problem("unexpected message in " + text.name + ": " + line.message.substr(0, 80));
            return;
          }
          std::uint8_t& times = found[(static_cast<std::size_t>(c) * threads + t) * messages + n];
          if (times < 255) ++times;
          Range& r = range[static_cast<std::size_t>(t)];
          if (r.last >= n) ++outOfOrder;
          if (r.first < 0) r.first = n;
          r.last = n;
        });
        headers += report.headers;
        notes += report.notes;
        if (report.headers != 1 || !report.startsWithHeader) {
          problem(text.name + " has " + std::to_string(report.headers) + " header lines");
        }
        for (const auto& [offset, line] : report.brokenLines) {
          problem("broken line at " + std::to_string(offset) + " of " + text.name + ": " + line);
        }
        if (report.tornAtEnd) problem(text.name + " ends in a line cut off");
        if (text.source == Source::kLive && report.notes > 0) problem(text.name + " holds failure notes");
      },
      &unreadable);

  for (const auto& zip : unreadable) problem("unreadable archive " + zip);
  for (const auto& [rotation, count] : sourcesOfRotation) {
    if (count != 1) problem(rotation + " is there both as zip and as rotated file");
  }
  // Per thread, the numbers of one text all come after those of the text
  // before it on the same channel.
  for (int c = 0; c < kChannels; ++c) {
    std::vector<long> last(static_cast<std::size_t>(threads), -1);
    for (const auto& [key, range] : ranges) {
      if (key.rfind(kChannelFiles[c], 0) != 0) continue;
      for (int t = 0; t < threads; ++t) {
        const Range& r = range[static_cast<std::size_t>(t)];
        if (r.first < 0) continue;
        if (r.first <= last[static_cast<std::size_t>(t)]) ++outOfOrder;
        last[static_cast<std::size_t>(t)] = r.last;
      }
    }
  }

  long missing = 0, duplicated = 0;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (found[i] == 0 && ++missing <= 5) {
      const std::size_t per = static_cast<std::size_t>(messages);
      problem("missing: channel " + std::to_string(i / per / threads) + " thread " + std::to_string(i / per % threads) +
              " message " + std::to_string(i % per));
    }
    duplicated += found[i] > 1;
  }

  std::printf(
      "load: %d threads x %ld messages x 2 channels = %ld messages in %.1f s; %d texts "
      "(%d zip entries, %d rotated files kept), %d header lines, %d failure notes; "
      "missing %ld, duplicated %ld, malformed %d, out of order %d, stamps going back %d\n",
      threads, messages, 2L * threads * messages, logged, texts, zips, rotated, headers, notes, missing, duplicated,
      malformed, outOfOrder, backInTime);
  for (const auto& p : problems) ADD_FAILURE() << p;
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(duplicated, 0);
  EXPECT_EQ(malformed, 0);
  EXPECT_EQ(outOfOrder, 0);
  EXPECT_EQ(backInTime, 0);
  EXPECT_EQ(headers, texts);
  // 64 KiB files from this many lines: rotations by the hundreds even at
  // the reduced count.
  EXPECT_GT(zips + rotated, static_cast<int>(2L * threads * messages * 100 / (64 * 1024) / 2));
}

}  // namespace
}  // namespace velmora::reliability
