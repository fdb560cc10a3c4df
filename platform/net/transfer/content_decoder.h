#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::net::detail {

// Undoes the content codings of a response body (gzip, deflate, br, zstd, stacked in any order)
// as its bytes arrive. It decodes only as far as the output it is given has room, so the caller
// decides how much decoded body exists at any time, whatever the compression ratio: what is not
// decoded yet stays encoded, in the caller's input or in the decoder's own fixed-size state.
//
// Threads: one thread at a time (the transfer's loop). Owns its decoder states.
class ContentDecoder {
 public:
  // What a request's Accept-Encoding offers: every coding this decoder undoes.
  static constexpr const char* kAcceptEncoding = "gzip, deflate, br, zstd";

  // Why a body cannot be decoded: the library that said so, its code and its reason.
  struct Failure {
    std::string domain;
    long code = 0;
    std::string reason;
  };
  struct Progress {
    size_t consumed = 0;  // input bytes used
    size_t produced = 0;  // output bytes written
    std::optional<Failure> failure;
  };

  // A decoder for a response's Content-Encoding value, or nullptr when the body is delivered as
  // it arrives: no coding, only "identity", or a coding this decoder does not know (the body is
  // then passed on undecoded rather than half-decoded).
  static std::unique_ptr<ContentDecoder> forContentEncoding(std::string_view codings);

  ~ContentDecoder();
  ContentDecoder(const ContentDecoder&) = delete;
  ContentDecoder& operator=(const ContentDecoder&) = delete;

  // Decodes from `input` into `output` as far as both allow. Producing less than `output.size()`
  // means the decoder needs more input: everything given has been used. After a failure the
  // decoder stays failed.
  Progress decode(std::span<const uint8_t> input, std::span<uint8_t> output);

  // At the end of the body, once decode produces nothing more: a failure when the encoded data
  // stopped before its end. An empty body is no failure.
  std::optional<Failure> finish() const;

  class Stage;

 private:
  struct Buffer {
    std::vector<uint8_t> bytes;
    size_t begin = 0;
    size_t end = 0;
  };

  explicit ContentDecoder(std::vector<std::unique_ptr<Stage>> stages);
  bool runStage(size_t index, std::span<const uint8_t>& input, std::span<uint8_t>& output);

  // In decoding order: the last coding applied comes first. buffers_[i] carries stage i's output
  // to stage i + 1.
  std::vector<std::unique_ptr<Stage>> stages_;
  std::vector<Buffer> buffers_;
  std::optional<Failure> failure_;
  bool sawInput_ = false;
};

}  // namespace ostrel::net::detail