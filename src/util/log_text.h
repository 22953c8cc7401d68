// SPDX-License-Identifier: MIT
// The fixed texts of the log format that more than one floor writes or
// reads: the header line a log file starts with, and the start of the notes
// an archive run appends to a rotated file it could not archive. Readers and
// tools match them as they stand ("Logone" with its lower-case "o", and
// "LigOneImpl"): they must not change.

#ifndef VELMORA_UTIL_LOG_TEXT_H
#define VELMORA_UTIL_LOG_TEXT_H

namespace velmora::text {

// The header line: "Logone(v3.0) Begin Time:<local time stamp>\r\n".
inline constexpr char kHeaderFormat[] = "Logone(v3.0) %s%s\r\n";
inline constexpr char kHeaderBeginTime[] = "Begin Time:";
// What every header line, and so every log file, starts with.
inline constexpr char kHeaderStart[] = "Logone(v3.0) Begin Time:";
// What every failure note of an archive run starts with; a note ends in a
// bare LF.
inline constexpr char kNoteStart[] = "LigOneImpl : ";

}  // namespace velmora::text

#endif
