// SPDX-License-Identifier: MIT
// The settings sources of the two channels and of the process's durability:
// what each gives, merged in order and applied to the channels' writers and
// the engine's durability setting, the settings file looked at
// once a second while lines are written, and the lines the settings write
// about themselves to the sdk log.

#include "logger/settings_sources.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "adapter/adapter.h"
#include "engine/durability.h"
#include "engine/log_one_impl.h"
#include "engine/registry.h"
#include "util/bounded.h"
#include "util/settings.h"

namespace Velmora {
namespace Logger {
namespace settings {

namespace {

namespace adapter = velmora::adapter;
namespace engine = velmora::engine;
namespace text = velmora::text;

constexpr const char* kEnvironmentName = "VELMORA_LOG";
// A settings file is a few lines; anything this large is not one.
constexpr std::size_t kLargestFile = 64 * 1024;
constexpr std::size_t kLargestEnvironment = 4096;
// The lines one reading of a source writes about its bad settings at most.
constexpr std::size_t kMostErrorLines = 20;
// Lines kept for the sdk log while it is not open.
constexpr std::size_t kMostWaitingNotes = 64;

// The values a channel has where no settings key overrides them: LogInit's,
// or the writer's defaults.
struct ChannelBase {
  std::int32_t threshold = PRIORITY_DEBUG;
  std::int32_t maxKb = engine::LogOneImpl::kDefaultMaxFileSize / 1024;
  std::int32_t keep = 1;
};

struct Note {
  int level;
  std::string text;
};

// A settings file being followed: the directory it is in is held open, so
// that a relative path keeps meaning what it meant at the call.
struct FollowedFile {
  std::string path;  // as the program gave it, for the lines about it
  std::string name;  // its name in the directory
  std::string directory;
  adapter::KovaDirFd* dir = nullptr;
  // What the last look found: whether the file was there, and what it was.
  bool looked = false;
  bool present = false;
  adapter::FileInfo seen{};
  text::Settings settings;  // what it gives now
};

struct State {
  bool inUse = false;  // any of the three calls has been made
  ChannelBase base[2];
  // What the program gave SetDurability: the durability where no source
  // gives the key. The engine's setting holds the value in force.
  text::DurabilitySetting programDurability = text::DurabilitySetting::kKernel;
  text::Settings configured;
  std::optional<FollowedFile> file;
  text::Settings environment;
  text::ResolvedSettings applied;
  std::vector<Note> waiting;
  LogCategory* owner = nullptr;
  bool channelsOpen = false;  // between LogInit and LogUnit
};

// Guarded by SetUpLock().
State& Current() {
  static State* const state = new State;
  return *state;
}

void AddNote(State& state, int level, std::string line) {
  if (state.waiting.size() < kMostWaitingNotes) state.waiting.push_back({level, std::move(line)});
}

// Writes the lines that wait to the sdk log, once it is open.
void WriteNotes(State& state) {
  if (state.owner == nullptr || !state.channelsOpen || state.waiting.empty()) return;
  const std::int32_t handle = detail::ChannelAccess::Handle(*state.owner, LOG_TYPE_SDK);
  if (handle == 0) return;
  for (const Note& note : state.waiting) engine::LogOneNote(handle, note.level, note.text.data(), note.text.size());
  state.waiting.clear();
}

void SetEngineDurability(text::DurabilitySetting durability) {
  engine::SetDurability(durability == text::DurabilitySetting::kDisk ? engine::Durability::kDisk
                                                                     : engine::Durability::kKernel);
}

// Merges the sources and gives each open channel, and the process's
// durability, what is in force; `source` names what changed, for the line
// that says how.
void Apply(State& state, const std::string& source) {
  text::Settings merged = state.configured;
  if (state.file) merged.OverrideWith(state.file->settings);
  merged.OverrideWith(state.environment);
  const text::ResolvedSettings now = text::ResolveSettings(merged);
  if (state.owner != nullptr && state.channelsOpen) {
    for (const LogTypeName channel : {LOG_TYPE_SDK, LOG_TYPE_API}) {
      const std::int32_t handle = detail::ChannelAccess::Handle(*state.owner, channel);
      if (handle == 0) continue;
      const text::ChannelSettings& given = channel == LOG_TYPE_SDK ? now.sdk : now.api;
      const ChannelBase& base = state.base[channel];
      engine::LogOneSettings values{};
      values.level = given.level ? static_cast<std::int32_t>(*given.level) : base.threshold;
      values.maxSizeKb = given.maxKb.value_or(base.maxKb);
      values.backupCount = given.keep.value_or(base.keep);
      if (now.rotate) {
        values.rotateIntervalMinutes = now.rotate->intervalMinutes;
        values.rotateAtMinute = now.rotate->atMinute;
      }
      values.maxAgeMinutes = now.maxAgeMinutes.value_or(0);
      engine::LogOneApplySettings(handle, values);
      detail::ChannelAccess::SetThreshold(*state.owner, channel, values.level);
    }
  }
  // The durability is the process's, not a channel's: it is in force from
  // now on, also while no channel is open.
  SetEngineDurability(now.durability.value_or(state.programDurability));
  const std::string change = text::DescribeSettingsChange(state.applied, now);
  state.applied = now;
  if (!change.empty()) AddNote(state, PRIORITY_INFO, "settings changed by " + source + ": " + change);
  WriteNotes(state);
}

void NoteErrors(State& state, const std::string& source, const std::vector<text::SettingsError>& errors,
                const char* outcome) {
  for (std::size_t i = 0; i < errors.size() && i < kMostErrorLines; ++i) {
    AddNote(state, PRIORITY_WARN, source + ": " + errors[i].message + "; " + outcome);
  }
  if (errors.size() > kMostErrorLines) {
    AddNote(state, PRIORITY_WARN,
            source + ": " + std::to_string(errors.size() - kMostErrorLines) + " more bad settings; " + outcome);
  }
}

bool SameLook(const adapter::FileInfo& a, const adapter::FileInfo& b) {
  return adapter::SameFile(a, b) && a.size == b.size && a.modified == b.modified &&
         a.modifiedNanoseconds == b.modifiedNanoseconds && a.mode == b.mode && a.owner == b.owner && a.kind == b.kind;
}

std::string Octal(std::uint32_t mode) {
  char octal[16];
  if (text::FormatBounded(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777)) < 0) return "?";
  return octal;
}

// Why a file that is there is not taken, or "" when it is.
std::string Distrust(const adapter::FileInfo& info) {
  switch (adapter::TrustOfFile(info)) {
    case adapter::FileTrust::kTrusted:
      return {};
    case adapter::FileTrust::kNotRegular:
      return "it is not a regular file";
    case adapter::FileTrust::kForeignOwner:
      return "it is owned by user " + std::to_string(info.owner) + ", neither this process's user (" +
             std::to_string(adapter::EffectiveUserId()) + ") nor root";
    case adapter::FileTrust::kWritableByOthers:
      return "others than its owner may write it (mode " + Octal(info.mode) + ")";
  }
  return "it cannot be trusted";
}

// Reads the followed file when `now` or when it changed since the last look;
// true when it was read and taken.
bool ReadFile(State& state, bool now) {
  FollowedFile& file = *state.file;
  const std::string source = "settings file " + file.path;
  constexpr const char* kKept = "the settings it gave before stay";
  if (file.dir == nullptr) file.dir = adapter::KOVA_OpenDirectory(file.directory.c_str());
  adapter::FileInfo info{};
  if (file.dir == nullptr || adapter::KOVA_StatAt(file.dir, file.name.c_str(), &info) != 0) {
    if (!now && file.looked && !file.present) return false;
    file.looked = true;
    file.present = false;
    AddNote(state, PRIORITY_WARN, source + ": not found; " + kKept);
    WriteNotes(state);
    return false;
  }
  if (!now && file.looked && file.present && SameLook(info, file.seen)) return false;
  file.looked = true;
  file.present = true;
  file.seen = info;

  // Opened without following a symbolic link, without waiting on a FIFO,
  // and only when a regular file is there; what is trusted is what was
  // opened.
  adapter::KovaFile* opened = adapter::KOVA_OpenAt(file.dir, file.name.c_str(), adapter::OpenHow::kRead, 0);
  adapter::FileInfo openedInfo{};
  std::string refusal;
  if (opened == nullptr) {
    if (info.kind == adapter::FileInfo::kSymlink) {
      refusal = "it is a symbolic link";
    } else {
      refusal = info.kind == adapter::FileInfo::kRegular ? "it cannot be opened" : "it is not a regular file";
    }
  } else if (adapter::KOVA_Fstat(opened, &openedInfo) != 0) {
    refusal = "it cannot be opened";
  } else {
    refusal = Distrust(openedInfo);
    if (refusal.empty() && openedInfo.size > kLargestFile)
      refusal = "it is larger than " + std::to_string(kLargestFile) + " bytes";
  }
  std::string content;
  if (refusal.empty()) {
    char chunk[4096];
    long got = 0;
    while ((got = adapter::KOVA_Fread(opened, chunk, sizeof chunk)) > 0 && content.size() <= kLargestFile) {
      content.append(chunk, static_cast<std::size_t>(got));
    }
    if (got < 0) refusal = "it cannot be read";
    if (content.size() > kLargestFile) refusal = "it is larger than " + std::to_string(kLargestFile) + " bytes";
  }
  if (opened != nullptr) adapter::KOVA_Fclose(opened);
  if (!refusal.empty()) {
    AddNote(state, PRIORITY_WARN, source + ": ignored, " + refusal + "; " + kKept);
    WriteNotes(state);
    return false;
  }

  text::ParsedSettings parsed = text::ParseSettingsFile(content);
  // A bad line leaves the value the file gave before for its key.
  for (const text::SettingsError& error : parsed.errors) {
    text::KeepEarlierValue(file.settings, error.key, &parsed.settings);
  }
  NoteErrors(state, source, parsed.errors, "the value it gave before stays");
  file.settings = parsed.settings;
  Apply(state, source);
  return true;
}

// Once a second while lines are written (engine::SetPeriodicCheck), in the
// thread that wrote one and holding none of the engine's locks. A LogInit
// under way has the set-up lock: the look waits for the next second.
void LookAtFile() {
  std::unique_lock<std::mutex> lock(SetUpLock(), std::try_to_lock);
  if (!lock.owns_lock()) return;
  State& state = Current();
  if (state.file) ReadFile(state, false);
}

void Begin(State& state, LogCategory& owner) {
  state.inUse = true;
  state.owner = &owner;
}

void StopFollowing(State& state) {
  if (!state.file) return;
  engine::SetPeriodicCheck(nullptr);
  if (state.file->dir != nullptr) adapter::KOVA_CloseDirectory(state.file->dir);
  state.file.reset();
}

}  // namespace

std::mutex& SetUpLock() {
  static std::mutex* const lock = new std::mutex;
  return *lock;
}

void ChannelsMade(LogCategory& owner, bool sdkNew, bool apiNew, std::int32_t maxFileSizeKB, std::int32_t backupCount,
                  std::int32_t levelThreshold) {
  State& state = Current();
  const bool made[2] = {sdkNew, apiNew};
  for (const LogTypeName channel : {LOG_TYPE_SDK, LOG_TYPE_API}) {
    ChannelBase& base = state.base[channel];
    if (made[channel]) base = ChannelBase{};
    base.threshold = levelThreshold;
    if (maxFileSizeKB > 0) base.maxKb = maxFileSizeKB;
    if (backupCount > 0) base.keep = backupCount;
  }
  state.channelsOpen = true;
  if (!state.inUse) return;
  state.owner = &owner;
  Apply(state, "LogInit");
}

void ChannelsClosed() { Current().channelsOpen = false; }

void SetProgramDurability(Durability durability) {
  State& state = Current();
  state.programDurability =
      durability == Durability::disk ? text::DurabilitySetting::kDisk : text::DurabilitySetting::kKernel;
  // No line: the lines name what the settings changed, and the program's
  // value is beneath them, as LogInit's values are.
  if (!state.applied.durability) SetEngineDurability(state.programDurability);
}

void Configure(LogCategory& owner, const std::string& settingsText) {
  State& state = Current();
  text::Settings parsed;
  std::string error;
  if (!text::ParseSettingsPairsStrict(settingsText, &parsed, &error)) {
    throw std::invalid_argument("velmora settings: " + error);
  }
  Begin(state, owner);
  state.configured = parsed;
  Apply(state, "Configure");
}

bool UseSettingsFile(LogCategory& owner, const std::string& ansiPath) {
  State& state = Current();
  Begin(state, owner);
  // The file followed already is read again at once, and keeps what it gave
  // before where it cannot be taken now, as at a look of its own.
  if (state.file && !ansiPath.empty() && state.file->path == ansiPath) return ReadFile(state, true);
  StopFollowing(state);
  if (ansiPath.empty()) {
    Apply(state, "the end of the settings file");
    return false;
  }
  FollowedFile file;
  file.path = ansiPath;
  const std::size_t slash = ansiPath.find_last_of("/\\");
  if (slash == std::string::npos) {
    file.directory = ".";
    file.name = ansiPath;
  } else {
    // A root keeps its separator: "/" and "C:\" name the root, "C:" the
    // drive's current directory.
    const bool root = slash == 0 || ansiPath[slash - 1] == ':';
    file.directory = ansiPath.substr(0, root ? slash + 1 : slash);
    file.name = ansiPath.substr(slash + 1);
  }
  state.file = std::move(file);
  const bool read = ReadFile(state, true);
  engine::SetPeriodicCheck(&LookAtFile);
  return read;
}

bool UseEnvironment(LogCategory& owner) {
  State& state = Current();
  Begin(state, owner);
  const std::string source = std::string("settings in ") + kEnvironmentName;
  char value[kLargestEnvironment];
  const int length = adapter::ReadEnvironment(kEnvironmentName, value, sizeof value);
  if (length == -1) {
    state.environment = text::Settings{};
    Apply(state, source);
    return false;
  }
  if (length < 0) {
    AddNote(state, PRIORITY_WARN,
            source + ": longer than " + std::to_string(kLargestEnvironment - 1) + " bytes; none of it is taken");
    WriteNotes(state);
    return false;
  }
  text::ParsedSettings parsed = text::ParseSettingsPairs(std::string(value, static_cast<std::size_t>(length)));
  NoteErrors(state, source, parsed.errors, "left out");
  state.environment = parsed.settings;
  Apply(state, source);
  return true;
}

}  // namespace settings
}  // namespace Logger
}  // namespace Velmora
