// SPDX-License-Identifier: MIT
// velmora-cat --follow (follow.h).

#include "follow.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

namespace velmora::cat {

namespace {

// How often the follower looks for new lines when it has caught up.
constexpr int kIntervalMs = 100;
// How often it lists the directory even when its live file has not moved: a
// rotation renames the live file, which is seen at once, so this only
// catches what no rename showed.
constexpr auto kListingInterval = std::chrono::seconds(1);
// At most this much is read between two saves of the state: a batch.
constexpr std::size_t kBatchBytes = 1 << 20;
// How long the reader of a pipe or a socket must have held a batch it took,
// and still be there, before the batch is recorded, unless it takes a later
// batch first. Taken is not yet handled: a collector reads a piece (syslog-ng
// up to 64 KiB at a time) and turns it into messages afterwards, and one that
// stops drops what it had read but not handled. The collectors close their
// end within about 110 ms of their own stop request (docs/shipping.md has
// the figures), so a batch still held then goes unrecorded. A reader reads
// on only once it has handled what it read before: a later batch taken
// settles the earlier one at once.
constexpr auto kSettlingTime = std::chrono::milliseconds(500);
// How far back from a rotated file's end its last line is looked for.
constexpr std::size_t kTailSize = 512;
// Finished rotations whose stamp is not known yet, kept to be recognised.
constexpr std::size_t kUnnamedDoneKept = 64;

constexpr char kStateHeader[] = "velmora-cat follow state 1";
constexpr char kRotatedEnd[] = "_old.log";
constexpr char kArchiveEnd[] = ".zip";

// A rotation printed to its end.
struct Done {
  std::string stamp;  // empty when its name was not known (the file had gone)
  std::int64_t ms = 0;
  std::uint64_t fingerprint = 0;
};

// A file being followed, and how far its lines have been handed on.
struct Place {
  std::string stamp;  // the rotation's; empty while it is the live file
  bool live = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  OrderKey key;             // zoneKnown: from its first message line
  std::int64_t offset = 0;  // the end of the last whole line handed on

  // While it is read: a descriptor (owned) or an archive.
  int fd = -1;
  std::unique_ptr<ZipReader> zip;
  std::int64_t readEnd = 0;  // bytes read into the splitter
  bool caughtUp = false;     // the last read reached the end
  std::unique_ptr<LineSplitter> splitter;
  std::unique_ptr<LinePrinter> printer;
  std::int64_t archiveSize = -1;  // the archive as last checked
  std::int64_t archiveModifiedNs = -1;

  Place() = default;
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() {
    if (fd >= 0) CloseFile(fd);
  }
  bool Readable() const { return fd >= 0 || zip != nullptr; }
};

// Reads a place from where its reading stands.
class PlaceReader : public ChunkReader {
 public:
  explicit PlaceReader(Place& place) : place_(place) {}
  long Read(char* data, std::size_t size) override {
    long n;
    if (place_.zip != nullptr) {
      n = place_.zip->Read(data, size);
      if (n < 0) error_ = place_.zip->Error();
    } else {
      n = ReadAt(place_.fd, data, size, place_.readEnd);
      if (n < 0) error_ = std::strerror(errno);
    }
    if (n > 0) place_.readEnd += n;
    return n;
  }

 private:
  Place& place_;
};

bool SameFile(const Source& source, const Place& place) {
  if (source.inode == 0 || source.device != place.device || source.inode != place.inode) return false;
  // A number the file system gave again to a new file has another start.
  return !place.key.zoneKnown || !source.key.zoneKnown || source.key.fingerprint == place.key.fingerprint;
}

// "YYYY-MM-DD hh:mm:ss UTC" of a moment in ms.
std::string UtcText(std::int64_t ms) {
  std::tm fields{};
  UtcFields(static_cast<std::time_t>(ms / 1000), &fields);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d UTC", fields.tm_year + 1900, fields.tm_mon + 1,
                fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
  return text;
}

class Follower {
 public:
  Follower(const FollowSettings& settings, const Filters& filters, Output& out, const Report& report)
      : settings_(settings), filters_(filters), out_(out), report_(report) {}

  int Run() {
    InstallStopHandlers();
    if (!settings_.statePath.empty() && !LoadState()) return 1;
    // A file or a terminal has what was written to it for good; a pipe's or
    // a socket's reader may yet lose what it took.
    settling_ = !settings_.statePath.empty() && OutputHasReader();
    bool first = true;
    auto listed = std::chrono::steady_clock::now();
    int status = 0;
    while (!StopRequested()) {
      if (!SettleHeld()) {
        ReportReaderGone();
        status = 1;
        break;
      }
      if (first || NeedsListing(listed)) {
        Reconcile(first);
        first = false;
        listed = std::chrono::steady_clock::now();
      }
      std::size_t budget = kBatchBytes;
      bool moved = false;
      for (auto& place : places_) {
        const std::int64_t before = place->offset;
        budget -= Pump(*place, budget);
        moved |= place->offset != before;
      }
      for (auto it = places_.begin(); it != places_.end();) {
        Place& place = **it;
        if (place.live || !Finished(place)) {
          ++it;
          continue;
        }
        FinishPlace(place);
        moved = true;
        it = places_.erase(it);
      }
      out_.Flush();
      if (moved || stateChanged_) {
        const Handover handover = WaitUntilOutputTaken();
        if (handover == Handover::kReaderGone) {
          ReportReaderGone();
          status = 1;
          break;
        }
        if (handover == Handover::kStopped) break;
        BatchTaken();
        ++batches_;
        stateChanged_ = false;
      }
      if (budget > 0) WaitForStopRequest(kIntervalMs);
    }
    // At a stop, what has settled by now is recorded; the batch the reader
    // took last, if it is not, is printed again at the next start.
    if (status == 0) SettleHeld();
    out_.Flush();
    if (settings_.stats) PrintStats();
    return status;
  }

 private:
  // The batch printed has been taken by the reader: its state is recorded,
  // at once when the output keeps what it is given, else once it settles.
  void BatchTaken() {
    if (settings_.statePath.empty()) return;
    std::string state = StateText();
    if (!settling_) {
      WriteState(state);
      return;
    }
    const std::uint64_t written = BytesWrittenOut();
    const bool read = written != writtenWhenTaken_;
    writtenWhenTaken_ = written;
    if (!read) {
      // Nothing new in the reader's hands: this state settles when the
      // batch before it does (at once when that one has).
      if (unsettled_) {
        unsettled_->state = std::move(state);
      } else {
        WriteState(state);
      }
      return;
    }
    // The reader has taken bytes written after the batch it held: it has
    // handled that one, which settles.
    if (unsettled_) WriteState(unsettled_->state);
    unsettled_ = Unsettled{std::chrono::steady_clock::now(), std::move(state)};
  }

  // Records the batch held by the reader once it has held it for the
  // settling time. False when the reader has gone while a batch was held:
  // the batch stays unrecorded.
  bool SettleHeld() {
    if (!unsettled_) return true;
    if (OutputReaderGone()) return false;
    if (std::chrono::steady_clock::now() - unsettled_->taken < kSettlingTime) return true;
    WriteState(unsettled_->state);
    unsettled_.reset();
    return true;
  }

  void ReportReaderGone() {
    report_("the reader of standard output has gone; what it had not read, or had read less than " +
            std::to_string(kSettlingTime.count()) + " ms before, is printed again at the next start");
  }

  // Whether the directory must be listed: the live file moved or is not
  // there, a rotated file's name is not known, or a while has passed.
  bool NeedsListing(std::chrono::steady_clock::time_point listed) const {
    if (std::chrono::steady_clock::now() - listed >= kListingInterval) return true;
    bool live = false;
    for (const auto& place : places_) {
      if (!place->live) {
        if (place->stamp.empty()) return true;
        continue;
      }
      live = true;
      FileStatus now;
      if (StatusOfPath(settings_.log.LivePath(), &now) != 0 || now.device != place->device ||
          now.inode != place->inode) {
        return true;
      }
    }
    return !live;
  }

  std::string Stem(const std::string& stamp) const {
    return JoinPath(settings_.log.directory, settings_.log.base + "_" + stamp);
  }

  // Matches the places to the files of a listing, opens what a place read
  // before this run, and adds the rotations and the live file that are new.
  void Reconcile(bool first) {
    Snapshot snapshot;
    std::string error;
    std::vector<std::string> failures;
    const bool listedOk = TakeSnapshot(settings_.log, true, &snapshot, &error, &failures, &cache_);
    for (const std::string& failure : failures) report_(failure);
    if (!listedOk) {
      report_(error);
      return;
    }
    std::vector<bool> used(snapshot.rotations.size(), false);
    bool liveUsed = false;

    for (auto it = places_.begin(); it != places_.end();) {
      Place& place = **it;
      RefreshKey(place);
      if ((place.live || place.stamp.empty()) && snapshot.hasLive && !liveUsed && SameFile(snapshot.live, place)) {
        liveUsed = true;
        if (!place.Readable()) {
          place.fd = std::exchange(snapshot.live.fd, -1);
          StartReading(place);
        }
        place.live = true;
        ++it;
        continue;
      }
      if (place.live) {
        place.live = false;  // renamed by a rotation, or removed
        stateChanged_ = true;
      }
      const int found = FindRotation(snapshot, place, used);
      if (found >= 0) {
        used[static_cast<std::size_t>(found)] = true;
        const Source& rotation = snapshot.rotations[static_cast<std::size_t>(found)];
        if (place.stamp.empty()) {
          place.stamp = rotation.key.stamp;
          place.key.stamp = rotation.key.stamp;
          stateChanged_ = true;
        }
        if (!place.Readable()) Open(place, rotation);
        ++it;
        continue;
      }
      if (place.Readable()) {  // gone from the directory; the descriptor still reads it
        ++it;
        continue;
      }
      if (place.offset > 0 && place.key.zoneKnown) ReportLost(place, snapshot);
      stateChanged_ = true;
      it = places_.erase(it);
    }

    for (std::size_t i = 0; i < snapshot.rotations.size(); ++i) {
      const Source& rotation = snapshot.rotations[i];
      if (used[i] || IsDone(rotation)) continue;
      if (first && settings_.skipHistory) {
        done_.push_back(Done{rotation.key.stamp, rotation.key.ms, rotation.key.fingerprint});
        stateChanged_ = true;
        continue;
      }
      auto place = std::make_unique<Place>();
      place->stamp = rotation.key.stamp;
      place->device = rotation.device;
      place->inode = rotation.zip ? 0 : rotation.inode;
      place->key = rotation.key;
      Open(*place, rotation);
      places_.push_back(std::move(place));
      stateChanged_ = true;
    }
    if (snapshot.hasLive && !liveUsed) {
      auto place = std::make_unique<Place>();
      place->live = true;
      place->device = snapshot.live.device;
      place->inode = snapshot.live.inode;
      place->key = snapshot.live.key;
      place->fd = std::exchange(snapshot.live.fd, -1);
      StartReading(*place);
      places_.push_back(std::move(place));
      stateChanged_ = true;
    }
    std::stable_sort(places_.begin(), places_.end(), [](const auto& a, const auto& b) {
      if (a->live != b->live) return b->live;
      return a->key < b->key;
    });

    // A finished rotation no longer listed was pruned and cannot come back.
    const auto listedStamp = [&snapshot](const std::string& stamp) {
      return std::any_of(snapshot.rotations.begin(), snapshot.rotations.end(),
                         [&stamp](const Source& r) { return r.key.stamp == stamp; });
    };
    const std::size_t doneBefore = done_.size();
    done_.erase(std::remove_if(done_.begin(), done_.end(),
                               [&](const Done& d) { return !d.stamp.empty() && !listedStamp(d.stamp); }),
                done_.end());
    std::size_t unnamed = static_cast<std::size_t>(
        std::count_if(done_.begin(), done_.end(), [](const Done& d) { return d.stamp.empty(); }));
    for (auto it = done_.begin(); unnamed > kUnnamedDoneKept && it != done_.end();) {
      if (it->stamp.empty()) {
        it = done_.erase(it);
        --unnamed;
      } else {
        ++it;
      }
    }
    stateChanged_ |= done_.size() != doneBefore;
  }

  int FindRotation(const Snapshot& snapshot, const Place& place, const std::vector<bool>& used) const {
    for (std::size_t i = 0; i < snapshot.rotations.size(); ++i) {
      if (used[i]) continue;
      const Source& rotation = snapshot.rotations[i];
      if (!place.stamp.empty()) {
        if (rotation.key.stamp == place.stamp) return static_cast<int>(i);
        continue;
      }
      if (!rotation.zip && SameFile(rotation, place)) return static_cast<int>(i);
      if (place.key.zoneKnown && rotation.key.zoneKnown && rotation.key.ms == place.key.ms &&
          rotation.key.fingerprint == place.key.fingerprint) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  bool IsDone(const Source& rotation) {
    for (Done& done : done_) {
      const bool same = !done.stamp.empty()
                            ? done.stamp == rotation.key.stamp
                            : done.ms == rotation.key.ms && done.fingerprint == rotation.key.fingerprint;
      if (!same) continue;
      if (done.stamp.empty()) {
        done.stamp = rotation.key.stamp;
        stateChanged_ = true;
      }
      return true;
    }
    return false;
  }

  // Opens the file of a listed rotation for a place, at the place's offset.
  void Open(Place& place, const Source& rotation) {
    std::string error;
    std::string archivePath = rotation.zip ? rotation.path : rotation.archivePath;
    if (!rotation.zip) {
      place.fd = OpenForReading(rotation.path);
      if (place.fd < 0 && errno != ENOENT) {
        report_("cannot read '" + rotation.path + "': " + std::strerror(errno));
        return;
      }
      if (place.fd >= 0) {
        FileStatus info;
        if (StatusOfFile(place.fd, &info) == 0) {
          place.device = info.device;
          place.inode = info.inode;
        }
        StartReading(place);
        return;
      }
    }
    // Archived, and its rotated file removed: the rest is in the archive.
    std::unique_ptr<ZipReader> zip;
    if (ZipReader::Open(archivePath, &zip, &error) != OpenResult::kOpen) {
      if (!error.empty()) report_(error);
      return;
    }
    std::unique_ptr<char[]> scratch(new char[64 * 1024]);
    for (std::int64_t skipped = 0; skipped < place.offset;) {
      const long n =
          zip->Read(scratch.get(), static_cast<std::size_t>(std::min<std::int64_t>(64 * 1024, place.offset - skipped)));
      if (n <= 0) {
        report_("cannot read '" + archivePath + "': " + (n < 0 ? zip->Error() : "shorter than what was printed"));
        return;
      }
      skipped += n;
    }
    place.zip = std::move(zip);
    place.inode = 0;
    StartReading(place);
  }

  void StartReading(Place& place) {
    place.readEnd = place.offset;
    place.caughtUp = false;
    place.splitter = std::make_unique<LineSplitter>();
    place.printer = std::make_unique<LinePrinter>(filters_, out_);
    place.printer->BeginFile(place.key.zoneKnown, place.key.zoneMinutes);
  }

  // Hands on the whole lines of up to about `budget` new bytes; the bytes
  // read.
  std::size_t Pump(Place& place, std::size_t budget, bool finish = false) {
    if (!place.Readable() || (budget == 0 && !finish)) return 0;
    if (place.fd >= 0) {
      // A live file emptied in place had its content copied away.
      FileStatus info;
      if (place.live && StatusOfFile(place.fd, &info) == 0 && info.size < place.readEnd) {
        place.offset = 0;
        StartReading(place);
        stateChanged_ = true;
      }
    }
    const std::int64_t before = place.readEnd;
    PlaceReader reader(place);
    if (!place.splitter->Pump(reader, *place.printer, finish, finish ? SIZE_MAX : budget)) {
      report_("cannot read '" + (place.stamp.empty() ? settings_.log.LivePath() : Stem(place.stamp)) +
              "': " + reader.Error());
    }
    const std::size_t read = static_cast<std::size_t>(place.readEnd - before);
    place.caughtUp = finish || read < budget;
    place.offset = place.readEnd - static_cast<std::int64_t>(place.splitter->Pending());
    // Once the file has its first message line, the key that finds it again
    // as a rotated file or an archive is known.
    if (read > 0) RefreshKey(place);
    return std::min(read, budget);
  }

  // Whether a rotation that is no longer the live file can get no more
  // lines.
  bool Finished(Place& place) {
    if (!place.Readable()) return false;
    if (!place.caughtUp) return false;
    if (place.zip != nullptr || place.stamp.empty()) return true;
    const std::string stem = Stem(place.stamp);
    const std::string rotated = stem + kRotatedEnd;
    FileStatus info;
    if (StatusOfPath(rotated, &info) != 0 || info.inode != place.inode) return true;  // archived, or pruned
    if (info.size == place.readEnd && EndsWithNote(place)) return true;
    FileStatus archive;
    if (StatusOfPath(stem + kArchiveEnd, &archive) == 0 &&
        (archive.size != place.archiveSize || archive.modifiedNs != place.archiveModifiedNs)) {
      place.archiveSize = archive.size;
      place.archiveModifiedNs = archive.modifiedNs;
      return ArchiveIsFinal(stem + kArchiveEnd, rotated);
    }
    return false;
  }

  // Whether the file's last line is the note of a failed archive run: the
  // run has given up, after it locked writers out.
  bool EndsWithNote(const Place& place) const {
    if (place.fd < 0 || place.readEnd == 0) return false;
    char tail[kTailSize];
    const std::int64_t from = std::max<std::int64_t>(0, place.readEnd - static_cast<std::int64_t>(kTailSize));
    const long n = ReadAt(place.fd, tail, static_cast<std::size_t>(place.readEnd - from), from);
    if (n < 2 || tail[n - 1] != '\n' || tail[n - 2] == '\r') return false;
    long start = n - 1;
    while (start > 0 && tail[start - 1] != '\n') --start;
    return static_cast<std::size_t>(n - 1 - start) >= std::strlen(kNoteStart) &&
           std::memcmp(tail + start, kNoteStart, std::strlen(kNoteStart)) == 0;
  }

  void FinishPlace(Place& place) {
    Pump(place, 0, true);
    RefreshKey(place);
    done_.push_back(Done{place.stamp, place.key.ms, place.key.fingerprint});
    ++rotationsFinished_;
    linesPrinted_ += place.printer != nullptr ? place.printer->printed() : 0;
  }

  // The key of a file that had no message line when it was first looked at.
  void RefreshKey(Place& place) {
    if (place.key.zoneKnown || place.fd < 0 || place.readEnd == 0) return;
    Source probe;
    probe.fd = place.fd;
    probe.key.stamp = place.stamp;
    std::string error;
    if (ProbeSource(&probe, &error) == OpenResult::kOpen) place.key = probe.key;
    probe.fd = -1;
  }

  void ReportLost(const Place& place, const Snapshot& snapshot) {
    ++rotationsLost_;
    std::string name = place.stamp.empty() ? settings_.log.base + ".log of " + UtcText(place.key.ms)
                                           : settings_.log.base + "_" + place.stamp;
    std::string oldest = snapshot.rotations.empty() ? std::string("the live file")
                                                    : settings_.log.base + "_" + snapshot.rotations.front().key.stamp;
    report_(name + " was pruned before it was read to its end (" + std::to_string(place.offset) +
            " bytes of it were printed); so was any rotation made after it and before " + oldest);
  }

  bool LoadState() {
    std::ifstream in(settings_.statePath, std::ios::binary);
    if (!in) {
      if (errno == ENOENT) return true;
      report_("cannot read state file '" + settings_.statePath + "': " + std::strerror(errno));
      return false;
    }
    std::string line;
    if (!std::getline(in, line) || line != kStateHeader) return BadState();
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string kind, stamp;
      fields >> kind >> stamp;
      if (stamp == "-") stamp.clear();
      if (kind == "done") {
        Done done;
        done.stamp = stamp;
        if (!(fields >> done.ms >> done.fingerprint)) return BadState();
        done_.push_back(done);
      } else if (kind == "place") {
        auto place = std::make_unique<Place>();
        place->stamp = stamp;
        place->key.stamp = stamp.empty() ? "~" : stamp;
        int live = 0, zoneKnown = 0;
        if (!(fields >> live >> place->device >> place->inode >> zoneKnown >> place->key.zoneMinutes >> place->key.ms >>
              place->key.fingerprint >> place->offset) ||
            place->offset < 0) {
          return BadState();
        }
        place->live = live != 0;
        place->key.zoneKnown = zoneKnown != 0;
        places_.push_back(std::move(place));
      } else {
        return BadState();
      }
    }
    return true;
  }

  bool BadState() {
    report_("state file '" + settings_.statePath + "' is not one velmora-cat wrote");
    return false;
  }

  // The places and the finished rotations as the state file holds them.
  std::string StateText() const {
    std::ostringstream text;
    text << kStateHeader << '\n';
    for (const Done& done : done_) {
      text << "done " << (done.stamp.empty() ? "-" : done.stamp) << ' ' << done.ms << ' ' << done.fingerprint << '\n';
    }
    for (auto& place : places_) {
      text << "place " << (place->stamp.empty() ? "-" : place->stamp) << ' ' << (place->live ? 1 : 0) << ' '
           << place->device << ' ' << place->inode << ' ' << (place->key.zoneKnown ? 1 : 0) << ' '
           << place->key.zoneMinutes << ' ' << place->key.ms << ' ' << place->key.fingerprint << ' ' << place->offset
           << '\n';
    }
    return text.str();
  }

  // Written beside the state file and renamed over it: a crash leaves the
  // old state or the new one.
  void WriteState(const std::string& text) {
    if (settings_.statePath.empty()) return;
    const std::string temporary = settings_.statePath + ".new";
    {
      std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
      file << text;
      file.flush();
      if (!file) {
        report_("cannot write state file '" + temporary + "': " + std::strerror(errno));
        return;
      }
    }
    std::error_code error;
    std::filesystem::rename(temporary, settings_.statePath, error);
    if (error) report_("cannot replace state file '" + settings_.statePath + "': " + error.message());
  }

  void PrintStats() const {
    std::uint64_t lines = linesPrinted_;
    for (const auto& place : places_) lines += place->printer != nullptr ? place->printer->printed() : 0;
    std::fprintf(stderr, "velmora-cat: %llu lines printed in %llu batches; %llu rotations finished, %llu lost\n",
                 static_cast<unsigned long long>(lines), static_cast<unsigned long long>(batches_),
                 static_cast<unsigned long long>(rotationsFinished_), static_cast<unsigned long long>(rotationsLost_));
  }

  const FollowSettings& settings_;
  const Filters& filters_;
  Output& out_;
  const Report& report_;
  std::vector<std::unique_ptr<Place>> places_;  // rotations by key, then the live file
  std::vector<Done> done_;
  ProbeCache cache_;
  bool stateChanged_ = true;
  // A batch taken by a pipe's or a socket's reader, not yet recorded.
  struct Unsettled {
    std::chrono::steady_clock::time_point taken;
    std::string state;
  };
  bool settling_ = false;  // the state waits for the batches to settle
  std::optional<Unsettled> unsettled_;
  std::uint64_t writtenWhenTaken_ = 0;  // BytesWrittenOut() when the last batch was taken
  std::uint64_t batches_ = 0;
  std::uint64_t linesPrinted_ = 0;
  std::uint64_t rotationsFinished_ = 0;
  std::uint64_t rotationsLost_ = 0;
};

}  // namespace

int FollowLog(const FollowSettings& settings, const Filters& filters, Output& out, const Report& report) {
  return Follower(settings, filters, out, report).Run();
}

}  // namespace velmora::cat
