// SPDX-License-Identifier: MIT
// Converts a few sample texts between the locale's narrow encoding, UTF-8 and
// wide strings, masks some addresses for printing, and shows what happens with
// input that is not valid UTF-8.
//
//   LC_ALL=C.UTF-8 build/examples/velmora_convert_demo
//
// Exits non-zero when a round trip does not give back its input.
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "velmora/convert.h"

namespace {

using Velmora::Util::Convert;

// "U+0041 U+00E9 ..." for a wide string.
std::string CodePoints(const std::wstring& text) {
  std::string out;
  char buffer[16];
  for (wchar_t c : text) {
    std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(c));
    if (!out.empty()) out += ' ';
    out += buffer;
  }
  return out;
}

// "41 c3 a9 ..." for a byte string.
std::string Bytes(const std::string& text) {
  std::string out;
  char buffer[4];
  for (unsigned char c : text) {
    std::snprintf(buffer, sizeof buffer, "%02x", c);
    if (!out.empty()) out += ' ';
    out += buffer;
  }
  return out;
}

}  // namespace

int main() {
  int failures = 0;

  const std::vector<std::string> samples = {
      "plain ASCII",
      "K\xC3\xB6ln ist gro\xC3\x9F",           // German, two-byte sequences
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",  // Japanese, three-byte sequences
      "smile \xF0\x9F\x98\x80",                // four-byte sequence
  };

  std::cout << "UTF-8 -> wide -> UTF-8\n";
  for (const std::string& utf8 : samples) {
    const std::wstring wide = Convert::utf8string_to_wstring(utf8);
    const std::string back = Convert::wstring_to_utf8string(wide);
    const bool same = back == utf8;
    if (!same) ++failures;
    std::cout << "  \"" << utf8 << "\"\n"
              << "    utf-8: " << Bytes(utf8) << "\n"
              << "    wide:  " << CodePoints(wide) << " (" << wide.size() << " code points)\n"
              << "    back:  " << (same ? "same bytes" : "DIFFERENT") << "\n";
  }

  std::cout << "\nUTF-8 -> locale encoding -> UTF-8\n";
  for (const std::string& utf8 : samples) {
    try {
      const std::string ansi = Convert::utf8string_to_ansistring(utf8);
      const std::string back = Convert::ansistring_to_utf8string(ansi);
      const bool same = back == utf8;
      if (!same) ++failures;
      std::cout << "  \"" << utf8 << "\": " << Bytes(ansi) << (same ? "" : " (round trip DIFFERENT)") << "\n";
    } catch (const std::range_error& error) {
      // The locale's encoding cannot hold every character of every sample.
      std::cout << "  \"" << utf8 << "\": not representable (" << error.what() << ")\n";
    }
  }

  std::cout << "\nInvalid UTF-8\n";
  const std::vector<std::string> invalid = {
      "\xC0\xAF",          // overlong "/"
      "\xED\xA0\x80",      // encoded surrogate U+D800
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "cut \xE2\x82",      // truncated sequence
  };
  for (const std::string& bytes : invalid) {
    try {
      const std::wstring wide = Convert::utf8string_to_wstring(bytes);
      ++failures;
      std::cout << "  " << Bytes(bytes) << ": accepted as " << CodePoints(wide) << " (UNEXPECTED)\n";
    } catch (const std::range_error& error) {
      std::cout << "  " << Bytes(bytes) << ": " << error.what() << "\n";
    }
  }

  std::cout << "\nAddresses masked for printing\n";
  for (const char* address : {"192.168.1.10", "10.0.0.1", "172.16.254.3"}) {
    std::cout << "  " << address << " -> " << Convert::ipv4_print_mask(address) << "\n";
  }

  if (failures != 0) {
    std::cout << "\n" << failures << " round trip(s) failed\n";
    return 1;
  }
  return 0;
}
