// SPDX-License-Identifier: MIT
// The run-time settings of the two channels and of the process's durability,
// and where they come from: LogInit's arguments (SetDurability's for the
// durability), Configure's text, a followed settings file and the
// environment, applied in that order key by key (util/settings.h holds the
// language). Everything here runs under the set-up lock of LogInit and
// LogUnit, which SetUpLock gives.

#ifndef VELMORA_LOGGER_SETTINGS_SOURCES_H
#define VELMORA_LOGGER_SETTINGS_SOURCES_H

#include <cstdint>
#include <mutex>
#include <string>

#include "velmora/logger.h"

namespace Velmora {
namespace Logger {
namespace detail {

// What the settings need of LogCategory's own state (it is a friend).
struct ChannelAccess {
  static std::int32_t Handle(const LogCategory& owner, LogTypeName channel);
  // Records the channel's threshold for IsEnabled.
  static void SetThreshold(LogCategory& owner, LogTypeName channel, std::int32_t threshold);
};

}  // namespace detail

namespace settings {

// LogInit and LogUnit, one at a time, and every settings call with them.
std::mutex& SetUpLock();

// After LogInit has made (or kept) the channels, under the set-up lock: the
// call's values become the ones that no settings key overrides. `sdkNew` and
// `apiNew` say whether the channel is a new writer (another directory), whose
// limits start from the defaults again. When settings are in use they are
// applied to the channels now, and the lines that waited for the sdk log are
// written.
void ChannelsMade(LogCategory& owner, bool sdkNew, bool apiNew, std::int32_t maxFileSizeKB, std::int32_t backupCount,
                  std::int32_t levelThreshold);

// After LogUnit, under the set-up lock: lines for the sdk log wait for the
// next LogInit.
void ChannelsClosed();

// SetDurability, under the set-up lock: `durability` becomes the program's
// value, which is in force while no settings source gives the key
// `durability`; a value a source gives stays in force over it.
void SetProgramDurability(Durability durability);

// The three calls of LogCategory, under the set-up lock.
void Configure(LogCategory& owner, const std::string& text);
bool UseSettingsFile(LogCategory& owner, const std::string& ansiPath);
bool UseEnvironment(LogCategory& owner);

}  // namespace settings
}  // namespace Logger
}  // namespace Velmora

#endif
