// SPDX-License-Identifier: MIT
// Another program holding a file the way many Windows programs do: open for
// reading, sharing reading and writing but not deletion, so that nobody can
// move or remove it meanwhile.
//   velmora_file_holder PATH
// Prints "held" once the file is open and keeps it open until its standard
// input ends. Exit status 1 when the file cannot be opened.

#include <windows.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const HANDLE held = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 1;
  DWORD n = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "held\n", 5, &n, nullptr);
  char byte;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &n, nullptr) && n > 0) {
  }
  CloseHandle(held);
  return 0;
}
