// SPDX-License-Identifier: MIT
// Marks the classes the shared library exports. The library is compiled with
// hidden visibility, so everything without this mark stays internal.

#ifndef VELMORA_EXPORT_H
#define VELMORA_EXPORT_H

#define VELMORA_API __attribute__((visibility("default")))

#endif
