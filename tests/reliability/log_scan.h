// SPDX-License-Identifier: MIT
// Reads everything a log directory holds — live files, rotated files and the
// entries of zip archives — and takes every text apart into header lines,
// message lines and the archive thread's failure notes, so that a test can
// tell whether each line is whole and where each message ended up.

#ifndef VELMORA_TESTS_RELIABILITY_LOG_SCAN_H
#define VELMORA_TESTS_RELIABILITY_LOG_SCAN_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/log_line.h"

namespace velmora::reliability {

using velmora::test::LogLine;

// Where a text came from.
enum class Source {
  kLive,      // a live log file
  kRotated,   // a file ending in "_old.log"
  kZipEntry,  // the entry of a ".zip"
};

// What one text holds.
struct TextReport {
  int headers = 0;
  bool startsWithHeader = false;
  int messages = 0;
  int notes = 0;  // the archive thread's "LigOneImpl : ...\n" lines at the end
  // Lines that are neither header nor message line: each a torn or foreign
  // line, with its byte offset in the text.
  std::vector<std::pair<std::size_t, std::string>> brokenLines;
  // The text ends in a piece without CR LF that is no failure note (a line
  // cut off at the end).
  bool tornAtEnd = false;
};

// Takes a text apart; `onMessage` sees every whole message line. A line
// counts as a header or message line when the documented expression takes
// it, without a CR of its own before the CR LF, with a four-digit year, and,
// for a message line, in the public API's short form (no tag) with a source
// file name that holds no separator.
TextReport ScanText(std::string_view text, const std::function<void(const LogLine&)>& onMessage);

// One text of a log directory.
struct LogText {
  std::string name;  // the file name, for a zip "<zip>:<entry>"
  Source source;
  std::string text;
};

// Every text of the directory: the live files (names ending in ".log" that
// are no rotated files), the rotated files and every entry of every zip
// (read with minizip's unzip interface). A zip that cannot be read whole goes
// to `unreadableZips` when it is given.
std::vector<LogText> ReadLogDirectory(const std::string& nativeDirectory,
                                      std::vector<std::string>* unreadableZips = nullptr);
// The same one text at a time, in the order of the names, so that a large
// directory need not be held in memory at once.
void ForEachLogText(const std::string& nativeDirectory, const std::function<void(const LogText&)>& onText,
                    std::vector<std::string>* unreadableZips = nullptr);

// Where every message of the form CrashMessage(t, n) ended up in a log
// directory. Each rotation is read once: when both its rotated file and its
// zip are there (the zip was made while another writer still had the
// rotated file open, so the file stayed), the rotated file, which holds
// at least what the zip holds.
struct Census {
  std::map<std::pair<int, long>, int> found;  // (t, n) -> times found
  // Lines that are neither header nor message, messages of another form or
  // on the wrong channel, zips that cannot be read and have no rotated file.
  std::vector<std::string> problems;
  int rotations = 0;  // rotations left as a zip, a rotated file or both
  int leftovers = 0;  // rotations left as both
  int headers = 0;
  int notes = 0;
};
// `channels`: files whose names start with "velmora_sdk" hold even n only,
// "velmora_api" ones odd n only.
Census TakeCensus(const std::string& nativeDirectory, bool channels);

// The name without its final ".zip" or "_old.log": the rotation it belongs to.
std::string RotationOf(const std::string& name);

// An integer from the environment, or `fallback` when the variable is unset
// or not a positive number.
long EnvCount(const char* name, long fallback);

}  // namespace velmora::reliability

#endif
