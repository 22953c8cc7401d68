// SPDX-License-Identifier: MIT
// velmora-cat --follow: prints a log and then its new lines as they come,
// across rotations, until a stop request.
//
// The follower keeps a place in each file it has not finished: the live
// file, and each rotated file that may still grow, since another process
// writes into a file for up to about a second after a rotation renamed it.
// A rotated file is finished once its archive reads back whole and as long
// as the file (the archive thread locks the file against writers first, so
// nothing more can come), once the archive run appended its failure note, or
// once the file is gone. With a state file, the places and the rotations
// finished are saved after each batch handed on, and a later run goes on
// from there: through the rotated file, or through its archive once the
// rotated file has gone. A batch is handed on once the reader of a pipe or
// a socket has taken it and has either held it for a settling time while
// staying there or taken a later batch; once it is written, for other
// outputs.

#ifndef VELMORA_TOOLS_VELMORA_CAT_FOLLOW_H
#define VELMORA_TOOLS_VELMORA_CAT_FOLLOW_H

#include <functional>
#include <string>

#include "lines.h"
#include "sources.h"

namespace velmora::cat {

struct FollowSettings {
  LogName log;
  // Where the follower keeps its places between runs; empty: nowhere.
  std::string statePath;
  // The rotations there at the start are taken as printed (a live file
  // named on the command line is followed from its own start).
  bool skipHistory = false;
  // A summary on standard error at the end.
  bool stats = false;
};

// Reports a failure on standard error, once.
using Report = std::function<void(const std::string&)>;

// Follows until a stop request or until standard output's reader has gone.
// 0, or 1 when a failure was reported or the output was lost.
int FollowLog(const FollowSettings& settings, const Filters& filters, Output& out, const Report& report);

}  // namespace velmora::cat

#endif
