// SPDX-License-Identifier: MIT
// The file writer (LogOneImpl): one instance per log file, its line forming
// and its file work, and the step by which a line goes through the commit
// queue.

#ifndef VELMORA_ENGINE_LOG_ONE_IMPL_H
#define VELMORA_ENGINE_LOG_ONE_IMPL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "adapter/adapter.h"
#include "archive/live_file.h"
#include "archive/rotation.h"
#include "engine/commit_queue.h"
#include "engine/lock.h"
#include "engine/log_one.h"

namespace velmora::engine {

// The file writer: one instance per log file. It resolves where its file
// lives when it is built, opens the file with a header line at the first
// message, and forms each message as one line. Every line is formed under
// EngineLock, in place in the process's commit queue (engine/commit_queue.h),
// and written from there: at once when nobody else is writing, else together
// with the other lines that came meanwhile; either way the call returns once
// the write holding its line has returned. The file work (the open, the
// once-a-second check, rotation, the header lines) runs only while the queue
// is empty.
class LogOneImpl final : public LogOne, public archive::RotatingFile, private CommitWriter {
 public:
  static constexpr std::size_t kLineBufferSize = 16384;
  static_assert(kLineBufferSize <= CommitQueue::kLongestLine, "a line fits the commit queue's area");
  static constexpr std::size_t kPathSize = 260;
  static constexpr std::size_t kLabelSize = 256;
  static constexpr std::int32_t kDefaultMaxFileSize = 0x500000;  // 5 MiB

  LogOneImpl();
  explicit LogOneImpl(const char* fileArgument);
  ~LogOneImpl() override;
  LogOneImpl(const LogOneImpl&) = delete;
  LogOneImpl& operator=(const LogOneImpl&) = delete;

  void WPrintf(const char* tag, const char* function, const char* file, int line, int level, const wchar_t* format,
               ...) override;
  void Printf(const char* tag, const char* function, const char* file, int line, int level, const char* format,
              ...) override __attribute__((format(printf, 7, 8)));
  void VWPrintf(const char* tag, const char* function, const char* file, int line, int level, const wchar_t* format,
                std::va_list args) override;
  bool VPrintf(const char* tag, const char* function, const char* file, int line, int level, const char* format,
               std::va_list args) override __attribute__((format(printf, 7, 0)));
  void Trace(const char* tag, const char* function, const char* file, int line, bool enter) override;
  void Disable() override { paused_.store(true, std::memory_order_relaxed); }
  void Enable() override { paused_.store(false, std::memory_order_relaxed); }
  void SetMaxFileSizeKB(std::int32_t kib) override;
  void SetBackupCount(std::int32_t count) override;
  void Flush() override;
  void SetLevel(std::int32_t threshold) override;
  void SetLabel(const char* text) override;
  void SetOutputFlags(std::int32_t flags) override { outputFlags_.store(flags, std::memory_order_relaxed); }
  void PrintText(const char* tag, const char* function, const char* file, int line, int level, const char* text,
                 std::size_t length, ScopedLock* engine) override;
  void PrintBodies(PublishedLine* lines, ScopedLock* engine) override;
  void SetRotation(std::int32_t intervalMinutes, std::int32_t atMinute) override;
  void SetMaxAge(std::int64_t minutes) override { maxAgeMinutes_.store(minutes > 0 ? minutes : 0); }
  void PrintNote(int level, const char* text, std::size_t length) override;

  // Forms a message line without its zone stamp, "[<level>]...[<file>:<line>
  // <function>][P=.., T=..][<text>]\r\n", into output: the bytes FormLine
  // puts after the stamp. Needs no writer and no lock. Returns its length, 0
  // when the line would have no prefix (a null text or a source name that
  // is empty or too long), -1 when it does not fit `size` with a NUL.
  static int FormBody(const char* tag, const char* levelName, const char* function, const char* file, int line,
                      const char* text, std::size_t length, char* output, std::size_t size);
  // The highest threshold SetLevel has given any writer of the process: a
  // hint (it never goes down) that lets LogOneWrite leave a line unformed
  // that no writer would take, so that a message dropped by the threshold
  // costs no forming.
  static std::int32_t HighestLevelThreshold();

  // Opens the file (falling back to "MyLog.log" in the same directory) and
  // writes the header line, when an open is due. When neither file opens,
  // the open stays due and is tried again in a later second; a directory
  // that is missing by then is made again, and one that cannot be made
  // sends the log to the fallback location.
  void OpenWithHeader();
  // Forms the line prefix (zone stamp, level, optional tag, source file name,
  // line, function) into output. Returns its length, 0 when no prefix is
  // formed, -1 when it does not fit. Only the source path's last component
  // is used, found in place: a path of any length gives its name, and only a
  // name that does not fit a path area forms no prefix.
  int FormatPrefix(const char* tag, const char* levelName, const char* function, const char* file, int line,
                   char* output, std::size_t size) const;
  // Forms a whole message line, "<prefix>[P=.., T=..][<text>]\r\n", into
  // output with a NUL after it. Returns its length, or -1 when no prefix is
  // formed or the line with its NUL does not fit.
  int FormLine(const char* tag, const char* levelName, const char* function, const char* file, int line,
               const char* text, std::size_t length, char* output, std::size_t size) const;
  // Appends `length` bytes of text to the file in one write and flushes it;
  // the byte count written, or -1.
  static int WriteText(adapter::KovaFile* file, const char* text, int length);
  // Local time as "2024-03-14 13:05:09.042"; length or -1.
  static int LocalTimeStamp(char* output, std::size_t size);
  // Local time as "20240314130509"; length or -1.
  static int CompactTimeStamp(char* output, std::size_t size);
  // Lets rotation look at the open file before a message; once a second it
  // first checks that the file is still the live file under its name (see
  // CheckLiveFile). With a time trigger it runs before every line while a
  // boundary is close (archive::RotationState::boundaryNear).
  void RotateIfDue(adapter::KovaFile* file);
  // The name a line shows for a level; null for levels without one (4 and
  // values outside 0..3), which therefore form no line.
  static const char* LevelName(int level);

  // What rotation reads and does (archive::RotatingFile).
  const char* Directory() const override { return logDirectory_; }
  const char* FileName() const override { return fileName_; }
  std::int32_t MaxFileSize() const override { return maxFileSize_.load(std::memory_order_relaxed); }
  std::int32_t BackupCount() const override { return backupCount_.load(std::memory_order_relaxed); }
  adapter::KovaFile* OpenFile() const override { return logFile_.load(std::memory_order_acquire); }
  adapter::KovaDirFd* OpenDirectory() const override { return logDir_; }
  long CurrentSize() const override;
  void CloseFile() override;
  void ReopenLiveFile(const adapter::FileInfo& previous) override;
  void RecordPendingArchive(const archive::ArchiveJob& job) override;
  archive::RotationState& Rotation() override { return rotation_; }
  std::int32_t RotateInterval() const override { return rotateInterval_.load(std::memory_order_relaxed); }
  std::int32_t RotateAt() const override { return rotateAt_.load(std::memory_order_relaxed); }
  std::int64_t MaxAgeMinutes() const override { return maxAgeMinutes_.load(std::memory_order_relaxed); }

  // Read access for the operations that work on an instance and for tests.
  std::int32_t LevelThreshold() const { return levelThreshold_.load(std::memory_order_relaxed); }
  std::int32_t OutputFlags() const { return outputFlags_.load(std::memory_order_relaxed); }
  bool IsPaused() const { return paused_.load(std::memory_order_relaxed); }
  const char* Label() const { return label_; }
  const char* PendingLogPath() const { return pendingLogPath_; }

 private:
  class LineStep;

  // The printf-style front end: formats the message, then WriteMessage.
  // False when a message of a level that is written does not fit one line
  // (or its format fails).
  bool WriteFormatted(const char* tag, const char* function, const char* file, int line, int level, const char* format,
                      std::va_list args) __attribute__((format(printf, 7, 0)));
  // One message line: formed in the step's area, then committed with its
  // length. Inlined into its callers, as ComposeLine into it: a line's path
  // then passes its arguments on no more than once. False when the line of a
  // message that is written does not fit the line area.
  [[gnu::always_inline]] inline bool WriteMessage(LineStep& step, const char* tag, const char* function,
                                                  const char* file, int line, int level, const char* text,
                                                  std::size_t length);
  // FormLine's work.
  [[gnu::always_inline]] inline int ComposeLine(const char* tag, const char* levelName, const char* function,
                                                const char* file, int line, const char* text, std::size_t length,
                                                char* output, std::size_t size) const;
  void WriteWideLine(LineStep& step, const char* tag, const char* function, const char* file, int line, int level,
                     const wchar_t* format, std::va_list args);
  // The rotation check when the file is open, the open step otherwise.
  void PrepareFile();
  // What the commit queue asks (CommitWriter): whether PrepareFile has
  // anything to do before the next line.
  bool FileStepsDue(long pending) const override;
  // FileStepsDue's test, inlined into the step of every line.
  [[gnu::always_inline]] inline bool FileStepsDueNow(long pending) const;
  // WriteText on the open file, keeping count of the file's size. Only for
  // what the file work writes itself (headers), while the commit queue is
  // empty; lines go through LineStep::Commit.
  void AppendToFile(const char* text, int length);
  // Forms the header line in the line buffer; its length, or -1.
  int FormHeader();
  // True when the open file's last byte is not a line end, and stays so.
  static bool EndsInsideALine(adapter::KovaFile* file);
  // At the first open: the log's archives are listed for the process's
  // book of them (archive/log_archives.h), and an archive thread prunes them
  // and finishes what an earlier run left half archived (a crash, a writer
  // that never moved on).
  void TendArchivesOnce();
  // Once a second: the open file is still the live file under its name in
  // the directory at its path; otherwise the writer goes on in the file
  // that is there now. The size count is set to the file's size.
  void CheckLiveFile();
  // Opens the log's directory, making it again when it is missing; a
  // directory that cannot be made gives the fallback location.
  bool OpenLogDirectory();
  void CloseLogDirectory();
  // Makes `file` the open file, which the open that gave it created or
  // joined (`outcome`).
  void Adopt(adapter::KovaFile* file, archive::LiveOpen outcome);
  // archive::RotateIfDue; with a time trigger on a reading of the clock that
  // the line after it is stamped with, unless the file changed.
  void RotateOnClock();
  // In the child of a fork(): the open file and directory are the parent's
  // open files (with the parent's locks on them); the child opens them again
  // for itself and goes on in the same live file.
  void ReopenAfterFork();
  // Forms the zone stamp "[<local time stamp><zone hours>:<zone minutes>]"
  // into output; its length, or -1. Inlined: within a second it is a
  // reading of the clock and a copy.
  [[gnu::always_inline]] inline int FormatZoneStamp(char* output, std::size_t size) const;
  // FormatZoneStamp's other cases: a new second, a clock handed on, a clock
  // a test set.
  int StampOfNewSecond(char* output, std::size_t size) const;
  // The local time as the number YYYYMMDDhhmmss.
  static std::int64_t CurrentSecond();

  // The zone stamp of the last line, of which only the milliseconds change
  // within a second; whole, so that a line copies it in one step. Guarded by
  // EngineLock.
  struct SecondStamp {
    adapter::LocalTime second{};  // what the text shows, to the second
    int zone = 0;
    bool valid = false;
    // The second of the wall clock's readings (adapter::ReadWallClock) the
    // text is of; -1 for a text made of another clock.
    std::int64_t wallSecond = -1;
    int millisecond = 0;
    int millisecondAt = 0;  // where its three digits are in the text
    int length = 0;
    char text[64] = {};  // "[2024-03-14 13:05:09.042008:00]", NULs after it
  };
  // Forms the whole stamp of `now` in `zone` into the cache; false when it
  // does not fit.
  bool RebuildStamp(const adapter::LocalTime& now, int zone) const;
  // The cached stamp with `millisecond` into output; its length, or -1.
  [[gnu::always_inline]] inline int CopyStamp(int millisecond, char* output, std::size_t size) const;

  std::atomic<bool> paused_{false};
  std::atomic<bool> openPending_{true};
  char fileName_[kPathSize] = {};
  char logDirectory_[kPathSize] = {};
  std::atomic<adapter::KovaFile*> logFile_{nullptr};
  std::atomic<std::int32_t> levelThreshold_{3};
  std::atomic<std::int32_t> maxFileSize_{kDefaultMaxFileSize};
  std::atomic<std::int32_t> backupCount_{1};
  // The time trigger (SetRotation) and the age limit (SetMaxAge).
  std::atomic<std::int32_t> rotateInterval_{0};
  std::atomic<std::int32_t> rotateAt_{0};
  std::atomic<std::int64_t> maxAgeMinutes_{0};
  char label_[kLabelSize] = {};
  std::atomic<std::int32_t> outputFlags_{1};
  std::unique_ptr<char[]> lineBuffer_;
  char pendingLogPath_[kPathSize] = {};
  char pendingZipPath_[kPathSize] = {};
  std::int32_t archiveLevel_ = 0;
  char pendingEntryName_[kPathSize] = {};
  archive::RotationState rotation_;  // read and written under EngineLock
  // The log's directory, open while a file is (and between a failed open
  // and the next try). Guarded by EngineLock.
  adapter::KovaDirFd* logDir_ = nullptr;
  // The monotonic second of the last CheckLiveFile. Guarded by EngineLock.
  std::int64_t checkedAt_ = 0;
  // The reading of the clock by which the file work of the current line
  // step found no rotation by time due, and which that line's stamp takes:
  // a stamp read later could show a boundary the check did not see. Set
  // only with a time trigger; guarded by EngineLock.
  adapter::LocalTime handedClock_{};
  bool clockHanded_ = false;
  // Counts the files the writer has made its open file. Guarded by
  // EngineLock.
  std::uint32_t opens_ = 0;
  // ForkGeneration() when the file and directory were opened. Guarded by
  // EngineLock.
  unsigned forkGeneration_ = 0;
  bool archivesTended_ = false;  // guarded by EngineLock
  // The second (YYYYMMDDhhmmss) in which the last open failed, 0 after one
  // that worked. Guarded by EngineLock.
  std::int64_t openFailedAt_ = 0;
  mutable SecondStamp secondStamp_{};
  // The open file's size as counted from its size at the open and what was
  // written since, as far as the commit queue has settled it (see
  // FileStepsDue for the lines on their way); -1 when unknown (then asked
  // of the file system). Guarded by EngineLock.
  long fileSize_ = -1;
};

// One call's passage through the write step of a writer, under EngineLock.
// Construction waits until the caller may form a line and runs the file work
// (PrepareFile) when the queue is empty and it is due; Commit queues the line
// formed meanwhile and returns once it is written. A step that commits
// nothing just ends.
class LogOneImpl::LineStep {
 public:
  // `engine`: the caller's hold on EngineLock (entered once), which the
  // step then uses and leaves; null to enter EngineLock here.
  // Inlined, as Commit: every line takes both.
  [[gnu::always_inline]] inline LineStep(LogOneImpl& writer, ScopedLock* engine);
  ~LineStep() = default;
  LineStep(const LineStep&) = delete;
  LineStep& operator=(const LineStep&) = delete;

  // Where the line is formed: kLineBufferSize bytes in the commit queue,
  // so that committing it copies nothing.
  char* Area() {
    place_ = queue_.LineArea();
    return place_.area;
  }
  // The bytes from Area() to the end of the batch, which the lines of one
  // commit may fill; at least kLineBufferSize.
  std::size_t Room() const { return place_.Room(); }
  // Writes the line formed at Area(), `length` bytes (`lines` lines), to
  // the open file; nothing without an open file or line.
  [[gnu::always_inline]] inline void Commit(int length, std::uint32_t lines = 1);
  // What the commit queue holds of the writer's lines (CommitQueue::Pending).
  long Pending() const { return queue_.Pending(writer_); }

 private:
  LogOneImpl& writer_;
  std::optional<ScopedLock> own_;
  ScopedLock& engine_;
  CommitQueue& queue_;  // the process's, found once for the step
  CommitQueue::Place place_{};
  bool committed_ = false;
};

// Output flags.
inline constexpr std::int32_t kOutputToFile = 1;
inline constexpr std::int32_t kOutputPrefixAlways = 2;

}  // namespace velmora::engine

#endif
