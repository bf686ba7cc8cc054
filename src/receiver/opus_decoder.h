// Owning handle on one libopus decoder (mono, float output).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/result.h"

struct OpusDecoder;

namespace quorvel {

class OpusDecoderHandle {
 public:
  // A decoder for `rate` Hz and `channels` channels, or
  // "opus_decoder_create: <libopus' text for the error code>".
  static Result<OpusDecoderHandle> create(std::int32_t rate, int channels);

  // Decodes one packet into `out` (frame size out.size(), no in-band FEC).
  // Returns the samples written per channel, or a negative libopus error.
  int decode(std::span<const std::uint8_t> packet, std::span<float> out);

  // Packet-loss concealment: `samples` per channel of estimated audio for one
  // missing packet, written to the start of `out`. Returns the samples
  // written or a negative libopus error.
  int conceal(std::size_t samples, std::span<float> out);

  // Duration in samples of the last packet decoded or concealed; 0 before
  // the first.
  int last_packet_duration() const;

 private:
  struct Free {
    void operator()(OpusDecoder* decoder) const;
  };
  explicit OpusDecoderHandle(OpusDecoder* decoder) : decoder_(decoder) {}
  std::unique_ptr<OpusDecoder, Free> decoder_;
};

}  // namespace quorvel
