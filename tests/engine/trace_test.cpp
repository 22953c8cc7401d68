// SPDX-License-Identifier: MIT
// Trace lines, wide-text lines, callback tracing and the engine functions
// that work by handle, name or reference.

#include "engine/trace.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/auxiliary.h"
#include "engine/log_one_impl.h"
#include "engine/registry.h"
#include "support/fixed_platform.h"
#include "support/log_line.h"
#include "support/temp_dir.h"
#include "support/writer_fixture.h"

namespace velmora::engine {
namespace {

// "café" in the ANSI encoding the suite runs under: UTF-8 on Linux (no
// locale set), the active code page 1252 on Windows (scripts/wine-run.sh).
#if defined(_WIN32)
constexpr char kCafeInAnsi[] = "caf\xe9";
#else
// The accented letter takes two bytes here and one in the other branch, so tests take the length
// from this constant instead of writing 5 or 4.
constexpr char kCafeInAnsi[] = "caf\xc3\xa9";
#endif

using test::ReadFile;
using test::SplitCrLf;
using test::TempDir;

// Has no line end, because it is compared with lines that were already split at CR LF.
const std::string kHeader = std::string(velmora::test::kHeaderStart) + "2024-03-14 13:05:09.042";
constexpr const char* kSource = "D:\\src\\net\\conn.cpp";

class TraceTest : public test::WriterFixture {};

// What a callback received.
struct Received {
  std::int32_t code;
  // Kept as a bare address and only compared, so it may outlive the variable it points to.
  void* user;
  std::string text;
};
std::vector<Received> g_received;

// Formats at once, since the arguments are gone when the callback returns. Text beyond 8191
// characters would be cut by vsnprintf.
void RecordCallback(std::int32_t code, void* user, const char* format, ...) {
  char text[8192];
  std::va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  g_received.push_back({code, user, text});
}

// The two layouts differ: a trace line ends with the process and thread ids after [Enter], while a
// wide line has no ids and puts its text after "Content:" without brackets.
TEST_F(TraceTest, WritesTheLineLayoutsToTheByte) {
  auto writer = MakeWriter();
  writer->Trace("", "Connect", kSource, 57, true);
  writer->WPrintf("", "Connect", kSource, 57, 2, L"%ls", L"link up");
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         kHeader,
                         "[2024-03-14 13:05:09.042008:00][DEBUG][conn.cpp:57 Connect][Enter][P=4120, T=7764]",
                         "[2024-03-14 13:05:09.042008:00][INFO][conn.cpp:57 Connect]Content:link up",
                     }));
  // The split lines no longer show their ends, so the raw file is checked for the last one.
  EXPECT_EQ(ReadFile(LogPath()).back(), '\n');

  g_received.clear();
  int user = 0;
  { FunctionTrace trace(nullptr, "", "Connect", kSource, 57, &RecordCallback, kCallbackMode, &user); }
  // The object reports once when it is built and once when its scope closes, so both records exist
  // only after the inner block. Entering carries code 7 and leaving code 6.
  ASSERT_EQ(g_received.size(), 2u);
  EXPECT_EQ(g_received[0].code, 7);
  EXPECT_EQ(g_received[0].user, &user);
  EXPECT_EQ(g_received[0].text, "[2024-03-14 13:05:09.042][T:7764][Connect:57]Enter Connect");
  EXPECT_EQ(g_received[1].code, 6);
  EXPECT_EQ(g_received[1].text, "[2024-03-14 13:05:09.042][T:7764][Connect:57]Leave Connect");
}

// Trace has no level argument and counts as level 3: threshold 2 leaves the header alone, and
// threshold 3 adds one line.
TEST_F(TraceTest, TracePassesOnlyWhenDebugDoes) {
  for (const int threshold : {2, 3}) {
    SCOPED_TRACE(threshold);
    // Both rounds use the same path, so the earlier file must go or its lines would be counted
    // again.
    std::remove(LogPath().c_str());
    auto writer = MakeWriter();
    writer->SetLevel(threshold);
    writer->Trace("", "f", "a.cpp", 1, false);
    EXPECT_EQ(Lines().size(), threshold >= 3 ? 2u : 1u);
  }
}

// An empty or null function name or an empty source stops the call before the file is opened. A
// null first text is noticed later, when the file and its header already exist.
TEST_F(TraceTest, MissingTextsOpenNothingOrOnlyTheFile) {
  {
    auto writer = MakeWriter();
    writer->Trace("", "", "a.cpp", 1, true);
    writer->Trace("", "f", "", 1, true);
    writer->Trace("", nullptr, "a.cpp", 1, true);
    EXPECT_FALSE(test::FileExists(LogPath()));
  }
  auto writer = MakeWriter();
  writer->Trace(nullptr, "f", "a.cpp", 1, true);
  EXPECT_EQ(Lines(), std::vector<std::string>{kHeader});
}

TEST_F(TraceTest, FunctionTraceThroughTheHeldWriter) {
  auto writer = MakeWriter();
  // FunctionTrace gets the address of this pointer, not the writer itself, and looks through it
  // again on leaving. Clearing the pointer is therefore enough to silence the second line.
  LogOne* held = writer.get();
  {
    // Mode 1 without a callback traces through the writer.
    FunctionTrace trace(&held, "", "Work", "a.cpp", 5, nullptr, kCallbackMode, nullptr);
  }
  {
    FunctionTrace trace(&held, "", "Gone", "a.cpp", 6, nullptr, 0, nullptr);
    held = nullptr;  // the writer is going: no Leave may reach it
  }
  const auto lines = Lines();
  // The header, Enter and Leave of "Work", and only the Enter of "Gone" make four.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[1].find("[a.cpp:5 Work][Enter]"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("[a.cpp:5 Work][Leave]"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("[a.cpp:6 Gone][Enter]"), std::string::npos) << lines[3];
}

TEST_F(TraceTest, WideLinesFollowTheWriterRules) {
  auto writer = MakeWriter();
  // VWPrintf takes a va_list, which only a variadic function can build; this lambda supplies one
  // for each call.
  auto vwprintf = [&](int level, const wchar_t* format, ...) {
    std::va_list args;
    va_start(args, format);
    writer->VWPrintf("", "f", "a.cpp", 1, level, format, args);
    va_end(args);
  };
  // Level 4 is above the highest level that gets written, so this call adds no line and the next
  // message lands in lines[1].
  vwprintf(4, L"%ls", L"fatal has no name");
  vwprintf(0, L"%d %ls", 7, L"caf\u00e9");
  // A converted text longer than the space left ends the line at "Content:".
  const std::wstring huge(16380, L'x');
  vwprintf(0, L"%ls", huge.c_str());
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find(std::string("]Content:7 ") + kCafeInAnsi), std::string::npos) << lines[1];
  // The tail compared is nine characters, "]" and "Content:", which shows that nothing of the long
  // text was written in part.
  EXPECT_EQ(lines[2].substr(lines[2].size() - 9), "]Content:");
}

TEST_F(TraceTest, CallbackTraceFormsItsLine) {
  g_received.clear();
  int user = 0;
  const CallbackTraceRecord record{"%s=%d", &user, "net.cpp", 9, 3};
  CallbackTrace(&RecordCallback, &record, "retries", 2);
  const CallbackTraceRecord empty{"%s", &user, "net.cpp", 9, 3};
  // An empty formatted text, and below it a null user pointer, keep the callback from being
  // called. Only the first of the three calls is recorded.
  CallbackTrace(&RecordCallback, &empty, "");
  const CallbackTraceRecord noUser{"%s", nullptr, "net.cpp", 9, 3};
  CallbackTrace(&RecordCallback, &noUser, "x");
  ASSERT_EQ(g_received.size(), 1u);
  EXPECT_EQ(g_received[0].code, 3);
  EXPECT_EQ(g_received[0].text, "[2024-03-14 13:05:09.042][T:7764][net.cpp:9]retries=2");
}

// The first call passes the path through EnginePath and the second passes it plain, and both reach
// the same file. A path in a directory that does not exist is dropped without creating anything.
TEST_F(TraceTest, AppendTextToFileAddsNoLineEnd) {
  AppendTextToFile(test::EnginePath(dir_.File("notes.txt")).c_str(), "one");
  AppendTextToFile(dir_.File("notes.txt").c_str(), "two");
  AppendTextToFile(dir_.File("missing/notes.txt").c_str(), "lost");
  EXPECT_EQ(ReadFile(dir_.File("notes.txt")), "onetwo");
}

// With a null target the count returns the length needed. With a target it is the capacity on
// entry and the length written on return, so it must be set again before every call.
TEST(ConversionSteps, CountAndFit) {
  std::size_t count = 0;
  WideToAnsi(nullptr, L"caf\u00e9", &count);
  EXPECT_EQ(count, std::strlen(kCafeInAnsi));  // bytes, no terminator
  char small[8];
  // One byte less than needed: where the text takes 5 bytes, the capacity given is 4. The
  // conversion is refused as a whole instead of being cut inside a character.
  count = std::strlen(kCafeInAnsi) - 1;
  WideToAnsi(small, L"caf\u00e9", &count);
  EXPECT_EQ(count, 0u);  // does not fit: nothing written
  char fits[8];
  count = sizeof fits;
  WideToAnsi(fits, L"caf\u00e9", &count);
  EXPECT_EQ(std::string(fits, count), kCafeInAnsi);

  count = 0;
  Utf8ToWide(nullptr, "caf\xc3\xa9", &count);
  EXPECT_EQ(count, 4u);
  wchar_t wide[8] = {};
  count = 8;
  // The literal is split because "b" is a hex digit and would otherwise become part of the \xff
  // escape. The invalid byte turns into U+FFFD and the text around it survives, giving three
  // characters.
  Utf8ToWide(wide,
             "a\xff"
             "b",
             &count);
  EXPECT_EQ(std::wstring(wide, 3), std::wstring(L"a\uFFFDb"));
  count = 0;
  AnsiToWide(nullptr, "abc", &count);
  EXPECT_EQ(count, 3u);
}

// Adds creation through the registry, so the instance belongs to a handle and must be destroyed by
// it, unlike the writers from MakeWriter.
class EngineFunctionsTest : public TraceTest {
 protected:
  std::int32_t Create(const std::string& path) {
    const LogOneConfig config{path.c_str(), 0, 0, 3, 0};
    return LogOneCreate(&config);
  }
};

TEST_F(EngineFunctionsTest, HandleFunctionsIgnoreUnknownHandles) {
  const std::int32_t removed = Create(LogPath());
  LogOneDestroy(removed);
  for (const std::int32_t handle : {0, removed, removed + 1000}) {
    LogOneFlush(handle);
    LogOneSetMaxFileSize(handle, 1);
    LogOneSetLevel(handle, 0);
  }
  // The calls return nothing to compare, so getting here without a crash is the result.
  SUCCEED();
}

TEST_F(EngineFunctionsTest, SetMaxFileSizePassesZeroOn) {
  const std::int32_t handle = Create(LogPath());
  auto* writer = static_cast<LogOneImpl*>(LogOneRegistry::Get().FindByHandle(handle));
  ASSERT_NE(writer, nullptr);
  LogOneSetMaxFileSize(handle, 0);
  // Zero replaces the limit here, whereas a zero in the record of a repeated LogOneCreate leaves
  // the old limit in place.
  EXPECT_EQ(writer->MaxFileSize(), 0);
  LogOneSetLevel(handle, 1);
  EXPECT_EQ(writer->LevelThreshold(), 1);
  LogOneDestroy(handle);
}

TEST_F(EngineFunctionsTest, ByNameFunctionsShareTheRegistry) {
  const std::int32_t handle = Create(LogPath());
  LogOne* created = LogOneRegistry::Get().FindByHandle(handle);
  LogOneDisableByName(LogPath().c_str());
  EXPECT_TRUE(static_cast<LogOneImpl*>(created)->IsPaused());
  EXPECT_EQ(LogOneOpenByName(LogPath().c_str()), created);  // same instance, enabled again
  EXPECT_FALSE(static_cast<LogOneImpl*>(created)->IsPaused());

  // Takes the address of the pointer, as FunctionTrace does, and pauses the instance it finds
  // there.
  LogOneDisableRef(&created);
  EXPECT_TRUE(static_cast<LogOneImpl*>(created)->IsPaused());
  LogOneDisableByName("");
  LogOneDisableByName(nullptr);
  EXPECT_EQ(LogOneOpenByName(nullptr), nullptr);

  const std::string other = dir_.File("other.log");
  LogOne* opened = LogOneOpenByName(other.c_str());
  std::int32_t otherHandle = 0;
  EXPECT_EQ(LogOneRegistry::Get().FindByName(other.c_str(), &otherHandle), opened);
  // Opening by name draws its handle from the same rising sequence as LogOneCreate, so the later
  // instance has the larger one.
  EXPECT_GT(otherHandle, handle);

  LogOneRegistry::Get().RemoveByName("not registered");
  EXPECT_EQ(LogOneRegistry::Get().FindByHandle(handle), created);
  LogOneRegistry::Get().RemoveByName(other.c_str());
  // Removal by name also ends the lookup by handle, while the first instance stayed registered
  // through both removals.
  EXPECT_EQ(LogOneRegistry::Get().FindByHandle(otherHandle), nullptr);
  LogOneDestroy(handle);
}

}  // namespace
}  // namespace velmora::engine
