#include "net/http_answer.hpp"

#include "net/http_url.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace libtavo {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A status line as the library's client matches it ("HTTP/1.x NNN[ reason]" ended by CRLF or LF alone,
// with no other CR, read as a C string): its status, or -1. `line` loses its end.
int LibraryStatusLine(std::string_view& line) {
  if (!line.ends_with('\n')) return -1;
  line.remove_suffix(line.ends_with("\r\n") ? 2 : 1);
  return line.find('\r') == std::string_view::npos ? StatusLineStatus(line) : -1;
}

// The next line of an answer, as the library's line reader reads it: through its LF, or to the end of
// the connection. False when the connection fails or ends first, or the line runs over kMaxAnswerLine
// with its end.
bool ReadAnswerLine(httplib::Stream& stream, std::string& line) {
  line.clear();
  for (;;) {
    char byte;
    const auto n = stream.read(&byte, 1);
    if (n < 0) return false;
    if (n == 0) return !line.empty();
    if (line.size() == kMaxAnswerLine) return false;
    line += byte;
    if (byte == '\n') return true;
  }
}

// The number that `text` spells in base 10 or 16, leading zeros and all; nothing for an empty text,
// another character or a number past 64 bits.
std::optional<std::uint64_t> ParseCount(std::string_view text, unsigned base) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    unsigned digit = base;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    if (base == 16 && c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    if (base == 16 && c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    if (digit >= base || value > (std::numeric_limits<std::uint64_t>::max() - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

// Calls `fn` with each element of the comma-separated lists of every `name` field, blanks trimmed
// and empty elements skipped; stops at the first call that returns false.
template <class F>
bool EveryListElement(const httplib::Headers& headers, const std::string& name, F fn) {
  const auto [first, last] = headers.equal_range(name);
  for (auto it = first; it != last; ++it) {
    std::string_view rest = it->second;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view element = TrimBlanks(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (!element.empty() && !fn(element)) return false;
    }
  }
  return true;
}

// The one length that the Content-Length fields give; nothing for an invalid value or a list of
// different values.
std::optional<std::uint64_t> ContentLength(const httplib::Headers& headers) {
  std::optional<std::uint64_t> length;
  const bool valid = EveryListElement(headers, "Content-Length", [&length](std::string_view element) {
    const auto value = ParseCount(element, 10);
    if (!value || (length && *length != *value)) return false;
    length = value;
    return true;
  });
  return valid ? length : std::nullopt;
}

// Whether the Transfer-Encoding fields name "chunked" and nothing else.
bool IsChunkedAlone(const httplib::Headers& headers) {
  int codings = 0;
  bool chunked = false;
  EveryListElement(headers, "Transfer-Encoding", [&](std::string_view element) {
    ++codings;
    chunked = EqualsIgnoringCase(element, "chunked");
    return true;
  });
  return codings == 1 && chunked;
}

// The decoder of a content coding; none for "identity" and codings the library does not decode.
std::unique_ptr<httplib::detail::decompressor> ContentDecoder(std::string_view coding) {
#ifdef CPPHTTPLIB_ZLIB_SUPPORT
  if (EqualsIgnoringCase(coding, "gzip") || EqualsIgnoringCase(coding, "deflate")) {
    return std::make_unique<httplib::detail::gzip_decompressor>();
  }
#endif
#ifdef CPPHTTPLIB_BROTLI_SUPPORT
  if (EqualsIgnoringCase(coding, "br")) return std::make_unique<httplib::detail::brotli_decompressor>();
#endif
  (void)coding;
  return nullptr;
}

}  // namespace

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool IsInterimStatus(int status) { return status >= 100 && status <= 199; }

int StatusLineStatus(std::string_view line) {
  if (line.size() < 12 || !line.starts_with("HTTP/1.") || (line[7] != '0' && line[7] != '1') || line[8] != ' ' ||
      line.find('\0') != std::string_view::npos)
    return -1;
  int status = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return -1;
    status = status * 10 + (line[i] - '0');
  }
  return line.size() == 12 || line[12] == ' ' ? status : -1;
}

FinalAnswerReader::State FinalAnswerReader::Feed(std::string_view bytes) {
  while (state_ == State::Reading && !bytes.empty()) {
    if (part_ == Part::Body || part_ == Part::ChunkData) {
      const std::size_t n = remaining_ < bytes.size() ? static_cast<std::size_t>(remaining_) : bytes.size();
      answer_.body.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      remaining_ -= n;
      if (remaining_ > 0) continue;
      if (part_ == Part::Body) {
        Finish();
      } else {
        part_ = Part::ChunkEnd;
      }
      continue;
    }
    if (part_ == Part::ToClose) {
      answer_.body.append(bytes);
      break;
    }
    std::string_view line;
    if (!NextLine(bytes, line)) break;
    switch (part_) {
      case Part::StatusLine: ReadStatusLine(line); break;
      case Part::Fields: ReadFieldLine(line); break;
      case Part::ChunkSize: ReadChunkSize(line); break;
      case Part::ChunkEnd:
        if (line.empty()) {
          part_ = Part::ChunkSize;
        } else {
          Fail(AnswerFault::ChunkEnd);
        }
        break;
      case Part::Trailer:
        if (line.empty()) Finish();
        break;
      default: break;
    }
  }
  return state_;
}

FinalAnswerReader::State FinalAnswerReader::Close() {
  if (state_ != State::Reading) return state_;
  if (part_ == Part::ToClose) {
    Finish();
  } else {
    Fail(AnswerFault::Truncated);
  }
  return state_;
}

// The next line of the bytes, without its CRLF or LF, joined to the part of it that earlier bytes
// held; false when the bytes end first (they are held) or the line is refused.
bool FinalAnswerReader::NextLine(std::string_view& bytes, std::string_view& line) {
  if (held_read_) {
    held_.clear();
    held_read_ = false;
  }
  const std::size_t lf = bytes.find('\n');
  const std::size_t length = held_.size() + (lf == std::string_view::npos ? bytes.size() : lf);
  if (length + 1 > kMaxAnswerLine) {  // with its LF (and the CR before it, if any)
    Fail(AnswerFault::LineTooLong);
    return false;
  }
  if (lf == std::string_view::npos) {
    held_.append(bytes);
    bytes = {};
    return false;
  }
  if (held_.empty()) {
    line = bytes.substr(0, lf);
  } else {
    held_.append(bytes.substr(0, lf));
    line = held_;
    held_read_ = true;
  }
  bytes.remove_prefix(lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find('\r') != std::string_view::npos) {
    Fail(AnswerFault::BareCarriageReturn);
    return false;
  }
  return true;
}

void FinalAnswerReader::ReadStatusLine(std::string_view line) {
  const int status = StatusLineStatus(line);
  if (status < 0) return Fail(AnswerFault::StatusLine);
  answer_.status = status;
  answer_.version.assign(line.substr(0, 8));
  answer_.reason.assign(line.size() > 12 ? line.substr(13) : std::string_view());
  answer_.headers.clear();
  interim_ = IsInterimStatus(status);
  has_field_ = false;
  part_ = Part::Fields;
}

void FinalAnswerReader::ReadFieldLine(std::string_view line) {
  if (line.empty()) {
    if (interim_) {
      part_ = Part::StatusLine;
      return;
    }
    KeepField();
    return BeginBody();
  }
  if (interim_) return;  // its fields are not kept
  if (IsBlank(line.front())) {
    // obs-fold: a continuation of the field before it, or of nothing
    if (has_field_) {
      field_value_ += ' ';
      field_value_ += TrimBlanks(line);
    }
    return;
  }
  KeepField();
  const std::size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return;
  field_name_.assign(line.substr(0, colon));
  field_value_.assign(TrimBlanks(line.substr(colon + 1)));
  has_field_ = true;
}

void FinalAnswerReader::KeepField() {
  if (!has_field_) return;
  has_field_ = false;
  const std::string_view value = TrimBlanks(field_value_);
  if (!value.empty()) answer_.headers.emplace(field_name_, std::string(value));
}

void FinalAnswerReader::BeginBody() {
  if (answer_.status == 204 || answer_.status == 304) return Finish();
  if (answer_.has_header("Transfer-Encoding")) {
    if (!IsChunkedAlone(answer_.headers)) return Fail(AnswerFault::TransferCoding);
    part_ = Part::ChunkSize;
    return;
  }
  if (answer_.has_header("Content-Length")) {
    const auto length = ContentLength(answer_.headers);
    if (!length) return Fail(AnswerFault::ContentLength);
    remaining_ = *length;
    if (remaining_ == 0) return Finish();
    part_ = Part::Body;
    return;
  }
  part_ = Part::ToClose;
}

void FinalAnswerReader::ReadChunkSize(std::string_view line) {
  const auto size = ParseCount(TrimBlanks(line.substr(0, line.find(';'))), 16);
  if (!size) return Fail(AnswerFault::ChunkSize);
  remaining_ = *size;
  part_ = remaining_ == 0 ? Part::Trailer : Part::ChunkData;
}

void FinalAnswerReader::Finish() {
  state_ = State::Complete;
  held_ = std::string();
  if (!decompress_ || answer_.body.empty()) return;
  const auto decoder = ContentDecoder(TrimBlanks(answer_.get_header_value("Content-Encoding")));
  if (!decoder) return;
  std::string decoded;
  const auto append = [&decoded](const char* data, std::size_t size) {
    decoded.append(data, size);
    return true;
  };
  if (!decoder->is_valid() || !decoder->decompress(answer_.body.data(), answer_.body.size(), append)) {
    return Fail(AnswerFault::ContentCoding);
  }
  answer_.body = std::move(decoded);
}

void FinalAnswerReader::Fail(AnswerFault fault) {
  state_ = State::Faulty;
  fault_ = fault;
}

httplib::Result SendRequest(httplib::ClientImpl& client, httplib::Request request, bool decompress) {
  auto answer = std::make_unique<httplib::Response>();
  httplib::Response& first = *answer;
  std::optional<FinalAnswerReader> after_interim;
  request.response_handler = [&first, &after_interim, decompress](const httplib::Response&) {
    if (IsInterimStatus(first.status)) {
      // An interim answer has no content: with no framing of its own, the library hands on the
      // rest of the connection as it arrives.
      for (const char* name : {"Content-Length", "Transfer-Encoding", "Content-Encoding"}) first.headers.erase(name);
      after_interim.emplace(decompress);
    }
    return true;
  };
  request.content_receiver = [&first, &after_interim](const char* data, std::size_t size, std::uint64_t,
                                                      std::uint64_t) {
    if (!after_interim) {
      first.body.append(data, size);
      return true;
    }
    // Stops the library's read once the final answer is complete or refused.
    return after_interim->Feed(std::string_view(data, size)) == FinalAnswerReader::State::Reading;
  };
  httplib::Error error = httplib::Error::Success;
  const bool answered = client.send(request, first, error);
  if (!after_interim) {
    if (!answered) return httplib::Result(nullptr, error == httplib::Error::Success ? httplib::Error::Unknown : error);
    return httplib::Result(std::move(answer), httplib::Error::Success);
  }
  if (answered) after_interim->Close();  // the library read to the end of the connection
  if (after_interim->state() != FinalAnswerReader::State::Complete) {
    return httplib::Result(nullptr, httplib::Error::Read);
  }
  first = std::move(after_interim->answer());
  return httplib::Result(std::move(answer), httplib::Error::Success);
}

}  // namespace libtavo

// The library's client reads the status line of every answer (the one after "100 Continue" too) in
// this member, through its PLT, and matches it with a std::regex
// whose matcher recurses once per character. The module's definition takes its place in the process
// (the module comes first in the lookup scope of the libraries it loads): it reads the same lines to
// the same results without a matcher, and refuses a line over kMaxAnswerLine with its end.
// (The library's lenience with a proxy's answer to CONNECT is not needed: that answer is read by
// the module's connect_with_proxy, tls_client.cpp.)
__attribute__((visibility("default"))) bool httplib::ClientImpl::read_response_line(Stream& strm, const Request&,
                                                                                    Response& res) {
  std::string line;
  if (!libtavo::ReadAnswerLine(strm, line)) return false;
  std::string_view text = line;
  int status = libtavo::LibraryStatusLine(text);
  if (status < 0) return false;
  for (;;) {
    res.version.assign(text.substr(0, 8));
    res.status = status;
    res.reason.assign(text.size() > 12 ? text.substr(13) : std::string_view());
    if (status != 100) return true;
    // "100 Continue": the line after it is skipped, and the next one is the status line.
    if (!libtavo::ReadAnswerLine(strm, line) || !libtavo::ReadAnswerLine(strm, line)) return false;
    text = line;
    status = libtavo::LibraryStatusLine(text);
    if (status < 0) return false;
  }
}
