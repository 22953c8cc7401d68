// SPDX-License-Identifier: MIT
// Must compile: the archive floor stands on the adapter.
#include "adapter/adapter.h"
