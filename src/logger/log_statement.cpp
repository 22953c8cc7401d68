// SPDX-License-Identifier: MIT
// LogStatement, the record behind the VELMORA_* macros: the text collected in
// the record on the stack, written when the statement ends.

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <ostream>
#include <streambuf>
#include <string_view>

#include "velmora/logger.h"

namespace Velmora {
namespace Logger {

namespace {

// The text of one statement: an area inside the record first, then one heap
// block when the text outgrows it. The first block holds at least
// kFirstBlock bytes, so a text of up to that size costs one allocation.
class TextBuffer final : public std::streambuf {
 public:
  static constexpr std::size_t kInlineSize = 600;
  static constexpr std::size_t kFirstBlock = 4096;

  TextBuffer() { setp(inline_, inline_ + kInlineSize); }
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;

  const char* data() const { return pbase(); }
  std::size_t size() const { return static_cast<std::size_t>(pptr() - pbase()); }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    MakeRoom(1);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
  }

  std::streamsize xsputn(const char* text, std::streamsize count) override {
    if (count <= 0) return 0;
    const auto n = static_cast<std::size_t>(count);
    MakeRoom(n);
    std::memcpy(pptr(), text, n);
    Advance(n);
    return count;
  }

 private:
  // Throws std::bad_alloc when no block can be had; the stream then takes
  // its bad state and the text stays as far as it got.
  void MakeRoom(std::size_t more) {
    if (static_cast<std::size_t>(epptr() - pptr()) >= more) return;
    const std::size_t used = size();
    const std::size_t capacity = std::max({kFirstBlock, 2 * static_cast<std::size_t>(epptr() - pbase()), used + more});
    std::unique_ptr<char[]> block(new char[capacity]);
    std::memcpy(block.get(), pbase(), used);
    heap_ = std::move(block);
    setp(heap_.get(), heap_.get() + capacity);
    Advance(used);
  }

  // pbump takes an int; a single insertion may be longer.
  void Advance(std::size_t n) {
    for (; n > INT_MAX; n -= INT_MAX) pbump(INT_MAX);
    pbump(static_cast<int>(n));
  }

  std::unique_ptr<char[]> heap_;
  char inline_[kInlineSize];
};

// What a LogStatement holds, built in its state area. The stream is made at
// its first use (a value that needs formatting, a manipulator); text
// inserted before goes straight into `text`, which is what the stream in
// its first state would write.
struct StatementState {
  StatementState(LogCategory& owner, PriorityLevel level, const char* function, const char* file, int line,
                 LogTypeName channel)
      : owner(owner), level(level), function(function), file(file), line(line), channel(channel) {}
  StatementState(const StatementState&) = delete;
  StatementState& operator=(const StatementState&) = delete;
  ~StatementState() {
    if (stream != nullptr) stream->~basic_ostream();
  }

  std::ostream& Stream() {
    if (stream == nullptr) stream = new (streamArea) std::ostream(&text);
    return *stream;
  }

  // Ends a non-empty text with " (<skipped> skipped)", written straight into
  // the text: the stream's formatting flags and state are the caller's and
  // do not apply to it.
  void AppendSkipped() {
    if (skipped == 0 || text.size() == 0) return;
    char digits[20];  // the most a 64-bit count takes
    const char* const end = std::to_chars(digits, digits + sizeof digits, skipped).ptr;
    text.sputn(" (", 2);
    text.sputn(digits, end - digits);
    text.sputn(" skipped)", 9);
  }

  LogCategory& owner;
  PriorityLevel level;
  const char* function;
  const char* file;
  int line;
  LogTypeName channel;
  // Passes of a rate-limited call site left out since its last line.
  std::uint64_t skipped = 0;
  TextBuffer text;
  std::ostream* stream = nullptr;
  alignas(std::ostream) unsigned char streamArea[sizeof(std::ostream)];
};

StatementState& StateIn(unsigned char* area) { return *std::launder(reinterpret_cast<StatementState*>(area)); }

}  // namespace

LogStatement::LogStatement(LogCategory& owner, PriorityLevel level, const char* function, const char* file, int line,
                           LogTypeName channel) {
  static_assert(sizeof(StatementState) <= kStateSize && alignof(StatementState) <= alignof(LogStatement),
                "the statement's state must fit the area the header sets aside");
  new (state_) StatementState(owner, level, function, file, line, channel);
}

LogStatement::LogStatement(LogCategory& owner, PriorityLevel level, const char* function, const char* file, int line,
                           LogTypeName channel, std::uint64_t skipped)
    : LogStatement(owner, level, function, file, line, channel) {
  StateIn(state_).skipped = skipped;
}

LogStatement::~LogStatement() {
  StatementState& state = StateIn(state_);
  try {
    const std::int32_t handle = state.owner.HandleOf(state.channel);
    if (handle != 0) {
      state.AppendSkipped();
      state.owner.PrintPieces(handle, state.level, state.text.data(), state.text.size(), true, state.function,
                              state.file, state.line);
    }
  } catch (...) {
    // A destructor must not throw: a message that cannot be written (no
    // memory for a rotation, say) is dropped.
  }
  state.~StatementState();
}

std::ostream& LogStatement::Stream() { return StateIn(state_).Stream(); }

LogStatement& LogStatement::AppendText(const char* text, std::size_t size) {
  StatementState& state = StateIn(state_);
  if (state.stream != nullptr) {
    *state.stream << std::string_view(text, size);
    return *this;
  }
  try {
    state.text.sputn(text, static_cast<std::streamsize>(size));
  } catch (const std::bad_alloc&) {
    // As the stream would: no memory for more text, so the text ends here.
    state.Stream().setstate(std::ios_base::badbit);
  }
  return *this;
}

LogStatement& LogStatement::operator<<(const char* text) {
  // A null text puts the stream in its bad state, as the standard library's
  // insertion does: nothing more is added.
  if (text == nullptr) {
    Stream().setstate(std::ios_base::badbit);
    return *this;
  }
  return AppendText(text, std::strlen(text));
}

}  // namespace Logger
}  // namespace Velmora
