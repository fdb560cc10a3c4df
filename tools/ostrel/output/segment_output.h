#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <ostrel/host/encoded_message.h>

namespace ostrel {

// Collects output as segments (small bytes copied into a staging text, bodies by reference) and
// writes them out together. Into a pipe a flush that carries bodies is moved with vmsplice, so
// the pipe refers to the bodies' pages instead of copying them; a flush of text alone, and
// anything else (file, socket, terminal), gets writev. The bytes that arrive are the same either
// way.
//
// A pipe may still hold a page after vmsplice returns, and a reader may splice it onward into a
// pipe of its own. So a buffer handed to the pipe is kept, unchanged, until twice the pipe's size
// (at least twice 1 MiB, the largest pipe a reader makes by default) has been written after it:
// by then it has left this pipe and one more.
//
// Threads: one at a time (the caller serialises). Ownership: holds a reference to every body
// added until it is written and, into a pipe, retired; what is not retired at destruction stays
// referenced until the process exits. The caller keeps `fd` open.
class SegmentOutput {
 public:
  explicit SegmentOutput(int fd);
  // Buffers a pipe may still hold are not freed (freeing writes into them) but kept until the
  // process exits, so that a reader still gets them intact.
  ~SegmentOutput();
  SegmentOutput(const SegmentOutput&) = delete;
  SegmentOutput& operator=(const SegmentOutput&) = delete;

  // True when the output is a pipe and bodies travel by vmsplice.
  bool splicing() const { return splicing_; }

  // Appends copied bytes.
  void addBytes(std::span<const uint8_t> bytes);
  void addText(std::string_view text) { staging_->append(text); }
  // The staging text itself, for writers that format straight into it (bytes appended here are
  // output after everything added before).
  std::string& text() { return *staging_; }
  // A body by reference: it must not change while the output holds it.
  void addBody(host::EncodedMessage::Body body);
  // `head` (copied), then every segment of `message`, bodies by reference.
  void addMessage(std::span<const uint8_t> head, const host::EncodedMessage& message);

  // Bytes added and not yet written.
  std::size_t pendingBytes() const;
  bool empty() const { return pendingBytes() == 0; }

  // Writes everything added, blocking until it is out. False when the descriptor refuses the
  // bytes (errno says why); what was pending is dropped either way.
  bool flush();

  // Buffers handed to the pipe and not yet retired; for tests.
  std::size_t heldBuffers() const { return retiring_.size(); }

 private:
  // A range of the output: part of the staging text, or a whole body.
  struct Piece {
    std::size_t textFrom = 0;
    std::size_t size = 0;
    host::EncodedMessage::Body body;
  };
  // A buffer the pipe may still refer to, and the output position just past its last byte.
  struct Held {
    uint64_t end = 0;
    std::shared_ptr<const void> buffer;
    bool isText = false;  // a staging text, reused once retired
  };

  void closeTextPiece();
  std::vector<iovec> vectorOf(const std::string& text) const;
  // By vmsplice when `byReference`, else by writev.
  bool writeVector(std::vector<iovec> vector, bool byReference);
  void retire(const std::shared_ptr<const std::string>& text);
  // Lets go of the kept buffers that have surely left the pipe.
  void letGoOfWhatLeft();

  int fd_;
  bool splicing_ = false;
  bool spliced_ = false;  // a vmsplice has gone through: the descriptor takes them
  std::shared_ptr<std::string> staging_;
  std::size_t textClosed_ = 0;  // staging bytes already covered by a piece
  std::vector<Piece> pieces_;
  std::size_t bodyBytes_ = 0;
  uint64_t written_ = 0;  // bytes written so far, the output position
  std::deque<Held> retiring_;
  std::vector<std::shared_ptr<std::string>> spareTexts_;  // retired, kept for their capacity
};

}  // namespace ostrel
