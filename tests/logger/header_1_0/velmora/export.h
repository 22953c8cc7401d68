#ifndef VELMORA_EXPORT_H
#define VELMORA_EXPORT_H

// Marks the classes the shared library exports. The library is compiled with
// hidden visibility, so everything without this mark stays internal.
#define VELMORA_API __attribute__((visibility("default")))

#endif
