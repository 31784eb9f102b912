// The answer to an HTTP exchange as cpp-httplib reads it, and the answers that follow an interim
// (1xx) one, which the library would take for the final answer: those are read here, by the final
// answer's own framing, as the bytes arrive. The library's reading of a status line is the module's
// own (http_answer.cpp): the same results without a matcher, a line limited as a field line is.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace libtavo {

// The library's own limit of a field line, which it counts with the line's end; the module's readers
// of answers limit every line so.
inline constexpr std::size_t kMaxAnswerLine = 8192;

// `text` without the blanks (spaces and tabs) at either end, as the library trims field values.
std::string_view TrimBlanks(std::string_view text);

// 100 to 199.
bool IsInterimStatus(int status);

// The status of a status line "HTTP/1.x NNN[ reason]" (without its end); -1 for any other line, and
// for one that holds a NUL (the library reads the line as a C string, which ends there).
int StatusLineStatus(std::string_view line);

// Why a final answer could not be read.
enum class AnswerFault : std::uint8_t {
  None,
  StatusLine,          // not "HTTP/1.0 NNN ..." or "HTTP/1.1 NNN ...", or holding a NUL
  LineTooLong,         // a line of the head, a chunk size or a trailer over 8192 bytes with its end
  BareCarriageReturn,  // a CR inside such a line
  ContentLength,       // not digits, or a list of different values
  TransferCoding,      // a transfer coding other than "chunked" alone
  ChunkSize,           // not hex digits, or too large
  ChunkEnd,            // chunk data not followed by the end of its line
  Truncated,           // the connection ended before the answer did
  ContentCoding,       // a body that its gzip, deflate or br coding does not decode
};

// Reads the answers that follow an interim one, from the first byte after that one's header
// section, given in pieces as they arrive: further interim answers are skipped, and the final one
// is read by its own framing and is complete as soon as its last byte is in, whether or not the
// connection stays open. It reads what cpp-httplib 0.11 reads of the same bytes without an interim
// answer before them:
// - a field line without a colon is skipped, a field with an empty value dropped, a field name
//   taken as it stands (a blank before the colon makes another name);
// - a field line over 8192 bytes with its CRLF is refused (8190 characters before the CRLF are read);
// - a status line that holds a NUL is refused;
// - 204 and 304 have no body; else "Transfer-Encoding: chunked" (chunk extensions skipped, sizes
//   with leading zeros or blanks around them); else Content-Length (leading zeros; a list or
//   repeated fields of one value); else the body runs to the end of the connection;
// - with `decompress`, a body coded "gzip" or "deflate" (or "br") is decoded, another coding left
//   as it is.
// Where the library is lenient with invalid framing, this reader refuses the answer: a sign before a
// Content-Length or chunk size, a "0x" before a chunk size, other characters after the digits of
// either (the library reads the digits before them, or 0 when there are none), different lengths
// (the library takes the first), a transfer coding other than "chunked" alone (the library takes
// "gzip, chunked" or an unknown coding for none), chunk data followed by anything but the end of
// its line (the library ends the body there), a CR inside a line, and a line that the library does
// not limit over 8192 bytes with its end, as it counts a field line: a line ended by LF alone (the
// library skips it), a chunk size or a trailer.
// Where the library refuses or misreads valid HTTP, this reader reads it: trailer fields (read and
// dropped), a line ended by LF alone, an obs-fold line (joined to the field before it with one
// space; the library skips it), a content coding named in capitals, a 304 (no body). Field values
// are kept as sent (the library decodes %-escapes in them), and "br" is decoded only as the whole
// coding name (the library decodes any coding whose name contains it).
class FinalAnswerReader {
 public:
  enum class State : std::uint8_t { Reading, Complete, Faulty };

  explicit FinalAnswerReader(bool decompress) : decompress_(decompress) {}

  // Reads `bytes`, up to the end of the final answer (bytes after it are left unread).
  State Feed(std::string_view bytes);
  // The connection ended: a body that runs to the end is complete; anything else is truncated.
  State Close();

  State state() const { return state_; }
  AnswerFault fault() const { return fault_; }
  // Once complete: the final answer's version, status, reason, fields and (decoded) body.
  httplib::Response& answer() { return answer_; }

 private:
  enum class Part : std::uint8_t { StatusLine, Fields, Body, ChunkSize, ChunkData, ChunkEnd, Trailer, ToClose };

  bool NextLine(std::string_view& bytes, std::string_view& line);
  void ReadStatusLine(std::string_view line);
  void ReadFieldLine(std::string_view line);
  void KeepField();
  void BeginBody();
  void ReadChunkSize(std::string_view line);
  void Finish();
  void Fail(AnswerFault fault);

  bool decompress_;
  State state_ = State::Reading;
  AnswerFault fault_ = AnswerFault::None;
  Part part_ = Part::StatusLine;
  bool interim_ = false;    // the head being read is an interim answer's
  std::string held_;        // the start of a line that the bytes so far have not ended
  bool held_read_ = false;  // held_ has been handed out as a line
  bool has_field_ = false;  // the field line read last, which an obs-fold line continues
  std::string field_name_;
  std::string field_value_;
  std::uint64_t remaining_ = 0;  // bytes of the body or of the chunk still to come
  httplib::Response answer_;
};

// One exchange through `client` (the library's send, so the request is written as its Get, Post
// and Delete write it). The answer is read by the library, unless its status is an interim one: the
// answers that follow are then read by a FinalAnswerReader as they arrive, and the exchange ends as
// soon as the final one is complete. An unreadable final answer is the library's read error.
httplib::Result SendRequest(httplib::ClientImpl& client, httplib::Request request, bool decompress);

}  // namespace libtavo
