// SPDX-License-Identifier: MIT
// The process-wide logger: two channels, each its own log file in one
// directory ("velmora_sdk.log" written by LogPrint, "velmora_api.log" by
// LogPrintApi). Every message becomes one time-stamped, flushed line; files
// rotate by size and rotated files are zipped on a background thread.
//
//   using namespace Velmora::Logger;
//   LogCategory::GetInstance().LogInit("/var/log/app", 5120, 3, PRIORITY_DEBUG);
//   VELMORA_INFO << "user " << id << " logged in";      // sdk channel
//   VELMORA_API_WARN << "slow call: " << ms << " ms";   // api channel
//   VELMORA_LOG(PRIORITY_WARN, "disk almost full");     // a message, without streams
//   VELMORA_PRINTF(PRIORITY_WARN, "disk %d%% full", pct);  // printf-style, checked
//   VELMORA_EVERY_N(PRIORITY_WARN, 100) << "queue full: " << depth;  // 1 pass in 100
//
// A statement whose level would not be written, or that its rate limit
// leaves out, evaluates nothing of what follows the macro. Every call may be made from any thread. Logging never
// throws on its own: only std::bad_alloc and, from LogInit,
// std::range_error("bad conversion") for a directory that is not valid UTF-8
// reach the caller.

#ifndef VELMORA_LOGGER_H
#define VELMORA_LOGGER_H

// First, so that a build below C++17 stops with its clear message (not
// sorted among the includes below).
// clang-format off
#include "velmora/export.h"
// clang-format on

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ios>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace Velmora {
namespace Logger {

// Message severity. A message is written when its level is not greater than
// the channel's threshold. PRIORITY_FATAL has no name and is never written.
enum PriorityLevel : std::int32_t {
  PRIORITY_ERROR = 0,
  PRIORITY_WARN = 1,
  PRIORITY_INFO = 2,
  PRIORITY_DEBUG = 3,
  PRIORITY_FATAL = 4,
};

// The channel of a stream statement.
enum LogTypeName : std::int32_t {
  LOG_TYPE_SDK = 0,
  LOG_TYPE_API = 1,
};

// How far a returned call has taken its line (LogCategory::SetDurability).
enum class Durability : std::int32_t {
  kernel = 0,  // into the kernel: a crash of the process loses nothing (the default)
  disk = 1,    // onto the disk: a crash of the machine or a power cut loses nothing either
};

class LogCategoryStream;
class LogStatement;
namespace detail {
struct ChannelAccess;
}  // namespace detail

class VELMORA_API LogCategory {
 public:
  // The one logger of the process; created at the first call, never destroyed.
  static LogCategory& GetInstance();

  LogCategory(const LogCategory&) = delete;
  LogCategory& operator=(const LogCategory& other);
  LogCategory& operator=(LogCategory&& other) noexcept;

  // Opens both channels in `directory` (UTF-8; empty means the current
  // directory). `maxFileSizeKB` and `backupCount` apply when greater than 0
  // (defaults 5120 KiB and 1 archive); `levelThreshold` always applies. The
  // library holds each limit as a signed 32-bit number, bit for bit: a value
  // of 2147483648 and above is negative there, so a size or count that large
  // is not applied, and such a threshold (0xFFFFFFFF, say) writes no level:
  // the log is off. A size whose byte count passes 2147483647 (2097152 KiB
  // and up) means a limit of 2 GiB less one byte. Calling it again with the
  // same directory changes the limits; with another directory the channels
  // move there and the ones before are closed.
  void LogInit(const std::string& directory, unsigned int maxFileSizeKB, unsigned int backupCount,
               unsigned int levelThreshold);
  // Closes both channels; later messages are dropped until the next LogInit.
  void LogUnit();

  // Run-time settings, opt-in (docs/settings.md): a program that calls none
  // of the three reads no file and no environment variable. They take the
  // keys `level`, `max_kb`, `keep` (each also as `sdk.<key>` and
  // `api.<key>`), `rotate`, `max_age` and `durability`. The sources apply in
  // this order, each later one key by key over the earlier ones: LogInit's
  // arguments (for `durability`, SetDurability's value), Configure's text,
  // the settings file, the environment; a key that no source gives has
  // LogInit's value (or the default). Settings given
  // before LogInit apply to the channels it opens. Each change writes one
  // INFO line to the sdk log saying what changed, and each bad setting one
  // WARN line naming it; those lines are written whatever the threshold,
  // unless the log is off.
  //
  // Applies a text of `key=value` pairs separated by `;`
  // ("sdk.level=debug; rotate=daily@02:30"); it replaces the text of an
  // earlier call, and "" removes it. A bad pair throws
  // std::invalid_argument naming the first one, and nothing is applied.
  void Configure(const std::string& settings);
  // Reads the settings file at `path` (UTF-8, `key = value` lines, `#`
  // comments) and follows it: while lines are written, it is looked at once
  // a second, and a change applies from the next message. It counts only
  // as a regular file, opened without following a symbolic link, owned by
  // the process's user or by root, that nobody else may write; otherwise it
  // is ignored. A bad line, or a file that is ignored, missing or unreadable,
  // keeps the values it gave before. Calling it again reads the file at once;
  // "" stops following it and drops what it gave. Returns true when the file
  // was read now, false when it was not (the log says why). A path that
  // cannot be converted throws std::range_error, as LogInit does.
  bool UseSettingsFile(const std::string& path);
  // Reads the environment variable VELMORA_LOG, a text of pairs as Configure
  // takes, once; bad pairs are left out, each named in the sdk log. A
  // set-user-id or set-group-id program reads no variable. Returns whether
  // the variable was read.
  bool UseEnvironment();

  // Opt-in: on SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT, writes to the
  // sdk log one ERROR line naming the signal (its number, the faulting
  // address where there is one, the thread) and one line per stack frame
  // (address, module and offset in it), then hands the signal to the handler
  // installed before this call, so that the exit status and core dumps stay
  // as they were. The lines go straight to the sdk channel's open file; with
  // none open (before its first line, after LogUnit) nothing is written. The
  // handler runs on an alternate signal stack, so a stack overflow is
  // reported too: this thread gets one now, and every thread at its first
  // message from then on (threads that never log, and threads with a stack
  // of their own, keep theirs). Only the first crash of a process is
  // reported. On Windows it is an unhandled-exception filter and a SIGABRT
  // handler of the C runtime, with the same lines (docs/windows.md). Returns
  // true once installed; calling it again changes nothing.
  bool InstallCrashHandler();

  // How far a call has taken its line when it returns, for every log of the
  // process: Durability::kernel (the default) once the write holding it has
  // returned; Durability::disk once that write has also been synced to the
  // storage (one fdatasync per batch of lines, shared by the threads whose
  // lines it holds), with rotations syncing their directory and archive
  // runs their zip before the rotated file goes. Takes effect for the lines
  // written from now on; a value other than the two changes nothing. Costs a
  // sync's time per call with disk (some hundreds of microseconds on a local
  // disk; see docs/durability.md). This is the program's own value: the
  // settings key `durability` (docs/settings.md) goes over it, and while a
  // source gives that key this call changes only the value that comes back
  // once none does. GetDurability returns the value in force.
  void SetDurability(Durability durability);
  Durability GetDurability() const;

  // Whether a message of `level` on `channel` would be written now: the
  // channel is open and the level passes its threshold. PRIORITY_FATAL never
  // is. One relaxed atomic load, no lock, no call into the library.
  bool IsEnabled(PriorityLevel level, LogTypeName channel) const noexcept {
    return static_cast<std::uint32_t>(channel) < 2 && level >= 0 &&
           level <= enabledUpTo_[channel].load(std::memory_order_relaxed);
  }

  // Writes `message` to the sdk (LogPrint) or api (LogPrintApi) channel.
  // Messages longer than 3000 bytes become several lines of 3000 bytes each;
  // an empty message writes nothing. `file` is a source path; only its last
  // component reaches the line. The forms taking `const char*` write the same
  // line without building a std::string (a null text writes nothing); a NUL
  // byte ends the text of its piece.
  void LogPrint(PriorityLevel level, const std::string& message, const std::string& function, const std::string& file,
                int line);
  void LogPrint(PriorityLevel level, const std::string& message, const char* function, const char* file, int line);
  void LogPrint(PriorityLevel level, const char* message, const char* function, const char* file, int line);
  void LogPrintApi(PriorityLevel level, const std::string& message, const std::string& function,
                   const std::string& file, int line);
  void LogPrintApi(PriorityLevel level, const std::string& message, const char* function, const char* file, int line);
  void LogPrintApi(PriorityLevel level, const char* message, const char* function, const char* file, int line);

  // printf-style: `format` applied to the arguments after it, written to the
  // sdk (LogPrintf) or api (LogPrintfApi) channel; GCC and Clang check the
  // arguments against the format at compile time (-Wformat). The format is
  // applied by the library, and only for a level the channel writes. The
  // message is one line, as long as it is, up to what one line holds (about
  // 16,300 bytes); a longer one is formatted again into one heap block and
  // written as LogPrint writes it, one line per 3000-byte piece. An empty
  // message is a line with an empty message part. A NUL the
  // format puts in ("%c" of 0) ends the message; a null format, function or
  // file writes nothing. `file` is a source path, as for LogPrint.
  // VELMORA_PRINTF and VELMORA_API_PRINTF call these.
  void LogPrintf(PriorityLevel level, const char* function, const char* file, int line, const char* format, ...)
      VELMORA_PRINTF_FORMAT(6, 7);
  void LogPrintfApi(PriorityLevel level, const char* function, const char* file, int line, const char* format, ...)
      VELMORA_PRINTF_FORMAT(6, 7);

  // The path of the file `channel` writes to now, as the operating system
  // names it ("/var/log/app/velmora_sdk.log"; on Windows
  // "C:\logs\velmora_sdk.log"), in the narrow encoding LogInit converted
  // the directory to (see Util::Convert): where LogInit put it, or the
  // fallback the library took ("<cwd>/Log/MyLog.log" for a directory it could
  // not make or use, "MyLog.log" beside the file for a file it could not
  // open). A file is created at its channel's first line; until then this is
  // the file it will open. Empty before LogInit, after LogUnit, for a channel
  // LogInit could not make (a path too long) and for values other than
  // LOG_TYPE_SDK and LOG_TYPE_API.
  std::string LogFilePath(LogTypeName channel) const;

  // Stream statements: the text inserted into the returned record is written
  // as one message when the record is destroyed. DebugStream always writes
  // to the sdk channel.
  LogCategoryStream DebugStream(const std::string& function, const std::string& file, int line, LogTypeName type);
  LogCategoryStream ErrorStream(const std::string& function, const std::string& file, int line, LogTypeName type);
  LogCategoryStream WarnStream(const std::string& function, const std::string& file, int line, LogTypeName type);
  LogCategoryStream InfoStream(const std::string& function, const std::string& file, int line, LogTypeName type);
  LogCategoryStream FatalStream(const std::string& function, const std::string& file, int line, LogTypeName type);

 private:
  friend class LogStatement;
  friend struct detail::ChannelAccess;

  LogCategory();
  void PrintfLogOne(int handle, PriorityLevel level, const std::string& function, const std::string& file, int line,
                    const char* format, ...) VELMORA_PRINTF_FORMAT(7, 8);
  void PrintPieces(int handle, PriorityLevel level, const std::string& message, const std::string& function,
                   const std::string& file, int line);
  // Cuts `length` bytes of text into pieces and hands each to the engine
  // with its length. `mayHoldNul`: whether a NUL may lie inside the text
  // (it then ends its piece).
  void PrintPieces(int handle, PriorityLevel level, const char* text, std::size_t length, bool mayHoldNul,
                   const char* function, const char* file, int line);
  LogCategoryStream GetStream(PriorityLevel level, const std::string& function, const std::string& file, int line,
                              LogTypeName type);
  // The engine handle that prints to `channel`; 0 (no channel) for values
  // other than LOG_TYPE_SDK and LOG_TYPE_API.
  std::int32_t HandleOf(LogTypeName channel) const;

  // Read by every print without a lock and replaced by LogInit.
  std::atomic<std::int32_t> sdkHandle_;
  std::atomic<std::int32_t> apiHandle_;
  // Per channel (indexed by LogTypeName) the highest level it writes, -1
  // while it has none: what the channel's engine instance was given, kept
  // here so that IsEnabled needs no lock. Set with the handles. IsEnabled is
  // compiled into callers, so this member keeps its place and meaning.
  std::atomic<std::int32_t> enabledUpTo_[2];
};

// One message collected with stream insertion and written when the record is
// destroyed, normally at the end of the statement that made it: the record
// the stream factories of LogCategory return. Its layout is compiled into the
// programs that use it (the insertion below creates the text stream inline),
// so it stays as it is; the VELMORA_* stream macros use LogStatement, which
// needs no heap block.
class VELMORA_API LogCategoryStream {
 public:
  LogCategoryStream(LogCategory* owner, PriorityLevel level, const std::string& function, const std::string& file,
                    int line, LogTypeName type);
  LogCategoryStream(LogCategoryStream&& other) noexcept;
  LogCategoryStream(const LogCategoryStream&) = delete;
  LogCategoryStream& operator=(const LogCategoryStream&) = delete;
  LogCategoryStream& operator=(LogCategoryStream&&) = delete;
  ~LogCategoryStream();

  // Inserts any value that std::ostream can take; the text stream is created
  // at the first insertion.
  template <typename T>
  LogCategoryStream& operator<<(const T& value) {
    Text() << value;
    return *this;
  }
  // Manipulators such as std::endl, std::hex and std::boolalpha.
  LogCategoryStream& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
    Text() << manipulator;
    return *this;
  }
  LogCategoryStream& operator<<(std::ios& (*manipulator)(std::ios&)) {
    Text() << manipulator;
    return *this;
  }
  LogCategoryStream& operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
    Text() << manipulator;
    return *this;
  }

 private:
  std::ostringstream& Text() {
    if (text_ == nullptr) text_ = new std::ostringstream;
    return *text_;
  }

  LogCategory* owner_;
  PriorityLevel level_;
  std::string function_;
  std::string file_;
  std::int32_t line_;
  LogTypeName type_;
  std::ostringstream* text_;
};

// The record behind the VELMORA_* stream macros: one statement's text,
// collected in the record itself (on the caller's stack; a text of more than
// about 600 bytes moves to one heap block) and written as one message when
// the statement ends. The macros make it only for a level that is enabled.
// `function` and `file` must outlive the record (the macros pass __func__
// and a literal). Neither copied nor moved.
class VELMORA_API LogStatement {
 public:
  LogStatement(LogCategory& owner, PriorityLevel level, const char* function, const char* file, int line,
               LogTypeName channel);
  // The record of a rate-limited statement (VELMORA_EVERY_N and the others):
  // `skipped` passes of its call site were left out since the site's last
  // line, and when that is not 0 the text gets " (<skipped> skipped)" at its
  // end. A record with no text still writes nothing.
  LogStatement(LogCategory& owner, PriorityLevel level, const char* function, const char* file, int line,
               LogTypeName channel, std::uint64_t skipped);
  ~LogStatement();
  LogStatement(const LogStatement&) = delete;
  LogStatement& operator=(const LogStatement&) = delete;

  // The stream the text goes into: a std::ostream in every respect (its
  // locale, manipulators, inserters of the caller's own types). It is made
  // at its first use; text inserted before needs none.
  std::ostream& Stream();

  template <typename T>
  LogStatement& operator<<(const T& value) {
    Stream() << value;
    return *this;
  }
  // Text goes straight into the record until the stream exists: the same
  // bytes as the stream's insertion, without making the stream.
  LogStatement& operator<<(const std::string& text) { return AppendText(text.data(), text.size()); }
  LogStatement& operator<<(std::string_view text) { return AppendText(text.data(), text.size()); }
  LogStatement& operator<<(const char* text);
  LogStatement& operator<<(char c) { return AppendText(&c, 1); }
  LogStatement& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
    Stream() << manipulator;
    return *this;
  }
  LogStatement& operator<<(std::ios& (*manipulator)(std::ios&)) {
    Stream() << manipulator;
    return *this;
  }
  LogStatement& operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
    Stream() << manipulator;
    return *this;
  }

 private:
  LogStatement& AppendText(const char* text, std::size_t size);

  // Room for the library's state of the statement (the text area and the
  // stream over it), built in place. Only its size is compiled into
  // callers; what it holds is the library's own.
  static constexpr std::size_t kStateSize = 1024;
  alignas(16) unsigned char state_[kStateSize];
};

namespace detail {

// The one logger, with its address kept by the caller after the first call:
// the macros reach it without a call into the library.
inline LogCategory& Instance() noexcept {
  static LogCategory& instance = LogCategory::GetInstance();
  return instance;
}

// Where the last component of a source path starts, for trimming __FILE__
// at compile time: the line shows only that component anyway.
constexpr std::size_t SourceNameOffset(const char* path) noexcept {
  std::size_t start = 0;
  for (std::size_t i = 0; path[i] != '\0'; ++i) {
    if (path[i] == '/' || path[i] == '\\') start = i + 1;
  }
  return start;
}

// Lets a finished stream statement be the last operand of ?:, so that each
// macro is one expression: safe in an unbraced if/else and without the
// dangling-else warning an if-based macro draws there.
struct StatementEnd {
  void operator&(const LogStatement&) const noexcept {}
};

// The call sites of the rate-limited statements. Each macro expansion holds
// one site as a function-local static (constant-initialized: no guard, no
// lock), so the count is per call site; in a template, per instantiation.
// The counts are kept with relaxed atomic operations: each pass is counted
// exactly once whatever the threads, and nothing else is ordered by them.
//
// A pass that writes hands the number of passes its site left out since its
// last line to the record it makes next, on the same thread and in the same
// expression, through this slot.
inline std::uint64_t& SkippedOfThisPass() noexcept {
  static thread_local std::uint64_t skipped = 0;
  return skipped;
}

// VELMORA_EVERY_N: the 1st, (n+1)th, (2n+1)th... pass writes; n below 1
// counts as 1. The line after the first carries the n - 1 passes between.
class EveryNSite {
 public:
  bool Pass(std::int64_t n) noexcept {
    const std::uint64_t every = n > 1 ? static_cast<std::uint64_t>(n) : 1;
    const std::uint64_t pass = passes_.fetch_add(1, std::memory_order_relaxed);
    if (pass % every != 0) return false;
    SkippedOfThisPass() = pass == 0 ? 0 : every - 1;
    return true;
  }

 private:
  std::atomic<std::uint64_t> passes_{0};
};

// VELMORA_FIRST_N: the first n passes write, then none. Once n is reached a
// pass only reads the count, which then stops growing.
class FirstNSite {
 public:
  bool Pass(std::int64_t n) noexcept {
    if (n <= 0) return false;
    const auto limit = static_cast<std::uint64_t>(n);
    if (passes_.load(std::memory_order_relaxed) >= limit) return false;
    if (passes_.fetch_add(1, std::memory_order_relaxed) >= limit) return false;
    SkippedOfThisPass() = 0;
    return true;
  }

 private:
  std::atomic<std::uint64_t> passes_{0};
};

// VELMORA_EVERY_MS: a pass writes when `ms` milliseconds of the steady clock
// have gone by since the site's last line (the first pass always does);
// `ms` below 1 lets every pass write. The pass that moves the next due time
// on is the one that writes, so two threads never write the same interval;
// it takes the passes left out meanwhile.
class EveryMsSite {
 public:
  bool Pass(std::int64_t ms) noexcept {
    using Clock = std::chrono::steady_clock;
    const auto now = static_cast<std::int64_t>(Clock::now().time_since_epoch().count());
    std::int64_t due = due_.load(std::memory_order_relaxed);
    if (now >= due && due_.compare_exchange_strong(due, Later(now, ms), std::memory_order_relaxed)) {
      SkippedOfThisPass() = skipped_.exchange(0, std::memory_order_relaxed);
      return true;
    }
    skipped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }

 private:
  // `now` plus `ms` milliseconds in the clock's ticks, without overflow: an
  // interval beyond a century counts as a century.
  static std::int64_t Later(std::int64_t now, std::int64_t ms) noexcept {
    using Ticks = std::chrono::steady_clock::duration;
    constexpr std::int64_t kCenturyMs = 100LL * 365 * 24 * 60 * 60 * 1000;
    if (ms <= 0) return now;
    const auto ticks = static_cast<std::int64_t>(
        std::chrono::duration_cast<Ticks>(std::chrono::milliseconds(ms < kCenturyMs ? ms : kCenturyMs)).count());
    return now > INT64_MAX - ticks ? INT64_MAX : now + ticks;
  }

  // The steady clock's reading (in its ticks) from which the next line may
  // be written; the lowest value before the first line.
  std::atomic<std::int64_t> due_{INT64_MIN};
  std::atomic<std::uint64_t> skipped_{0};
};

}  // namespace detail

}  // namespace Logger
}  // namespace Velmora

// Statements above this level are removed at compile time: their operands
// are still compiled, never run. Define it before including this header (or
// with -D) as a level value, 0 (PRIORITY_ERROR) to 3 (PRIORITY_DEBUG, the
// default: nothing removed); -1 removes every statement.
#ifndef VELMORA_ACTIVE_LEVEL
#define VELMORA_ACTIVE_LEVEL 3
#endif

// The caller's source file as the line shows it, trimmed at compile time.
#define VELMORA_SOURCE_NAME_ \
  (&__FILE__[::std::integral_constant<::std::size_t, ::Velmora::Logger::detail::SourceNameOffset(__FILE__)>::value])

#define VELMORA_ENABLED_(level, channel) \
  (static_cast<int>(level) <= (VELMORA_ACTIVE_LEVEL) && ::Velmora::Logger::detail::Instance().IsEnabled(level, channel))

// A stream statement with the caller's function, file and line filled in.
// When the level would not be written, nothing after the macro is evaluated.
#define VELMORA_STATEMENT_(level, channel)                                                          \
  !VELMORA_ENABLED_(level, channel)                                                                 \
      ? (void)0                                                                                     \
      : ::Velmora::Logger::detail::StatementEnd() &                                                 \
            ::Velmora::Logger::LogStatement(::Velmora::Logger::detail::Instance(), level, __func__, \
                                            VELMORA_SOURCE_NAME_, __LINE__, channel)

// Stream statements:  VELMORA_INFO << "connected to " << host;
// sdk channel (velmora_sdk.log)
#define VELMORA_ERROR VELMORA_STATEMENT_(::Velmora::Logger::PRIORITY_ERROR, ::Velmora::Logger::LOG_TYPE_SDK)
#define VELMORA_WARN VELMORA_STATEMENT_(::Velmora::Logger::PRIORITY_WARN, ::Velmora::Logger::LOG_TYPE_SDK)
#define VELMORA_INFO VELMORA_STATEMENT_(::Velmora::Logger::PRIORITY_INFO, ::Velmora::Logger::LOG_TYPE_SDK)
#define VELMORA_DEBUG VELMORA_STATEMENT_(::Velmora::Logger::PRIORITY_DEBUG, ::Velmora::Logger::LOG_TYPE_SDK)
// api channel (velmora_api.log), VELMORA_API_DEBUG included. (DebugStream
// keeps its own rule: it writes to the sdk channel whatever its type.)
#define VELMORA_API_ERROR VELMORA_STATEMENT_(::Velmora::Logger::PRIORITY_ERROR, ::Velmora::Logger::LOG_TYPE_API)
#define VELMORA_API_WARN VELMORA_STATEMENT_(::Velmora::Logger::PRIORITY_WARN, ::Velmora::Logger::LOG_TYPE_API)
#define VELMORA_API_INFO VELMORA_STATEMENT_(::Velmora::Logger::PRIORITY_INFO, ::Velmora::Logger::LOG_TYPE_API)
#define VELMORA_API_DEBUG VELMORA_STATEMENT_(::Velmora::Logger::PRIORITY_DEBUG, ::Velmora::Logger::LOG_TYPE_API)

// A stream statement that only some passes write, counted at its call site
// by a `Site` of detail (above). The level is tested first: a pass whose
// level would not be written costs one load, is not counted and evaluates
// nothing, `limit` included. A pass the limit leaves out evaluates nothing
// after the macro.
#define VELMORA_LIMITED_(level, channel, Site, limit)                                               \
  !VELMORA_ENABLED_(level, channel) ? (void)0                                                       \
  : !([]() noexcept -> ::Velmora::Logger::detail::Site& {                                           \
      static ::Velmora::Logger::detail::Site site;                                                  \
      return site;                                                                                  \
    }()                                                                                             \
                           .Pass(limit))                                                            \
      ? (void)0                                                                                     \
      : ::Velmora::Logger::detail::StatementEnd() &                                                 \
            ::Velmora::Logger::LogStatement(::Velmora::Logger::detail::Instance(), level, __func__, \
                                            VELMORA_SOURCE_NAME_, __LINE__, channel,                \
                                            ::Velmora::Logger::detail::SkippedOfThisPass())

// Rate-limited stream statements, per call site and across threads:
//   VELMORA_EVERY_N(PRIORITY_WARN, 100) << "queue full: " << depth;
//   VELMORA_FIRST_N(PRIORITY_INFO, 3) << "using fallback codec " << name;
//   VELMORA_EVERY_MS(PRIORITY_WARN, 1000) << "link down, retrying";
// EVERY_N writes the 1st, (n+1)th, (2n+1)th... pass; FIRST_N the first n
// passes and then none; EVERY_MS at most one pass per `ms` milliseconds of
// the steady clock, the first pass included. Only passes whose level is
// written count. A line written after passes were left out ends with
// " (N skipped)": the passes of that call site left out since its last line.
// `level` may be evaluated twice and `n`/`ms` once per counted pass; keep
// `n` the same at a site. A pass left out costs a load (FIRST_N past n), an
// atomic increment (EVERY_N), or a clock reading and an increment (EVERY_MS).
#define VELMORA_EVERY_N(level, n) VELMORA_LIMITED_(level, ::Velmora::Logger::LOG_TYPE_SDK, EveryNSite, n)
#define VELMORA_FIRST_N(level, n) VELMORA_LIMITED_(level, ::Velmora::Logger::LOG_TYPE_SDK, FirstNSite, n)
#define VELMORA_EVERY_MS(level, ms) VELMORA_LIMITED_(level, ::Velmora::Logger::LOG_TYPE_SDK, EveryMsSite, ms)
#define VELMORA_API_EVERY_N(level, n) VELMORA_LIMITED_(level, ::Velmora::Logger::LOG_TYPE_API, EveryNSite, n)
#define VELMORA_API_FIRST_N(level, n) VELMORA_LIMITED_(level, ::Velmora::Logger::LOG_TYPE_API, FirstNSite, n)
#define VELMORA_API_EVERY_MS(level, ms) VELMORA_LIMITED_(level, ::Velmora::Logger::LOG_TYPE_API, EveryMsSite, ms)

// One message with the caller filled in, without a stream: LogPrint
// (VELMORA_LOG) or LogPrintApi (VELMORA_API_LOG) of `message` (a
// std::string or a terminated text), written as it is: a "%" in it is just
// a character. `message` is evaluated only when the level would be written;
// `level` may be evaluated twice.
//   VELMORA_LOG(Velmora::Logger::PRIORITY_WARN, "retrying in 5 s");
#define VELMORA_LOG(level, message)                          \
  (!VELMORA_ENABLED_(level, ::Velmora::Logger::LOG_TYPE_SDK) \
       ? (void)0                                             \
       : ::Velmora::Logger::detail::Instance().LogPrint(level, message, __func__, VELMORA_SOURCE_NAME_, __LINE__))
#define VELMORA_API_LOG(level, message)                      \
  (!VELMORA_ENABLED_(level, ::Velmora::Logger::LOG_TYPE_API) \
       ? (void)0                                             \
       : ::Velmora::Logger::detail::Instance().LogPrintApi(level, message, __func__, VELMORA_SOURCE_NAME_, __LINE__))

// The printf form, VELMORA_PRINTF(level, format, ...): LogPrintf
// (VELMORA_PRINTF) or LogPrintfApi (VELMORA_API_PRINTF) with the caller filled
// in. GCC and Clang check the arguments against the format (-Wformat); the
// format and the arguments are evaluated only when the level would be
// written, and VELMORA_ACTIVE_LEVEL removes the statements above it; `level`
// may be evaluated twice. The format is the first of the macro's variable
// arguments, so that a format without arguments needs no trailing comma.
//   VELMORA_PRINTF(Velmora::Logger::PRIORITY_WARN, "retry %d of %d in %.1f s", attempt, tries, delay);
#define VELMORA_PRINTF(level, ...)                                                                        \
  (!VELMORA_ENABLED_(level, ::Velmora::Logger::LOG_TYPE_SDK)                                              \
       ? (void)0                                                                                          \
       : ::Velmora::Logger::detail::Instance().LogPrintf(level, __func__, VELMORA_SOURCE_NAME_, __LINE__, \
                                                         __VA_ARGS__))
#define VELMORA_API_PRINTF(level, ...)                                                                       \
  (!VELMORA_ENABLED_(level, ::Velmora::Logger::LOG_TYPE_API)                                                 \
       ? (void)0                                                                                             \
       : ::Velmora::Logger::detail::Instance().LogPrintfApi(level, __func__, VELMORA_SOURCE_NAME_, __LINE__, \
                                                            __VA_ARGS__))

#endif
