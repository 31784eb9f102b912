// The reader of the answers that follow an interim one, fed the bytes after that one's header
// section: every framing at once and a byte at a time, the answer complete before the connection
// ends unless its body runs to the end.
#include "net/http_answer.hpp"

#include <fmt/core.h>
#include <httplib.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

using namespace libtavo;
using namespace std::string_literals;
using State = FinalAnswerReader::State;

namespace {

// Compresses the whole text in one call marked as last, appending every output piece the callback
// receives. The callback returns true so the compressor goes on.
template <class Compressor>
std::string Compress(std::string_view text) {
  Compressor compressor;
  std::string packed;
  compressor.compress(text.data(), text.size(), true, [&packed](const char* data, std::size_t size) {
    packed.append(data, size);
    return true;
  });
  return packed;
}

std::string Gzip(std::string_view text) { return Compress<httplib::detail::gzip_compressor>(text); }
std::string Brotli(std::string_view text) { return Compress<httplib::detail::brotli_compressor>(text); }

// A field line of `length` characters, without its end.
std::string FieldLine(std::size_t length) { return "X-A: " + std::string(length - 5, 'a'); }

// A chunk of `data`.
std::string Chunk(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

// kOk is a status line alone. kChunked adds chunked framing and ends the header section, so each
// case appends only its body.
const std::string kOk = "HTTP/1.1 200 OK\r\n";
const std::string kChunked = kOk + "Transfer-Encoding: chunked\r\n\r\n";
// Bytes after a complete answer, which the reader leaves unread.
const std::string kAfter = "HTTP/1.1 500 Next\r\n\r\nnot this";

// What ReadAnswer saw: the states before and at Close, the fault, and the answer's status, body
// and fields.
struct Read {
  State before_close;  // after the last byte, before the connection ends
  // State returned by Close, which settles answers that run to the end or stop short.
  State at_close;
  AnswerFault fault;
  int status;
  std::string body;
  httplib::Headers headers;
};

// Feeds `bytes` in pieces of `piece` bytes (all at once for 0), then ends the connection.
Read ReadAnswer(const std::string& bytes, std::size_t piece, bool decompress = true) {
  // The do-while feeds at least once, so the empty input still gets one Feed before Close.
  FinalAnswerReader reader(decompress);
  std::string_view rest = bytes;
  State state = reader.state();
  do {
    // A piece of 0 takes the whole rest. With a piece of 7 and 40 bytes left, this takes 7 and
    // leaves 33.
    const std::string_view next = rest.substr(0, piece == 0 ? rest.size() : piece);
    rest.remove_prefix(next.size());
    state = reader.Feed(next);
  } while (!rest.empty() && state == State::Reading);
  const State before_close = state;
  const State at_close = reader.Close();
  return {before_close, at_close, reader.fault(), reader.answer().status, reader.answer().body,
          reader.answer().headers};
}

// One accepted input with its expected status and body. runs_to_close marks bodies with no length
// or chunked framing, which stay Reading until Close.
struct Answered {
  std::string name;
  std::string bytes;
  int status;
  std::string body;
  bool runs_to_close = false;
};

const std::vector<Answered>& AnsweredCases() {
  // Built once on first use. Some framing cases: chunked in capitals wins over a Content-Length of
  // 2. A 103's Content-Length is ignored. 204 and 304 have no body despite their framing fields,
  // so kAfter is left unread. FieldLine(8190) plus CRLF and FieldLine(8191) plus LF are both 8192
  // bytes with the line end, the largest accepted.
  static const std::vector<Answered> cases = {
      {"length", kOk + "Content-Length: 5\r\n\r\nhello" + kAfter, 200, "hello"},
      {"length zero", kOk + "Content-Length: 0\r\n\r\n" + kAfter, 200, ""},
      {"length list of one value", kOk + "Content-Length: 5, 5,,\r\n\r\nhello" + kAfter, 200, "hello"},
      {"length repeated", kOk + "Content-Length: 5\r\ncontent-length: 05\r\n\r\nhello" + kAfter, 200, "hello"},
      {"length with leading zeros", kOk + "Content-Length: 00000000000000000000005\r\n\r\nhello" + kAfter, 200,
       "hello"},
      {"chunks", kChunked + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n" + kAfter, 200, "hello world"},
      {"chunk extensions and trailers",
       kChunked + "5;name=value\r\nhello\r\n0 ; last=\"yes\"\r\nExpires: never\r\nX-Sum: 1\r\n\r\n" + kAfter, 200,
       "hello"},
      {"chunk sizes with leading zeros, capitals and blanks",
       kChunked + "000000000000000000A \r\n0123456789\r\n\t0000\r\n\r\n" + kAfter, 200, "0123456789"},
      {"chunked in capitals beside a length",
       kOk + "Transfer-Encoding: Chunked\r\nContent-Length: 2\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + kAfter, 200,
       "hello"},
      {"obs-fold", kOk + "X-A: a\r\n b\r\nContent-Length:\r\n\t5\r\n\r\nhello" + kAfter, 200, "hello"},
      {"LF line ends", "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n5\nhello\n0\n\n" + kAfter, 200, "hello"},
      {"more interim answers",
       "HTTP/1.1 102 Processing\r\nX-A: 1\r\n folded\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n" + kOk +
           "Content-Length: 5\r\n\r\nhello" + kAfter,
       200, "hello"},
      {"an interim answer's framing fields", "HTTP/1.1 103 Early Hints\r\nContent-Length: 3\r\n\r\n" + kOk +
                                                 "Content-Length: 5\r\n\r\nhello" + kAfter,
       200, "hello"},
      {"204", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n" + kAfter, 204, ""},
      {"304", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n" + kAfter, 304, ""},
      {"error status", "HTTP/1.0 500\r\nContent-Length: 4\r\n\r\nfail" + kAfter, 500, "fail"},
      {"gzip", kOk + "Content-Encoding: GZip\r\nContent-Length: " + std::to_string(Gzip("packed").size()) +
                   "\r\n\r\n" + Gzip("packed") + kAfter,
       200, "packed"},
      {"br", kOk + "Transfer-Encoding: chunked\r\nContent-Encoding: br\r\n\r\n" + Chunk(Brotli("packed")) +
                 "0\r\n\r\n" + kAfter,
       200, "packed"},
      {"to the close", kOk + "X-A: 1\r\n\r\nhello\r\n0\r\n\r\n", 200, "hello\r\n0\r\n\r\n", true},
      {"to the close, an empty length dropped", kOk + "Content-Length:\r\n\r\nhello", 200, "hello", true},
      {"to the close, other codings", kOk + "Content-Encoding: zstd\r\n\r\nhello", 200, "hello", true},
      {"field line at the limit with its CRLF", kOk + FieldLine(8190) + "\r\nContent-Length: 5\r\n\r\nhello", 200,
       "hello"},
      {"field line at the limit with its LF", kOk + FieldLine(8191) + "\nContent-Length: 5\r\n\r\nhello", 200, "hello"},
      {"NUL in a field", kOk + "X-A: a\0b\r\nContent-Length: 5\r\n\r\nhello"s, 200, "hello"},
  };
  return cases;
}

// One malformed input and the fault the reader must report for it.
struct Refused {
  std::string name;
  std::string bytes;
  AnswerFault fault;
};

const std::vector<Refused>& RefusedCases() {
  // Truncated inputs are well formed so far and only fail at Close. FieldLine(8191) plus CRLF is
  // 8193 bytes with its end, one past the limit. A line that never ends fails once it passes the
  // limit, without waiting for Close.
  static const std::vector<Refused> cases = {
      {"nothing", "", AnswerFault::Truncated},
      {"an empty line", "\r\n" + kOk + "\r\n", AnswerFault::StatusLine},
      {"HTTP/2", "HTTP/2 200 OK\r\n\r\n", AnswerFault::StatusLine},
      {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", AnswerFault::StatusLine},
      {"no space after the status", "HTTP/1.1 200OK\r\n\r\n", AnswerFault::StatusLine},
      {"length with a sign", kOk + "Content-Length: +5\r\n\r\nhello", AnswerFault::ContentLength},
      {"negative length", kOk + "Content-Length: -1\r\n\r\nhello", AnswerFault::ContentLength},
      {"length and more", kOk + "Content-Length: 5abc\r\n\r\nhello", AnswerFault::ContentLength},
      {"length of letters", kOk + "Content-Length: abc\r\n\r\nhello", AnswerFault::ContentLength},
      {"length past 64 bits", kOk + "Content-Length: 18446744073709551616\r\n\r\nhello", AnswerFault::ContentLength},
      {"list of different lengths", kOk + "Content-Length: 5, 3\r\n\r\nhello", AnswerFault::ContentLength},
      {"repeated different lengths", kOk + "Content-Length: 3\r\nContent-Length: 5\r\n\r\nhello",
       AnswerFault::ContentLength},
      {"chunked inside a name", kOk + "Transfer-Encoding: xchunkedx\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       AnswerFault::TransferCoding},
      {"gzip, chunked", kOk + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       AnswerFault::TransferCoding},
      {"chunked twice", kOk + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       AnswerFault::TransferCoding},
      {"identity", kOk + "Transfer-Encoding: identity\r\nContent-Length: 5\r\n\r\nhello", AnswerFault::TransferCoding},
      {"chunk size 0x", kChunked + "0x5\r\nhello\r\n0\r\n\r\n", AnswerFault::ChunkSize},
      {"chunk size with a sign", kChunked + "+5\r\nhello\r\n0\r\n\r\n", AnswerFault::ChunkSize},
      {"chunk size of other letters", kChunked + "zz\r\nhello\r\n0\r\n\r\n", AnswerFault::ChunkSize},
      {"chunk size and more", kChunked + "5 x\r\nhello\r\n0\r\n\r\n", AnswerFault::ChunkSize},
      {"empty chunk size", kChunked + "\r\nhello\r\n0\r\n\r\n", AnswerFault::ChunkSize},
      {"chunk size past 64 bits", kChunked + "10000000000000000\r\nhello\r\n0\r\n\r\n", AnswerFault::ChunkSize},
      {"chunk longer than its size", kChunked + "5\r\nhelloXX\r\n5\r\nworld\r\n0\r\n\r\n", AnswerFault::ChunkEnd},
      {"head cut", kOk + "Content-Len", AnswerFault::Truncated},
      {"body cut", kOk + "Content-Length: 10\r\n\r\nhello", AnswerFault::Truncated},
      {"chunk cut", kChunked + "5\r\nhel", AnswerFault::Truncated},
      {"no last chunk", kChunked + "5\r\nhello\r\n", AnswerFault::Truncated},
      {"no end after the last chunk", kChunked + "5\r\nhello\r\n0\r\n", AnswerFault::Truncated},
      {"trailer cut", kChunked + "0\r\nX-Sum: 1\r\n", AnswerFault::Truncated},
      {"only interim answers", "HTTP/1.1 102 Processing\r\n\r\n", AnswerFault::Truncated},
      {"bare CR in a field", kOk + "X-A: a\rb\r\nContent-Length: 0\r\n\r\n", AnswerFault::BareCarriageReturn},
      {"long field line", kOk + "X-A: " + std::string(8200, 'a') + "\r\n\r\n", AnswerFault::LineTooLong},
      {"field line of 8191 characters", kOk + FieldLine(8191) + "\r\n\r\n", AnswerFault::LineTooLong},
      {"field line of 8192 characters", kOk + FieldLine(8192) + "\r\n\r\n", AnswerFault::LineTooLong},
      {"field line of 8192 characters ended by LF", kOk + FieldLine(8192) + "\n\r\n", AnswerFault::LineTooLong},
      {"NUL in the reason", "HTTP/1.1 200 O\0K\r\n\r\n"s, AnswerFault::StatusLine},
      {"NUL after the status", "HTTP/1.1 200\0\r\n\r\n"s, AnswerFault::StatusLine},
      {"long chunk size line", kChunked + "5;" + std::string(8200, 'e') + "\r\nhello\r\n0\r\n\r\n",
       AnswerFault::LineTooLong},
      {"long line never ended", kOk + std::string(9000, 'a'), AnswerFault::LineTooLong},
      {"gzip that is not", kOk + "Content-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello",
       AnswerFault::ContentCoding},
  };
  return cases;
}

}  // namespace

// Each case is fed whole, a byte at a time and in 7-byte pieces. A framed answer must be Complete
// on its last byte, before Close, while a body running to the end stays Reading until Close
// completes it.
TEST(FinalAnswerReader, ReadsEachFramingAsSoonAsItIsComplete) {
  for (const Answered& c : AnsweredCases()) {
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
      const Read read = ReadAnswer(c.bytes, piece);
      const std::string where = c.name + ", pieces of " + std::to_string(piece);
      EXPECT_EQ(read.before_close, c.runs_to_close ? State::Reading : State::Complete) << where;
      EXPECT_EQ(read.at_close, State::Complete) << where;
      EXPECT_EQ(read.status, c.status) << where;
      EXPECT_EQ(read.body, c.body) << where;
    }
  }
}

// A Truncated fault can only be known at Close, so it still reads Reading before it. Every other
// fault must show as soon as the bad bytes arrive and stay at Close.
TEST(FinalAnswerReader, RefusesMalformedAnswers) {
  for (const Refused& c : RefusedCases()) {
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
      const Read read = ReadAnswer(c.bytes, piece);
      const std::string where = c.name + ", pieces of " + std::to_string(piece);
      EXPECT_EQ(read.before_close, c.fault == AnswerFault::Truncated ? State::Reading : State::Faulty) << where;
      EXPECT_EQ(read.at_close, State::Faulty) << where;
      EXPECT_EQ(read.fault, c.fault) << where;
    }
  }
}

TEST(FinalAnswerReader, KeepsTheFinalAnswersFieldsAsTheLibraryDoes) {
  // Fed a byte at a time. Folded lines join with single spaces, and lines with no colon or no name
  // are dropped, as is a field of only blanks. Both X-Twice lines stay, and the Location value is
  // kept undecoded.
  const Read read = ReadAnswer(kOk +
                                   "X-Folded: a \r\n  b\r\n\tc\r\nno colon here\r\n: no name\r\nX-Empty:  \r\n"
                                   "Location: /a%2Fb\r\nX-Twice: 1\r\nx-twice: 2\r\nContent-Length: 0\r\n\r\n",
                               1);
  ASSERT_EQ(read.at_close, State::Complete);
  const httplib::Headers expected = {{"Content-Length", "0"}, {"Location", "/a%2Fb"}, {"X-Folded", "a b c"},
                                     {"X-Twice", "1"},         {"x-twice", "2"}};
  EXPECT_EQ(read.headers, expected);
}

TEST(FinalAnswerReader, LeavesTheBodyCodedWithoutDecompress) {
  // With decompress off, a gzip body is kept as its packed bytes, and it is still complete on its
  // last byte.
  const std::string packed = Gzip("packed");
  const Read read =
      ReadAnswer(kOk + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(packed.size()) + "\r\n\r\n" +
                     packed,
                 0, false);
  EXPECT_EQ(read.before_close, State::Complete);
  EXPECT_EQ(read.body, packed);
}
