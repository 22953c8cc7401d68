// SPDX-License-Identifier: MIT
// Must not compile: the adapter is the lowest floor and sees no engine header.
#include "engine/log_one.h"
