// SPDX-License-Identifier: MIT
// The crash report's lines (crash_report.h). The handler runs with any lock
// of the library possibly held by the crashing thread, so it reads only
// atomics published here beforehand, forms its lines on its own stack and
// writes each with one write(2) to the descriptor of the chosen writer's
// file. That write appends as the writer's own do, so a crash line lands
// whole between two batches. Should the writer close the file just then, the
// line may go to whatever the descriptor's number opens next, or nowhere: a
// crash is no moment to wait for the writer. With no open file the report
// writes nothing.

#include "engine/crash_report.h"

#include <atomic>

#include "adapter/crash.h"
#include "engine/lock.h"
#include "engine/log_one_impl.h"
#include "engine/registry.h"
#include "util/raw_text.h"

namespace velmora::engine {

namespace {

constexpr int kMostFrames = 64;
constexpr std::size_t kCrashLineSize = 512;
constexpr char kCrashFunction[] = "CrashHandler";
constexpr char kCrashFile[] = "signal";

std::atomic<const LogOneImpl*> g_crashWriter{nullptr};
std::atomic<std::intptr_t> g_crashDescriptor{-1};
std::atomic<int> g_crashZone{0};

// Year, month, day of a count of days since 1970-01-01 in the proleptic
// Gregorian calendar, by arithmetic alone (the era of 400 years).
void CivilDate(std::int64_t days, std::int64_t* year, int* month, int* day) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t dayOfEra = z - era * 146097;
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  *day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
  *month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
  *year = yearOfEra + era * 400 + (*month <= 2 ? 1 : 0);
}

void WriteLine(std::intptr_t descriptor, const CrashStamp& stamp, int signal, const char* text, int length) {
  if (length < 0) return;
  char line[kCrashLineSize + 256];
  const int n = FormCrashLine(stamp, signal, text, static_cast<std::size_t>(length), line, sizeof line);
  if (n > 0) adapter::CrashWrite(descriptor, line, static_cast<std::size_t>(n));
}

void ReportCrash(const adapter::CrashInfo& crash) {
  const std::intptr_t descriptor = g_crashDescriptor.load(std::memory_order_acquire);
  if (descriptor < 0) return;
  CrashStamp stamp{};
  adapter::CrashClock(&stamp.utcSeconds, &stamp.millisecond);
  stamp.zoneMinutes = g_crashZone.load(std::memory_order_relaxed);
  stamp.processId = crash.processId;
  stamp.threadId = crash.threadId;

  text::RawText<kCrashLineSize> head;
  head.Add(crash.name);
  head.Add(" (signal ");
  head.AddDecimal(static_cast<std::uint64_t>(crash.signal));
  head.Add(")");
  if (crash.hasAddress) {
    head.Add(" at address ");
    head.AddHex(crash.address);
  }
  head.Add(" in thread ");
  head.AddDecimal(crash.threadId);
  const int headLength = head.Finish();
  WriteLine(descriptor, stamp, crash.signal, head.data(), headLength);

  std::uintptr_t addresses[kMostFrames];
  adapter::FrameModule modules[kMostFrames];
  const int count = adapter::CaptureFrames(addresses, kMostFrames);
  adapter::FindFrameModules(addresses, count, modules);
  for (int i = 0; i < count; ++i) {
    text::RawText<kCrashLineSize> frame;
    frame.Add("frame ");
    frame.AddDecimal(static_cast<std::uint64_t>(i));
    frame.Add(" ");
    frame.AddHex(addresses[i]);
    frame.Add(" ");
    if (modules[i].known) {
      frame.Add(modules[i].path);
      frame.Add("+");
      frame.AddHex(modules[i].offset);
    } else {
      frame.Add("?");
    }
    const int length = frame.Finish();
    WriteLine(descriptor, stamp, crash.signal, frame.data(), length);
  }
}

}  // namespace

int FormCrashLine(const CrashStamp& stamp, int signal, const char* text, std::size_t length, char* output,
                  std::size_t size) {
  if (size == 0) return -1;
  // The local time: UTC seconds moved by the zone offset, then split.
  const std::int64_t local = stamp.utcSeconds + static_cast<std::int64_t>(stamp.zoneMinutes) * 60;
  std::int64_t days = local / 86400;
  std::int64_t secondOfDay = local % 86400;
  if (secondOfDay < 0) {
    secondOfDay += 86400;
    --days;
  }
  std::int64_t year = 0;
  int month = 0, day = 0;
  CivilDate(days, &year, &month, &day);

  text::RawText<kCrashLineSize + 192> line;
  line.Add("[");
  line.AddSigned(year);
  line.Add("-");
  line.AddDecimal(static_cast<std::uint64_t>(month), 2);
  line.Add("-");
  line.AddDecimal(static_cast<std::uint64_t>(day), 2);
  line.Add(" ");
  line.AddDecimal(static_cast<std::uint64_t>(secondOfDay / 3600), 2);
  line.Add(":");
  line.AddDecimal(static_cast<std::uint64_t>(secondOfDay / 60 % 60), 2);
  line.Add(":");
  line.AddDecimal(static_cast<std::uint64_t>(secondOfDay % 60), 2);
  line.Add(".");
  line.AddDecimal(static_cast<std::uint64_t>(stamp.millisecond), 3);
  // The zone as the writer forms it: "%03d:%02d" of z / 60 and |z % 60|.
  line.AddSigned(stamp.zoneMinutes / 60, 3);
  line.Add(":");
  line.AddDecimal(
      static_cast<std::uint64_t>(stamp.zoneMinutes % 60 < 0 ? -(stamp.zoneMinutes % 60) : stamp.zoneMinutes % 60), 2);
  line.Add("][ERROR][");
  line.Add(kCrashFile);
  line.Add(":");
  line.AddSigned(signal);
  line.Add(" ");
  line.Add(kCrashFunction);
  line.Add("][P=");
  line.AddDecimal(stamp.processId);
  line.Add(", T=");
  line.AddDecimal(stamp.threadId);
  line.Add("][");
  line.Add(text, length);
  line.Add("]\r\n");
  const int n = line.Finish();
  if (n < 0 || static_cast<std::size_t>(n) >= size) {
    output[0] = '\0';
    return -1;
  }
  for (int i = 0; i <= n; ++i) output[i] = line.data()[i];
  return n;
}

void SetCrashWriter(std::int32_t handle) {
  ScopedLock api(ApiLock());
  ScopedLock engine(EngineLock());
  // LogOneImpl is the only writer the registry makes.
  auto* writer = static_cast<LogOneImpl*>(LogOneRegistry::Get().FindByHandleLocked(handle));
  g_crashWriter.store(writer, std::memory_order_release);
  g_crashZone.store(adapter::KOVA_GetTimezone(), std::memory_order_relaxed);
  g_crashDescriptor.store(writer == nullptr ? -1 : adapter::RawDescriptor(writer->OpenFile()),
                          std::memory_order_release);
}

bool InstallCrashReport() { return adapter::InstallCrashReporter(&ReportCrash); }

void PublishCrashFile(const LogOneImpl* writer, const adapter::KovaFile* file) {
  if (writer != g_crashWriter.load(std::memory_order_acquire)) return;
  g_crashDescriptor.store(adapter::RawDescriptor(file), std::memory_order_release);
}

void ForgetCrashWriter(const LogOneImpl* writer) {
  const LogOneImpl* expected = writer;
  if (g_crashWriter.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel)) {
    g_crashDescriptor.store(-1, std::memory_order_release);
  }
}

void PublishCrashZone(int zoneMinutes) { g_crashZone.store(zoneMinutes, std::memory_order_relaxed); }

}  // namespace velmora::engine
