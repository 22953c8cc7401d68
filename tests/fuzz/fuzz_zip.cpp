// SPDX-License-Identifier: MIT
// velmora-cat's zip reader (tools/velmora-cat/zip_archive.h) on any bytes as
// the content of an archive file: Open, then Read until 0 or -1, twice over
// the same file with two different sequences of chunk sizes. No crash; every
// failure says why; a Read gives at most what was asked and, once it gave 0,
// gives 0 again; and both runs end the same way with the same data (after a
// failure one run's data may be a prefix of the other's, as a chunk that
// takes an entry past its size is not handed on).
//
// Each run stops after kMostOutput bytes: an entry may declare any size and
// deflated data grows a thousandfold, and neither is a fault by itself.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "zip_archive.h"

namespace {

using velmora::cat::ZipArchive;

constexpr std::size_t kMostOutput = 4 * 1024 * 1024;

// Sizes asked of Read, in turn: single bytes and sizes that fall inside
// zlib's blocks and entries, then up to more than the reader's input buffer.
constexpr std::size_t kSmallChunks[] = {1, 2, 7, 64, 333, 4096, 3, 65536, 17, 1000, 5, 12345};
constexpr std::size_t kLargeChunks[] = {300 * 1024, 1024 * 1024, 4099};
constexpr std::size_t kLargestChunk = 1024 * 1024;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_zip: %s\n", what);
  std::abort();
}

// A descriptor of a file in memory holding the bytes, read from offset 0.
int FileOf(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("fuzz_zip", MFD_CLOEXEC);
  if (fd < 0) Fail("memfd_create failed");
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) Fail("the input could not be written to the file");
    done += static_cast<std::size_t>(n);
  }
  return fd;
}

struct Run {
  ZipArchive::Opened opened = ZipArchive::Opened::kNotAnArchive;
  bool failed = false;   // a Read gave -1
  bool stopped = false;  // kMostOutput was reached before the end
  std::string output;    // what the Reads gave
};

template <std::size_t N>
Run ReadAll(const std::uint8_t* data, std::size_t size, const std::size_t (&chunks)[N], std::size_t first) {
  static const std::unique_ptr<char[]> buffer(new char[kLargestChunk]);
  Run run;
  ZipArchive archive(FileOf(data, size));
  std::string why;
  run.opened = archive.Open(&why);
  if (run.opened != ZipArchive::Opened::kOpen) {
    if (why.empty()) Fail("Open failed without saying why");
    return run;
  }
  for (std::size_t turn = first;; ++turn) {
    if (run.output.size() >= kMostOutput) {
      run.stopped = true;
      return run;
    }
    const std::size_t ask = chunks[turn % N];
    why.clear();
    const long n = archive.Read(buffer.get(), ask, &why);
    if (n < 0) {
      if (n != -1) Fail("Read gave a negative count other than -1");
      if (why.empty()) Fail("Read failed without saying why");
      run.failed = true;
      return run;
    }
    if (static_cast<std::size_t>(n) > ask) Fail("Read gave more than was asked");
    if (n == 0) {
      if (archive.Read(buffer.get(), ask, &why) != 0) Fail("Read gave more after it gave 0");
      return run;
    }
    run.output.append(buffer.get(), static_cast<std::size_t>(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Run small = ReadAll(data, size, kSmallChunks, size % std::size(kSmallChunks));
  const Run large = ReadAll(data, size, kLargeChunks, 0);
  if (small.opened != large.opened) Fail("Open went two ways on the same file");
  const std::size_t common = std::min(small.output.size(), large.output.size());
  if (small.output.compare(0, common, large.output, 0, common) != 0) {
    Fail("the chunk sizes changed the data read");
  }
  if (small.stopped || large.stopped) return 0;
  if (small.failed != large.failed) Fail("the chunk sizes decided whether the archive reads to its end");
  if (!small.failed && small.output.size() != large.output.size()) Fail("the chunk sizes changed the data read");
  return 0;
}
