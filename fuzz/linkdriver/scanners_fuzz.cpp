// Received bytes through the text and binary scanners and the message decoder, token by
// token as the receive loop consumes them, blocked and not; and a good frame behind noise.
// Seeds: fuzz/linkdriver/corpus/scanners (fuzz_link_scanners fuzz/linkdriver/corpus/scanners).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "linkdriver/framing.h"

namespace {

using namespace qrvn::linkdriver;

void Consume(Framing framing, bool blocked, std::span<const uint8_t> bytes) {
  static Message message;
  size_t pos = 0;
  while (pos < bytes.size()) {
    std::span<const uint8_t> rest = bytes.subspan(pos);
    Token t = Scan(framing, rest, blocked);
    if (t.start > t.end || t.end > rest.size()) std::abort();
    if (t.kind == TokenKind::Frame) {
      if (t.bodyBegin > t.bodyEnd || t.bodyEnd > t.end) std::abort();
      std::span<const uint8_t> body = rest.subspan(t.bodyBegin, t.bodyEnd - t.bodyBegin);
      size_t at = 0;
      while (NextMessage(framing, body, &at, &message)) {
        if (message.length > kMaxMessage || at > body.size()) std::abort();
      }
    }
    if (t.kind == TokenKind::Incomplete) {
      if (t.start == 0) return;  // waits for more bytes
      pos += t.start;
      continue;
    }
    if (t.end == 0) return;  // a final escape byte kept for later
    pos += t.end;
  }
}

// Line noise that starts no frame, then a good frame: whatever the noise, the frame must be
// found whole (noise ending in 0x0A right before a binary frame once made it vanish). The
// first input byte splits the rest into noise and the frame's message.
void NoiseThenFrame(Framing framing, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  size_t split = std::min<size_t>(bytes[0], bytes.size() - 1);
  std::vector<uint8_t> wire(bytes.begin() + 1, bytes.begin() + 1 + static_cast<long>(split));
  for (size_t i = 0; i < wire.size(); ++i) {
    // Take out frame starts: "[" in text, 0x0A 0x01 in binary.
    if (framing == Framing::Text && wire[i] == '[') wire[i] = ' ';
    if (framing == Framing::Binary && wire[i] == 0x0A && i + 1 < wire.size() && wire[i + 1] == 1) {
      wire[i + 1] = 0;
    }
  }
  std::span<const uint8_t> rest = bytes.subspan(1 + split);
  std::span<const uint8_t> message = rest.first(std::min(rest.size(), kMaxMessage));
  std::vector<uint8_t> frame =
      framing == Framing::Text ? BuildTextFrame('1', message) : BuildBinaryFrame('1', message);
  wire.insert(wire.end(), frame.begin(), frame.end());

  static Message decoded;
  std::span<const uint8_t> left(wire);
  for (;;) {
    Token t = Scan(framing, left, false);
    if (t.kind == TokenKind::Frame) {
      size_t at = 0;
      std::span<const uint8_t> body = left.subspan(t.bodyBegin, t.bodyEnd - t.bodyBegin);
      if (t.end != left.size() || t.seq != '1' || !NextMessage(framing, body, &at, &decoded) ||
          !std::equal(message.begin(), message.end(), decoded.View().begin(),
                      decoded.View().end())) {
        std::abort();
      }
      return;
    }
    // Noise alone never leaves the frame incomplete or broken, nor ends the bytes.
    if (t.kind == TokenKind::Incomplete || t.kind == TokenKind::BadFrame || t.end == 0 ||
        t.end >= left.size()) {
      std::abort();
    }
    left = left.subspan(t.end);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  for (Framing framing : {Framing::Text, Framing::Binary}) {
    Consume(framing, false, bytes);
    Consume(framing, true, bytes);
    NoiseThenFrame(framing, bytes);
  }
  (void)RenderBinary(bytes);
  return 0;
}
