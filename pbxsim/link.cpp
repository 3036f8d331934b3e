/*
 * Runs the PBX side of the serial link on two threads that share state under mutex_. The receive
 * thread drains the line into the scanner and answers each frame, control sequence or bad frame.
 * It hands frame messages to Deliver, which passes requests to the Pbx and queues its replies. The
 * send thread takes queued items one at a time, frames each with the current sequence character
 * and framing, and waits on cv_ for the receive thread to record the host's answer in ack_,
 * resending or giving up by the option limits. Fault injection works through fields under mutex_
 * that HandleFrame, Deliver and SendItem read.
 */
#include "pbxsim/link.h"

#include <algorithm>
#include <cstdio>

#include "platform/clock.h"

namespace qrvn::pbxsim {

namespace {

// Every deadline and log stamp here uses this process clock, the same time base that
// CurrentClock().WaitUntil compares against.
uint64_t Now() {
  return platform::CurrentClock().NowMs();
}

// Text bytes shown as they are, anything else as hex.
std::string Show(const Bytes& bytes) {
  // Bytes from space to tilde count as text; an empty vector also passes all_of and is shown as
  // two quote marks.
  bool text =
      std::all_of(bytes.begin(), bytes.end(), [](uint8_t c) { return c >= 0x20 && c < 0x7F; });
  if (text) {
    // Built in place: GCC 12 at -O3 sees a false overlap (-Wrestrict) in operator+.
    std::string quoted(1, '"');
    quoted.append(bytes.begin(), bytes.end());
    quoted += '"';
    return quoted;
  }
  return Hex(bytes);
}

const char* ControlName(Control c) {
  switch (c) {
    case Control::Ack:
      return "acknowledgement";
    case Control::Nak:
      return "negative acknowledgement";
    case Control::Block:
      return "block (!)";
    case Control::Reset:
      return "reset (?)";
  }
  // Reached only for a value outside the four enumerators.
  return "?";
}

// The host gives the blocked state a moment to settle before the reset clears it.
constexpr uint32_t kResetDelayMs = 200;

}  // namespace

std::vector<Bytes> Fragment(const Bytes& message, size_t size) {
  // Raising size to 16 keeps size - 9 below positive. Example, a 40-byte message with size 16: the
  // first piece is the header plus message bytes 4 to 15, and each later piece is 9 bytes of
  // header and parameter plus at most 7 message bytes, giving pieces of 16, 16, 16, 16 and 12
  // bytes, only the last with byte 3 at 0.
  size = std::max<size_t>(size, 16);
  if (message.size() <= size) return {message};
  std::vector<Bytes> out;
  // The header exists here because the message is longer than size, which is at least 16.
  Bytes header(message.begin(), message.begin() + 4);
  size_t pos = 4;
  Bytes first = header;
  first[3] = 1;
  first.insert(first.end(), message.begin() + 4,
               message.begin() + static_cast<std::ptrdiff_t>(size));
  out.push_back(first);
  pos = size;
  while (pos < message.size()) {
    // Each later piece spends 9 bytes on the header and the five inserted bytes, so no piece
    // exceeds size.
    size_t take = std::min(size - 9, message.size() - pos);
    Bytes piece = header;
    piece[3] = pos + take < message.size() ? 1 : 0;
    // Tag 1, length 2, value 0 in the tag-length-value layout that Encode writes.
    piece.insert(piece.end(), {0x01, 0x00, 0x02, 0x00, 0x00});
    piece.insert(piece.end(), message.begin() + static_cast<std::ptrdiff_t>(pos),
                 message.begin() + static_cast<std::ptrdiff_t>(pos + take));
    out.push_back(piece);
    pos += take;
  }
  return out;
}

Link::Link(ByteLine& line, Pbx& pbx, LinkOptions options, LogSink log)
    : line_(line), pbx_(pbx), options_(options), log_(std::move(log)) {}

Link::~Link() {
  // Joins both threads before the members they use are destroyed.
  Stop();
}

void Link::Note(const std::string& text) {
  Log(text);
}

void Link::Log(const std::string& text) {
  if (!log_) return;
  // Time since Start: 61234 ms prints as "[    61.234] ". Only the sink call is under logMutex_,
  // so lines from the two threads reach the sink one at a time.
  uint64_t ms = Now() - startMs_;
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "[%6llu.%03llu] ", static_cast<unsigned long long>(ms / 1000),
                static_cast<unsigned long long>(ms % 1000));
  std::lock_guard lock(logMutex_);
  log_(stamp + text);
}

bool Link::Start() {
  {
    std::lock_guard lock(mutex_);
    // A second call while running starts no more threads. running_ is set before the threads start
    // because both loops leave as soon as they see it false.
    if (running_) return true;
    running_ = true;
  }
  startMs_ = Now();
  if (!receiver_.Start([this] { ReceiveLoop(); }, platform::ThreadPriority::AboveNormal) ||
      !sender_.Start([this] { SendLoop(); })) {
    // Stop clears running_ again and joins whatever did start.
    Stop();
    return false;
  }
  return true;
}

void Link::Stop() {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  // notify_all releases SendLoop and any WaitForRequests or WaitIdle, and WakeUp ends the receive
  // thread's WaitReadable, so both joins can return.
  cv_.notify_all();
  line_.WakeUp();
  receiver_.Join();
  sender_.Join();
}

void Link::WriteWire(const Bytes& bytes, const char* what) {
  // The receive thread writes acknowledgements while the send thread writes frames; the lock keeps
  // each write whole. The pacing sleep runs under it before the write, so the other thread also
  // waits out that wire time.
  std::lock_guard lock(writeMutex_);
  if (options_.baud > 0) {
    // Ten bits a byte (start, eight data, stop): the bytes arrive after their wire time.
    uint64_t us = bytes.size() * 10ull * 1000000ull / options_.baud + paceRemainderUs_;
    paceRemainderUs_ = us % 1000;
    if (us / 1000 > 0) platform::SleepMs(static_cast<uint32_t>(us / 1000));
  }
  if (options_.traceWire) Log(std::string("wire out (") + what + "): " + Show(bytes));
  // A failed write is only logged; a frame still waits for its acknowledgement as usual.
  if (line_.Write(bytes.data(), bytes.size()) < 0) Log(std::string("write failed: ") + what);
}

void Link::SendRaw(const Bytes& bytes) {
  Log("noise out: " + Show(bytes));
  WriteWire(bytes, "noise");
}

void Link::SendControl(Control control) {
  Framing f;
  {
    std::lock_guard lock(mutex_);
    f = sendFraming_;
    // A reset sent by the PBX puts both sequence characters back at '0' before it goes out.
    if (control == Control::Reset) {
      sendSequence_ = '0';
      receiveSequence_ = '0';
    }
  }
  Log(std::string("control out: ") + ControlName(control));
  WriteWire(EncodeControl(f, control), "control");
}

void Link::NakNextFrames(int count) {
  std::lock_guard lock(mutex_);
  // Each fault setter replaces the pending count rather than adding to it; one is used up per
  // frame.
  nakFrames_ = count;
}
void Link::IgnoreNextFrames(int count) {
  std::lock_guard lock(mutex_);
  ignoreFrames_ = count;
}
void Link::BlockNextFrames(int count) {
  std::lock_guard lock(mutex_);
  blockFrames_ = count;
}
void Link::CorruptNextSends(int count) {
  std::lock_guard lock(mutex_);
  corruptSends_ = count;
}
void Link::NoiseBeforeFrames(const Bytes& noise) {
  std::lock_guard lock(mutex_);
  noiseBeforeFrames_ = noise;
}
void Link::AnswerOpenWithNoise(const Bytes& noise, int count) {
  std::lock_guard lock(mutex_);
  openNoise_ = noise;
  openNoiseCount_ = count;
}
void Link::SilenceCode(uint8_t code, bool silent) {
  std::lock_guard lock(mutex_);
  if (silent) {
    silentCodes_.insert(code);
  } else {
    silentCodes_.erase(code);
  }
}
void Link::SetFragmentSize(size_t size) {
  std::lock_guard lock(mutex_);
  // Only messages queued after this call see the new size, since Queue reads it per message.
  options_.fragmentSize = size;
}

uint32_t Link::RequestCount(uint8_t code) {
  std::lock_guard lock(mutex_);
  // operator[] adds a zero entry for a code never seen, so the answer is 0.
  return requestCounts_[code];
}

bool Link::WaitForRequests(uint8_t code, uint32_t count, uint32_t timeoutMs) {
  std::unique_lock lock(mutex_);
  // platform::kInfinite becomes a deadline that never comes.
  uint64_t deadline = timeoutMs == platform::kInfinite ? UINT64_MAX : Now() + timeoutMs;
  return platform::CurrentClock().WaitUntil(lock, cv_, deadline, [&] {
    // A stop also ends the wait, so the trailing check makes a stop return false unless the count
    // was reached.
    return requestCounts_[code] >= count || !running_;
  }) && requestCounts_[code] >= count;
}

bool Link::WaitIdle(uint32_t timeoutMs) {
  std::unique_lock lock(mutex_);
  uint64_t deadline = timeoutMs == platform::kInfinite ? UINT64_MAX : Now() + timeoutMs;
  return platform::CurrentClock().WaitUntil(lock, cv_, deadline,
                                            [&] { return queue_.empty() && !sending_; });
}

Framing Link::SendFraming() {
  std::lock_guard lock(mutex_);
  return sendFraming_;
}

Link::Counters Link::GetCounters() {
  std::lock_guard lock(mutex_);
  return counters_;
}

void Link::SendEvent(const Bytes& message) {
  Log("event queued");
  // Events share the queue with replies, so they wait behind any reply still being sent or resent.
  Queue(message, false, false);
}

void Link::Queue(const Bytes& message, bool openReply, bool switchToBinary) {
  std::vector<Bytes> pieces;
  bool oneFrame;
  {
    std::lock_guard lock(mutex_);
    // 0 means kMaxMessage, and larger sizes are capped at it.
    size_t size =
        options_.fragmentSize ? std::min(options_.fragmentSize, kMaxMessage) : kMaxMessage;
    pieces = Fragment(message, size);
    oneFrame = options_.fragmentsInOneFrame;
    // In one frame all pieces form one OutItem; otherwise each piece is framed and acknowledged
    // separately, and every piece carries the same openReply and switchToBinary flags.
    if (oneFrame) {
      queue_.push_back({pieces, openReply, switchToBinary});
    } else {
      for (Bytes& p : pieces) queue_.push_back({{std::move(p)}, openReply, switchToBinary});
    }
  }
  cv_.notify_all();
}

void Link::ReceiveLoop() {
  uint8_t buffer[1024];
  for (;;) {
    uint64_t resetDue;
    {
      std::lock_guard lock(mutex_);
      if (!running_) break;
      resetDue = resetDueMs_;
    }
    // A reset scheduled by a received block goes out from this thread once due; resetDueMs_ is
    // cleared first so it is sent once.
    if (resetDue != 0 && Now() >= resetDue) {
      {
        std::lock_guard lock(mutex_);
        resetDueMs_ = 0;
      }
      SendControl(Control::Reset);
    }
    // A pending reset shortens the wait to 5 ms so it leaves close to its due time; otherwise the
    // loop rechecks running_ at least every 50 ms.
    line_.WaitReadable(resetDue != 0 ? 5 : 50);
    // Reads until the line reports nothing more, so all pending bytes reach the scanner before any
    // token is handled.
    for (;;) {
      int32_t n = line_.Read(buffer, sizeof buffer);
      // The 10 ms pause keeps a failing line from spinning this thread; bytes already fed are
      // still turned into tokens below.
      if (n < 0) {
        Log("read failed");
        platform::SleepMs(10);
        break;
      }
      if (n == 0) break;
      // Receive pacing keeps its own remainder, touched only by this thread.
      if (options_.baud > 0) {
        // The host's bytes arrive at the line's speed too.
        uint64_t us =
            static_cast<uint64_t>(n) * 10ull * 1000000ull / options_.baud + receivePaceUs_;
        receivePaceUs_ = us % 1000;
        if (us / 1000 > 0) platform::SleepMs(static_cast<uint32_t>(us / 1000));
      }
      if (options_.traceWire) Log("wire in: " + Show(Bytes(buffer, buffer + n)));
      scanner_.Feed(buffer, static_cast<size_t>(n));
    }
    for (;;) {
      Token t = scanner_.Next();
      if (t.type == Token::Type::None) break;
      HandleToken(t);
    }
  }
}

void Link::HandleToken(Token& t) {
  switch (t.type) {
    case Token::Type::None:
      return;
    case Token::Type::Noise: {
      {
        std::lock_guard lock(mutex_);
        ++counters_.noiseIn;
      }
      Log("noise in (discarded): " + Show(t.raw));
      return;
    }
    // A frame that fails its check or layout never reaches Deliver; it is answered with a negative
    // acknowledgement in its own framing.
    case Token::Type::BadFrame: {
      {
        std::lock_guard lock(mutex_);
        ++counters_.badFrames;
        ++counters_.naksOut;
      }
      Log("frame with a bad check or layout, answered negatively: " + Show(t.raw));
      WriteWire(EncodeControl(t.framing, Control::Nak), "negative acknowledgement");
      return;
    }
    case Token::Type::Control: {
      Log(std::string("control in: ") + ControlName(t.control));
      std::lock_guard lock(mutex_);
      // Acknowledgements, negative acknowledgements and blocks count only while SendItem waits;
      // one arriving at any other time changes nothing. The notify_all below wakes that wait.
      switch (t.control) {
        case Control::Ack:
          if (ack_ == AckState::Waiting) ack_ = AckState::Ack;
          break;
        case Control::Nak:
          if (ack_ == AckState::Waiting) ack_ = AckState::Nak;
          break;
        case Control::Block:
          if (ack_ == AckState::Waiting) ack_ = AckState::Block;
          // The reset is sent by ReceiveLoop once kResetDelayMs has passed, not here.
          if (options_.answerBlockWithReset) resetDueMs_ = Now() + kResetDelayMs;
          break;
        case Control::Reset:
          sendSequence_ = '0';
          receiveSequence_ = '0';
          break;
      }
      cv_.notify_all();
      return;
    }
    case Token::Type::Frame:
      HandleFrame(t);
      return;
  }
}

void Link::HandleFrame(Token& t) {
  // A frame opens a session when any of its messages starts with code 1 and kind 1.
  bool open = std::any_of(t.messages.begin(), t.messages.end(),
                          [](const Bytes& m) { return m.size() >= 2 && m[0] == 1 && m[1] == 1; });
  Bytes openNoise;
  enum class Action { Deliver, Repeat, Ignore, Nak, Block, Noise } action = Action::Deliver;
  {
    std::lock_guard lock(mutex_);
    ++counters_.framesIn;
    // Faults are checked in a fixed order, ignore, negative acknowledgement, block, open noise,
    // and each consumes one from its count, so a fault set for the next frame also hits a session
    // open.
    if (ignoreFrames_ > 0) {
      --ignoreFrames_;
      action = Action::Ignore;
    } else if (nakFrames_ > 0) {
      --nakFrames_;
      action = Action::Nak;
    } else if (blockFrames_ > 0) {
      --blockFrames_;
      action = Action::Block;
    } else if (open && openNoiseCount_ > 0) {
      --openNoiseCount_;
      openNoise = openNoise_;
      action = Action::Noise;
    } else if (open) {
      // A session open starts the link afresh (in text framing, unless the host is binary
      // already); the host leaves both its sequence characters at "0" once it is answered.
      sendSequence_ = '0';
      receiveSequence_ = '0';
      // Replies to the open go out in the framing the open came in; a session open is delivered
      // whatever its sequence character.
      sendFraming_ = t.framing;
      // What the previous session still had on its way (a reply its host left without an
      // acknowledgement when it went) is dropped, so that it cannot hold up the open's reply.
      if (!queue_.empty())
        Log("session open: " + std::to_string(queue_.size()) + " queued frames dropped");
      queue_.clear();
      // A SendItem in progress sees the changed session_ at its next check and abandons its frame.
      ++session_;
      cv_.notify_all();
    } else if (t.sequence == receiveSequence_) {
      receiveSequence_ = receiveSequence_ == '0' ? '1' : '0';
    } else {
      action = Action::Repeat;
      ++counters_.repeats;
    }
    if (action == Action::Deliver || action == Action::Repeat) ++counters_.acksOut;
    if (action == Action::Nak) ++counters_.naksOut;
  }
  switch (action) {
    case Action::Ignore:
      Log("fault: frame neither acknowledged nor answered");
      return;
    case Action::Nak:
      Log("fault: frame answered negatively");
      WriteWire(EncodeControl(t.framing, Control::Nak), "negative acknowledgement");
      return;
    case Action::Block:
      Log("fault: frame answered with a block");
      WriteWire(EncodeControl(t.framing, Control::Block), "block");
      return;
    case Action::Noise:
      Log("fault: session open answered with line noise " + Show(openNoise));
      WriteWire(openNoise, "noise");
      return;
    case Action::Repeat:
      WriteWire(EncodeControl(t.framing, Control::Ack), "acknowledgement");
      Log(std::string("repeated frame (sequence ") + t.sequence + ") acknowledged, not delivered");
      return;
    case Action::Deliver:
      // The acknowledgement goes out, in the received frame's framing, before any message is
      // delivered.
      WriteWire(EncodeControl(t.framing, Control::Ack), "acknowledgement");
      break;
  }
  // Every message of a multi-message frame is delivered, in order, after the one acknowledgement.
  for (const Bytes& m : t.messages) Deliver(m);
}

void Link::Deliver(const Bytes& message) {
  Log("<- " + Describe(message));
  // Messages shorter than the 4-byte header are neither counted nor answered.
  if (message.size() < 4) {
    Log("   message shorter than its header, ignored");
    return;
  }
  bool silent;
  {
    std::lock_guard lock(mutex_);
    // Counted by code before the kind and silence checks, so responses and silenced codes count
    // too.
    ++requestCounts_[message[0]];
    silent = silentCodes_.count(message[0]) > 0;
    // Each delivered message pushes notBeforeMs_ forward, and SendLoop holds back whatever it
    // takes next, events included, until then.
    if (options_.replyDelayMs) notBeforeMs_ = Now() + options_.replyDelayMs;
  }
  cv_.notify_all();
  if (message[1] != 1) {
    Log("   not a request, ignored");
    return;
  }
  if (silent) {
    Log("   fault: no answer to this code");
    return;
  }
  Answer a = pbx_.Handle(message);
  // An answer with a delay queues nothing here.
  if (a.delayedMs != 0) {
    Log("   answer due in " + std::to_string(a.delayedMs) + " ms");
    return;
  }
  if (a.silent) {
    Log("   (no reply)");
    return;
  }
  for (const Bytes& r : a.replies) Queue(r, a.sessionOpen, a.switchToBinary);
}

void Link::SendLoop() {
  for (;;) {
    OutItem item;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return !running_ || !queue_.empty(); });
      // A stop ends the loop even with items still queued; they are not sent.
      if (!running_) return;
      item = std::move(queue_.front());
      queue_.pop_front();
      sending_ = true;
    }
    uint64_t notBefore;
    {
      std::lock_guard lock(mutex_);
      notBefore = notBeforeMs_;
    }
    uint64_t now = Now();
    if (notBefore > now) platform::SleepMs(static_cast<uint32_t>(notBefore - now));
    // The result is not used; a given-up item shows only in the counters and the log.
    SendItem(item);
    {
      std::lock_guard lock(mutex_);
      sending_ = false;
    }
    cv_.notify_all();
  }
}

bool Link::SendItem(const OutItem& item) {
  uint32_t naks = 0;
  uint32_t timeouts = 0;
  bool first = true;
  uint64_t session;
  {
    std::lock_guard lock(mutex_);
    // A session open during any attempt or wait makes this return false with no further try.
    session = session_;
  }
  for (;;) {
    Framing framing;
    char sequence;
    Bytes noise;
    bool corrupt = false;
    {
      std::lock_guard lock(mutex_);
      if (!running_ || session_ != session) return false;
      // Framing, sequence and noise are read afresh for each attempt, so a reset or framing switch
      // between attempts shows in the resend.
      framing = sendFraming_;
      sequence = sendSequence_;
      noise = noiseBeforeFrames_;
      if (corruptSends_ > 0) {
        --corruptSends_;
        corrupt = true;
      }
      // Waiting is set before the frame is written, so an answer arriving before the wait starts
      // is not lost.
      ack_ = AckState::Waiting;
      ++counters_.framesOut;
      if (!first) ++counters_.resends;
    }
    Bytes frame = EncodeFrame(framing, sequence, item.messages);
    // The last byte always ends up different: binary flips its low bit, text swaps '0' and '1' and
    // turns any other character into '0'.
    if (corrupt) {
      if (framing == Framing::Binary) {
        frame.back() ^= 0x01;
      } else {
        frame.back() = frame.back() == '0' ? '1' : '0';
      }
    }
    for (const Bytes& m : item.messages) {
      Log(std::string(first ? "-> " : "-> again: ") + Describe(m) +
          (framing == Framing::Binary ? " (binary" : " (text") + ", sequence " + sequence + ")" +
          (corrupt ? " fault: wrong check" : ""));
    }
    first = false;
    if (!noise.empty()) {
      Log("fault: noise before the frame " + Show(noise));
      WriteWire(noise, "noise");
    }
    WriteWire(frame, "frame");
    AckState state;
    {
      std::unique_lock lock(mutex_);
      platform::CurrentClock().WaitUntil(lock, cv_, Now() + options_.ackTimeoutMs, [&] {
        return ack_ != AckState::Waiting || !running_ || session_ != session;
      });
      state = ack_;
      ack_ = AckState::None;
      if (!running_) return false;
      if (session_ != session) {
        Log("session open: the frame of the previous session is dropped");
        return false;
      }
      // Only an acknowledged frame advances the sequence character, except a reply to a session
      // open, which leaves it where the open put it.
      if (state == AckState::Ack) {
        if (!item.openReply) sendSequence_ = sendSequence_ == '0' ? '1' : '0';
        if (item.switchToBinary) sendFraming_ = Framing::Binary;
      }
    }
    switch (state) {
      case AckState::Ack:
        if (item.switchToBinary) Log("binary framing from now on");
        return true;
      case AckState::Nak:
        // With nakRetry 4 the first three negative answers each lead to a resend and the fourth
        // gives up; time-outs count separately against timeoutRetry.
        if (++naks < options_.nakRetry) continue;
        break;
      case AckState::Waiting:
      case AckState::None:
        Log("no acknowledgement");
        if (++timeouts < options_.timeoutRetry) continue;
        break;
      // A block gives up at once, without a resend.
      case AckState::Block:
        break;
    }
    {
      std::lock_guard lock(mutex_);
      ++counters_.givenUp;
    }
    Log("gave up sending the frame");
    return false;
  }
}

}  // namespace qrvn::pbxsim
