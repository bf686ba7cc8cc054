/*
 * Runs Opus packets and gaps through one libopus decoder owned by the handle. create() is the way
 * in, as the constructor is private; decode() and conceal() then advance the same decoder state,
 * so packets and losses have to be passed in stream order.
 */
#include "receiver/opus_decoder.h"

#include <algorithm>
#include <climits>
#include <string>

#include <opus/opus.h>

namespace quorvel {

void OpusDecoderHandle::Free::operator()(OpusDecoder* decoder) const {
  opus_decoder_destroy(decoder);
}

Result<OpusDecoderHandle> OpusDecoderHandle::create(std::int32_t rate, int channels) {
  int error = OPUS_OK;
  OpusDecoder* decoder = opus_decoder_create(rate, channels, &error);
  if (error != OPUS_OK || decoder == nullptr) {
    if (decoder != nullptr) opus_decoder_destroy(decoder);
    return make_error(std::string("opus_decoder_create: ") + opus_strerror(error));
  }
  return OpusDecoderHandle(decoder);
}

int OpusDecoderHandle::decode(std::span<const std::uint8_t> packet, std::span<float> out) {
  // libopus takes lengths as int; a packet never comes near that, but a span
  // could, so never let the cast wrap.
  if (packet.size() > INT_MAX) return OPUS_INVALID_PACKET;
  const int frame_size = static_cast<int>(std::min<std::size_t>(out.size(), INT_MAX));
  return opus_decode_float(decoder_.get(), packet.data(), static_cast<opus_int32>(packet.size()),
                           out.data(), frame_size, 0);
}

int OpusDecoderHandle::conceal(std::size_t samples, std::span<float> out) {
  // The smallest bound wins: 960 samples asked for with an `out` of 480 conceals 480.
  const int frame_size = static_cast<int>(std::min({samples, out.size(), std::size_t{INT_MAX}}));
  // A null packet of length 0 tells libopus the packet was lost; it extrapolates from the state
  // earlier packets left.
  return opus_decode_float(decoder_.get(), nullptr, 0, out.data(), frame_size, 0);
}

int OpusDecoderHandle::last_packet_duration() const {
  opus_int32 duration = 0;
  // A failed query reads as 0, the same as before the first packet.
  if (opus_decoder_ctl(decoder_.get(), OPUS_GET_LAST_PACKET_DURATION(&duration)) != OPUS_OK)
    return 0;
  return duration;
}

}  // namespace quorvel
