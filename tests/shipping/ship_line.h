// SPDX-License-Identifier: MIT
// The message texts that velmora_ship_writer logs and the shipping test
// counts at the receiver. Each names its channel, writer process, thread and
// sequence number, and ends in a check word derived from them, a tab and a
// non-ASCII word: a line that arrives with any byte changed (a tab escaped, a
// character re-encoded, a piece cut off) does not parse back.

#ifndef VELMORA_TESTS_SHIPPING_SHIP_LINE_H
#define VELMORA_TESTS_SHIPPING_SHIP_LINE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace velmora::shipping {

// The two channels: 0 the sdk log (LogPrint), 1 the api log (LogPrintApi).
inline constexpr const char* kChannelNames[2] = {"sdk", "api"};

struct ShipId {
  int channel = 0;
  int writer = 0;
  int thread = 0;
  long sequence = 0;  // per writer, thread and channel, from 0
};

inline std::string CheckWord(const ShipId& id) {
  std::uint32_t h = static_cast<std::uint32_t>(id.sequence) * 2654435761u;
  h ^= static_cast<std::uint32_t>(id.channel * 131 + id.writer * 17 + id.thread) * 40503u;
  std::string word;
  for (int i = 0; i < 12; ++i) {
    h = h * 1664525u + 1013904223u;
    word += static_cast<char>('a' + (h >> 24) % 26);
  }
  return word;
}

// "ship sdk w0 t3 n123 <check word>\tgrüße"
inline std::string ShipText(const ShipId& id) {
  char head[96];
  std::snprintf(head, sizeof head, "ship %s w%d t%d n%ld ", kChannelNames[id.channel], id.writer, id.thread,
                id.sequence);
  return head + CheckWord(id) +
         "\tgr\xc3\xbc\xc3\x9f"
         "e";
}

// The id of a text that ShipText made; false for any other text.
inline bool ParseShipText(std::string_view text, ShipId* id) {
  char channel[4] = {};
  int consumed = 0;
  const std::string copy(text.substr(0, 80));
  if (std::sscanf(copy.c_str(), "ship %3s w%d t%d n%ld %n", channel, &id->writer, &id->thread, &id->sequence,
                  &consumed) != 4 ||
      consumed == 0) {
    return false;
  }
  const std::string_view name(channel);
  if (name == kChannelNames[0]) {
    id->channel = 0;
  } else if (name == kChannelNames[1]) {
    id->channel = 1;
  } else {
    return false;
  }
  return id->writer >= 0 && id->thread >= 0 && id->sequence >= 0 && text == ShipText(*id);
}

}  // namespace velmora::shipping

#endif
