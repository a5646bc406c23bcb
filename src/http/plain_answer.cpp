/*
 * Reads one HTTP/1.x answer from a connection. ReadHead comes first, because ReadBody needs the
 * framing and takes up at the byte where the head stopped. One Reader must serve both, since its
 * buffer may already hold body bytes that arrived with the head. Lines are cut from that buffer,
 * while Append drains it and then reads straight into the body. KeepAlive judges from the headers
 * and framing alone, and complete tells whether the body was read to its end.
 */
#include "http/plain_answer.h"

#include <algorithm>

#include "base/text.h"
#include "http/failures.h"

namespace velmora::http::plain {

namespace {

using net::Deadline;

constexpr std::size_t kMaxLine = 4096;      // a chunk-size line
constexpr std::size_t kPiece = 256 * 1024;  // one read of body bytes
constexpr std::size_t kRead = 16384;        // one read of head bytes

Error Other(std::string text) { return detail::NetFailure(net::NetError::kOther, std::move(text)); }

Error UnexpectedEof() { return Other("unexpected EOF"); }
Error BadChunk() { return Other("malformed chunked encoding"); }

}  // namespace

// Splits at LF and drops one CR before it, so a bare LF ends a line too. The budget pays for the
// line end as well ("ab\r\n" costs 4) and carries over between calls, which bounds a whole block
// of lines.
Result<std::string> Reader::Line(Deadline deadline, std::size_t* budget, const Error& too_long) {
  std::size_t scanned = 0;
  for (;;) {
    std::string_view b = Buffered();
    std::size_t nl = b.find('\n', scanned);
    if (nl != std::string_view::npos) {
      if (nl + 1 > *budget) return Fail(too_long);
      *budget -= nl + 1;
      std::string line(b.substr(0, nl));
      if (!line.empty() && line.back() == '\r') line.pop_back();
      Consume(nl + 1);
      return line;
    }
    if (b.size() > *budget) return Fail(too_long);
    // The next search skips the bytes already seen. The offset counts from the unread part, so it
    // stays right when Fill moves that part to the front.
    scanned = b.size();
    auto more = Fill(deadline);
    if (!more) return Fail(more.error());
    if (!*more) {
      return Fail(received_ == 0 ? Other("connection closed before the answer") : UnexpectedEof());
    }
  }
}

// Returns as soon as it has something, perhaps less than n; 0 for a positive n means the peer
// closed. Buffered bytes go first to keep the order, without a look at the deadline.
Result<std::size_t> Reader::Append(std::string& out, std::size_t n, Deadline deadline) {
  if (std::string_view b = Buffered(); !b.empty()) {
    std::size_t take = std::min(n, b.size());
    out.append(b.substr(0, take));
    Consume(take);
    return take;
  }
  if (Error e = Check(deadline)) return Fail(e);
  n = std::min(n, kPiece);
  std::size_t old = out.size();
  out.resize(old + n);
  auto got = conn_.Read(out.data() + old, n, deadline, waker_);
  // Shrinks on failure too, or the zero bytes from resize would pass for body.
  out.resize(old + (got ? *got : 0));
  if (!got) return Fail(got.error());
  received_ += *got;
  return *got;
}

Error Reader::Check(Deadline deadline) const {
  if (cancelled_) return net::Woken();
  if (std::chrono::steady_clock::now() >= deadline) return net::TimedOut();
  return {};
}

void Reader::Consume(std::size_t n) {
  pos_ += n;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
}

Result<bool> Reader::Fill(Deadline deadline) {
  if (Error e = Check(deadline)) return Fail(e);
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  std::size_t old = buf_.size();
  buf_.resize(old + kRead);
  auto got = conn_.Read(buf_.data() + old, kRead, deadline, waker_);
  buf_.resize(old + (got ? *got : 0));
  if (!got) return Fail(got.error());
  received_ += *got;
  return *got > 0;
}

namespace {

// The header lines up to the empty one that ends the head.
Error ReadHeaderLines(Reader& r, Deadline deadline, std::size_t* budget, Head& h) {
  for (;;) {
    auto line = r.Line(deadline, budget, wire::HeadTooLarge());
    if (!line) return line.error();
    if (line->empty()) return {};
    if (!wire::AddHeaderLine(h.headers, *line))
      return Other("malformed HTTP response header " + text::Quote(line->substr(0, 200)));
  }
}

}  // namespace

Result<Head> ReadHead(Reader& r, Deadline deadline) {
  // One budget spans the interim answers as well, so an endless run of them ends in HeadTooLarge.
  std::size_t budget = wire::kMaxHead;
  for (;;) {
    auto line = r.Line(deadline, &budget, wire::HeadTooLarge());
    if (!line) return Fail(line.error());
    auto status = wire::ParseStatusLine(*line);
    if (!status || status->major != 1)
      return Fail(Other("malformed HTTP response " + text::Quote(line->substr(0, 200))));
    Head h;
    h.minor = status->minor;
    h.status = status->status;
    if (Error e = ReadHeaderLines(r, deadline, &budget, h)) return Fail(e);
    // Interim answers (100 Continue and the like) precede the real one.
    if (h.status >= 100 && h.status < 200 && h.status != 101) continue;
    return h;
  }
}

bool KeepAlive(const Request& req, const Head& head, const wire::BodyFraming& framing) {
  if (framing.framing == wire::Framing::kClose || head.status == 101) return false;
  if (wire::HasElement(req.headers, "Connection", "close") ||
      wire::HasElement(head.headers, "Connection", "close")) {
    return false;
  }
  // HTTP/1.1 stays open unless told otherwise; 1.0 needs an explicit keep-alive.
  return head.minor >= 1 || wire::HasElement(head.headers, "Connection", "keep-alive");
}

namespace {

Error ReadExactly(Reader& r, std::string& out, std::uint64_t n, Deadline deadline) {
  while (n > 0) {
    auto got =
        r.Append(out, static_cast<std::size_t>(std::min<std::uint64_t>(n, kPiece)), deadline);
    if (!got) return got.error();
    if (*got == 0) return UnexpectedEof();
    n -= *got;
  }
  return {};
}

Result<std::uint64_t> ChunkSize(Reader& r, Deadline deadline) {
  std::size_t budget = kMaxLine;
  auto line = r.Line(deadline, &budget, BadChunk());
  if (!line) return Fail(line.error());
  std::string_view s = wire::TrimBlanks(std::string_view(*line).substr(0, line->find(';')));
  // Fifteen hex digits are 60 bits, so stoull cannot overflow, and the digit check keeps signs and
  // empty text from it. "1a;x=y" gives 26.
  if (s.empty() || s.size() > 15 ||
      s.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
    return Fail(BadChunk());
  }
  return std::stoull(std::string(s), nullptr, 16);
}

// Trailer lines, up to the empty one that ends the body.
Error SkipTrailers(Reader& r, Deadline deadline) {
  std::size_t budget = wire::kMaxHead;
  const Error too_long =
      Other("response trailers exceed " + std::to_string(wire::kMaxHead) + " bytes");
  for (;;) {
    auto t = r.Line(deadline, &budget, too_long);
    if (!t) return t.error();
    if (t->empty()) return {};
  }
}

Error ReadLengthBody(Reader& r, std::uint64_t length, std::size_t cap, Response* out,
                     Deadline deadline, bool* complete) {
  std::uint64_t want = std::min<std::uint64_t>(length, cap);
  out->body.reserve(static_cast<std::size_t>(want));
  if (Error e = ReadExactly(r, out->body, want, deadline)) return e;
  // With length 100 and cap 40, 40 bytes are read, cut is set and complete stays false, because 60
  // are still to come.
  out->cut = length > cap;
  *complete = !out->cut;
  return {};
}

Error ReadChunkedBody(Reader& r, std::size_t cap, Response* out, Deadline deadline,
                      bool* complete) {
  std::string& body = out->body;
  for (;;) {
    auto size = ChunkSize(r, deadline);
    if (!size) return size.error();
    if (*size == 0) {
      // Trailers are dropped but must be read, or they would stand in front of the next answer on
      // this connection.
      if (Error e = SkipTrailers(r, deadline)) return e;
      *complete = true;
      return {};
    }
    // body must not be longer than cap here, or the subtraction wraps. With cap 10 and two chunks
    // of 6, room is 10 and then 4, so the second adds 4 bytes and sets cut. At room 0 a last chunk
    // of size 0 still ends the body uncut.
    std::uint64_t room = cap - body.size();
    if (Error e = ReadExactly(r, body, std::min(*size, room), deadline)) return e;
    if (*size > room) {
      out->cut = true;
      return {};
    }
    // Two bytes are just enough for the CRLF after a chunk's data.
    std::size_t budget = 2;
    auto end = r.Line(deadline, &budget, BadChunk());
    if (!end) return end.error();
    if (!end->empty()) return BadChunk();
  }
}

Error ReadUntilClose(Reader& r, std::size_t cap, Response* out, Deadline deadline) {
  std::string& body = out->body;
  while (body.size() < cap) {
    auto got = r.Append(body, cap - body.size(), deadline);
    if (!got) return got.error();
    if (*got == 0) return {};
  }
  // Exactly cap bytes so far: one more tells whether the body went on.
  std::string probe;
  // The extra byte goes to its own string to keep body within cap. A peer that stays silent makes
  // this read fail at the deadline although body is full.
  auto got = r.Append(probe, 1, deadline);
  if (!got) return got.error();
  out->cut = *got > 0;
  return {};
}

}  // namespace

Error ReadBody(Reader& r, const wire::BodyFraming& framing, std::size_t cap, Response* out,
               Deadline deadline, bool* complete) {
  *complete = false;
  switch (framing.framing) {
    case wire::Framing::kNone:
      *complete = true;
      return {};
    case wire::Framing::kLength:
      return ReadLengthBody(r, framing.length, cap, out, deadline, complete);
    case wire::Framing::kChunked:
      return ReadChunkedBody(r, cap, out, deadline, complete);
    case wire::Framing::kClose:
      // complete stays false, since this body ends with the connection and leaves nothing to
      // reuse.
      return ReadUntilClose(r, cap, out, deadline);
  }
  return {};
}

}  // namespace velmora::http::plain
