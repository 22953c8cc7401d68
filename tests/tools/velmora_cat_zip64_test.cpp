// SPDX-License-Identifier: MIT
// velmora-cat on zip64 archives: an entry of more than 4 GiB, made with
// minizip's zip64 entry as the library's archive thread makes one for a
// rotated file of that size (stored here, so that it is written quickly),
// read to its last line; and small archives whose sizes and offsets stand
// only in their zip64 extra fields, as streaming zip writers leave them.

#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tool_runner.h"

namespace velmora::tools::test {
namespace {

using velmora::test::ReadFile;
using velmora::test::TempDir;

constexpr char kHeader[] = "Logone(v3.0) Begin Time:2024-03-15 09:30:05.000\r\n";
constexpr char kArchiveName[] = "velmora_sdk_20240315093005.zip";
constexpr char kEntryName[] = "velmora_sdk.log_20240315093005.log";

// Message line n: every line has the same length, its number in ten digits.
std::string MessageLine(std::uint64_t n, bool crlf) {
  char text[200];
  std::snprintf(text, sizeof text,
                "[2024-03-15 09:30:05.000001:00][INFO][rotate.cpp:42 Fill][P=4120, T=4121][line %010llu of a "
                "rotated file too large for 32-bit zip fields]%s",
                static_cast<unsigned long long>(n), crlf ? "\r\n" : "\n");
  return text;
}

// Blocks of kBlockLines message lines numbered on through the entry: block
// b holds the lines b * kBlockLines and up. The block number is the first
// six of the ten digits, so a block is made from the one before by
// rewriting them.
constexpr std::uint64_t kBlockLines = 10000;
class NumberedBlocks {
 public:
  explicit NumberedBlocks(bool crlf) : lineSize_(MessageLine(0, crlf).size()) {
    for (std::uint64_t i = 0; i < kBlockLines; ++i) block_ += MessageLine(i, crlf);
    digitsAt_ = MessageLine(0, crlf).find("line ") + 5;
  }
  std::size_t size() const { return block_.size(); }
  const std::string& Block(std::uint64_t b) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%06llu", static_cast<unsigned long long>(b));
    for (std::uint64_t i = 0; i < kBlockLines; ++i) std::memcpy(&block_[i * lineSize_ + digitsAt_], digits, 6);
    return block_;
  }

 private:
  std::string block_;
  std::size_t lineSize_;
  std::size_t digitsAt_ = 0;
};

// More than 4 GiB: the entry's sizes, and the offset of the directory after
// it, need their zip64 fields.
constexpr std::uint64_t kLargeEntryAtLeast = (std::uint64_t{1} << 32) + (std::uint64_t{64} << 20);

// What velmora-cat printed, read through a pipe as it came: compared byte
// for byte with the expected blocks, counted, and its end kept.
struct StreamedRun {
  int status = -1;
  std::string err;
  std::uint64_t bytes = 0;
  std::uint64_t lines = 0;
  std::uint64_t firstDifference = UINT64_MAX;  // offset of the first byte unlike the expected one
  std::string end;                             // the last bytes
};

StreamedRun RunCatOnBlocks(const std::string& archive, const std::string& errPath, std::uint64_t blocks) {
  StreamedRun run;
  const std::string command = Quote(VELMORA_CAT_TOOL) + " " + Quote(archive) + " 2>" + Quote(errPath);
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return run;
  NumberedBlocks expected(false);
  std::uint64_t block = 0;
  std::size_t inBlock = 0;
  const std::string* current = &expected.Block(0);
  std::vector<char> chunk(1 << 20);
  std::size_t n;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), out)) > 0) {
    for (std::size_t i = 0; i < n;) {
      if (run.firstDifference != UINT64_MAX) break;
      if (block == blocks) {
        run.firstDifference = run.bytes + i;
        break;
      }
      const std::size_t take = std::min(n - i, current->size() - inBlock);
      if (std::memcmp(chunk.data() + i, current->data() + inBlock, take) != 0) {
        std::size_t at = 0;
        while (chunk[i + at] == (*current)[inBlock + at]) ++at;
        run.firstDifference = run.bytes + i + at;
        break;
      }
      i += take;
      inBlock += take;
      if (inBlock == current->size() && ++block < blocks) {
        current = &expected.Block(block);
        inBlock = 0;
      }
    }
    for (std::size_t i = 0; i < n; ++i) run.lines += chunk[i] == '\n';
    run.bytes += n;
    run.end.append(chunk.data(), n);
    if (run.end.size() > 4096) run.end.erase(0, run.end.size() - 4096);
  }
  run.status = ::pclose(out);
  run.err = ReadFile(errPath);
  return run;
}

TEST(VelmoraCatZip64, ReadsAnEntryOfMoreThanFourGiBToItsLastLine) {
  TempDir dir;
  const std::string archive = dir.File(kArchiveName);
  NumberedBlocks written(true);
  std::uint64_t blocks = 0;
  {
    zipFile zip = zipOpen64(archive.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zip, nullptr);
    zip_fileinfo info{};
    ASSERT_EQ(zipOpenNewFileInZip64(zip, kEntryName, &info, nullptr, 0, nullptr, 0, nullptr, 0, 0, 1), ZIP_OK);
    ASSERT_EQ(zipWriteInFileInZip(zip, kHeader, sizeof kHeader - 1), ZIP_OK);
    std::uint64_t size = sizeof kHeader - 1;
    for (; size < kLargeEntryAtLeast; size += written.size(), ++blocks) {
      const std::string& block = written.Block(blocks);
      ASSERT_EQ(zipWriteInFileInZip(zip, block.data(), static_cast<unsigned>(block.size())), ZIP_OK);
    }
    ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
    ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
  }
  // The archive lists its one entry to unzip, which reads zip64 fields.
  ASSERT_EQ(ZipEntries(archive), std::vector<std::string>{kEntryName});

  const StreamedRun run = RunCatOnBlocks(archive, dir.File("err.txt"), blocks);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // Every message line, in order, each once, and nothing else: the header
  // is printed only with --headers, and each line loses its CR.
  EXPECT_EQ(run.firstDifference, UINT64_MAX);
  EXPECT_EQ(run.lines, blocks * kBlockLines);
  EXPECT_EQ(run.bytes, blocks * NumberedBlocks(false).size());
  const std::string last = MessageLine(blocks * kBlockLines - 1, false);
  ASSERT_GE(run.end.size(), last.size());
  EXPECT_EQ(run.end.substr(run.end.size() - last.size()), last);
}

// Small archives with zip64 records made by hand: each entry's local header
// gives its sizes in a zip64 extra field; the central headers give the
// chosen values only there, with 0xffffffff in their 32-bit fields, and the
// zip64 end record gives the count, size and offset of the directory.
void Put16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xff);
  out += static_cast<char>((value >> 8) & 0xff);
}
void Put32(std::string& out, std::uint32_t value) {
  Put16(out, value & 0xffff);
  Put16(out, value >> 16);
}
void Put64(std::string& out, std::uint64_t value) {
  Put32(out, static_cast<std::uint32_t>(value));
  Put32(out, static_cast<std::uint32_t>(value >> 32));
}

std::string RawDeflate(const std::string& text) {
  z_stream stream{};
  if (deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  std::string out(deflateBound(&stream, text.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
  stream.avail_out = static_cast<uInt>(out.size());
  const bool done = deflate(&stream, Z_FINISH) == Z_STREAM_END;
  out.resize(done ? stream.total_out : 0);
  deflateEnd(&stream);
  return out;
}

struct Member {
  std::string name;
  std::string content;
  bool deflated;
};

constexpr std::uint32_t kInZip64Field = 0xffffffffu;
constexpr std::uint32_t kMadeByUnix45 = (3u << 8) | 45u;
constexpr std::uint32_t kVersion45 = 45;
constexpr std::uint32_t kDosTime = (9u << 11) | (30u << 5) | 2u;              // 09:30:04
constexpr std::uint32_t kDosDate = ((2024u - 1980u) << 9) | (3u << 5) | 15u;  // 2024-03-15

std::string Zip64Archive(const std::vector<Member>& members, bool sizesInZip64Field, bool offsetsInZip64Field) {
  std::string archive;
  std::string directory;
  for (const Member& member : members) {
    const std::string data = member.deflated ? RawDeflate(member.content) : member.content;
    const auto crc = static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(member.content.data()), static_cast<uInt>(member.content.size())));
    const std::uint32_t method = member.deflated ? Z_DEFLATED : 0;
    const std::uint64_t offset = archive.size();

    Put32(archive, 0x04034b50);
    Put16(archive, kVersion45);
    Put16(archive, 0);
    Put16(archive, method);
    Put16(archive, kDosTime);
    Put16(archive, kDosDate);
    Put32(archive, crc);
    Put32(archive, kInZip64Field);
    Put32(archive, kInZip64Field);
    Put16(archive, static_cast<std::uint32_t>(member.name.size()));
    Put16(archive, 20);
    archive += member.name;
    Put16(archive, 0x0001);
    Put16(archive, 16);
    Put64(archive, member.content.size());
    Put64(archive, data.size());
    archive += data;

    // The zip64 field holds the values it stands for in this order.
    std::string values;
    if (sizesInZip64Field) {
      Put64(values, member.content.size());
      Put64(values, data.size());
    }
    if (offsetsInZip64Field) Put64(values, offset);
    Put32(directory, 0x02014b50);
    Put16(directory, kMadeByUnix45);
    Put16(directory, kVersion45);
    Put16(directory, 0);
    Put16(directory, method);
    Put16(directory, kDosTime);
    Put16(directory, kDosDate);
    Put32(directory, crc);
    Put32(directory, sizesInZip64Field ? kInZip64Field : static_cast<std::uint32_t>(data.size()));
    Put32(directory, sizesInZip64Field ? kInZip64Field : static_cast<std::uint32_t>(member.content.size()));
    Put16(directory, static_cast<std::uint32_t>(member.name.size()));
    Put16(directory, values.empty() ? 0 : static_cast<std::uint32_t>(4 + values.size()));
    Put16(directory, 0);  // comment
    Put16(directory, 0);  // disk
    Put16(directory, 0);  // internal attributes
    Put32(directory, 0100644u << 16);
    Put32(directory, offsetsInZip64Field ? kInZip64Field : static_cast<std::uint32_t>(offset));
    directory += member.name;
    if (!values.empty()) {
      Put16(directory, 0x0001);
      Put16(directory, static_cast<std::uint32_t>(values.size()));
      directory += values;
    }
  }
  const std::uint64_t directoryAt = archive.size();
  archive += directory;
  const std::uint64_t zip64EndAt = archive.size();
  Put32(archive, 0x06064b50);
  Put64(archive, 44);  // the size of the rest of the record
  Put16(archive, kMadeByUnix45);
  Put16(archive, kVersion45);
  Put32(archive, 0);
  Put32(archive, 0);
  Put64(archive, members.size());
  Put64(archive, members.size());
  Put64(archive, directory.size());
  Put64(archive, directoryAt);
  Put32(archive, 0x07064b50);
  Put32(archive, 0);
  Put64(archive, zip64EndAt);
  Put32(archive, 1);
  // The end record leaves every value to the zip64 one.
  Put32(archive, 0x06054b50);
  Put16(archive, 0);
  Put16(archive, 0);
  Put16(archive, 0xffff);
  Put16(archive, 0xffff);
  Put32(archive, kInZip64Field);
  Put32(archive, kInZip64Field);
  Put16(archive, 0);
  return archive;
}

// Lines first to first + count - 1, as a file holds them.
std::string Lines(std::uint64_t first, std::uint64_t count) {
  std::string text;
  for (std::uint64_t n = first; n < first + count; ++n) text += MessageLine(n, true);
  return text;
}

TEST(VelmoraCatZip64, TakesSizesAndOffsetsFromTheZip64ExtraField) {
  struct Case {
    const char* what;
    bool deflated;
    int entries;
    bool sizes;
    bool offsets;
  };
  const Case cases[] = {
      {"a stored entry, its sizes only in the zip64 field", false, 1, true, false},
      {"a deflated entry, its sizes only in the zip64 field", true, 1, true, false},
      {"two stored entries, their offsets only in the zip64 field", false, 2, false, true},
      {"two deflated entries, sizes and offsets only in the zip64 field", true, 2, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::vector<Member> members;
    std::string expected;
    for (std::uint64_t e = 0; e < static_cast<std::uint64_t>(c.entries); ++e) {
      const std::string lines = Lines(1000 * e, 300);
      members.push_back({e == 0 ? kEntryName : "velmora_sdk.log_20240315093006.log",
                         (e == 0 ? std::string(kHeader) : std::string()) + lines, c.deflated});
      for (std::uint64_t n = 1000 * e; n < 1000 * e + 300; ++n) expected += MessageLine(n, false);
    }
    const std::string archive = dir.File(kArchiveName);
    {
      const std::string bytes = Zip64Archive(members, c.sizes, c.offsets);
      FILE* file = std::fopen(archive.c_str(), "wb");
      ASSERT_NE(file, nullptr);
      ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
      ASSERT_EQ(std::fclose(file), 0);
    }
    // A sound archive: unzip tests every entry's data and CRC.
    ASSERT_EQ(Shell("unzip -tqq " + Quote(archive)).exitCode, 0);

    const RunResult r = RunCat({archive});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.size(), expected.size());
    const std::size_t parted = static_cast<std::size_t>(
        std::mismatch(r.out.begin(), r.out.end(), expected.begin(), expected.end()).first - r.out.begin());
    EXPECT_TRUE(r.out == expected) << "the output differs from byte " << parted << " on";
  }
}

}  // namespace
}  // namespace velmora::tools::test
