/*
 * Makes the packets that a test sends in the role of the phone. The encoder turns a mono 48 kHz
 * sine into one Opus packet per call and keeps its state between calls. Framing puts an 8-byte
 * header, starting with the sequence number, before a payload, which can be such a packet or raw
 * samples turned into bytes.
 */
#include "support/opus_packets.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include <opus/opus.h>

namespace quorvel::testing {

void ToneEncoder::Free::operator()(OpusEncoder* encoder) const {
  opus_encoder_destroy(encoder);
}

ToneEncoder::ToneEncoder(int frame_samples, double frequency, float amplitude, int bitrate)
    : frame_samples_(frame_samples),
      frequency_(frequency),
      amplitude_(amplitude),
      pcm_(static_cast<std::size_t>(frame_samples)) {
  int error = OPUS_OK;
  encoder_.reset(opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &error));
  if (error != OPUS_OK || !encoder_) throw std::runtime_error(opus_strerror(error));
  opus_encoder_ctl(encoder_.get(), OPUS_SET_BITRATE(bitrate));
}

ToneEncoder::~ToneEncoder() = default;

std::vector<std::uint8_t> ToneEncoder::next() {
  for (float& s : pcm_) {
    // The position runs on across calls, so the tone has no jump between packets: with 960-sample
    // frames the second one starts at 960 / 48000 = 0.02 s.
    const double t = static_cast<double>(position_++) / 48000.0;
    s = amplitude_ * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency_ * t));
  }
  std::vector<std::uint8_t> packet(4000);
  // A frame length that Opus does not accept comes back as a negative code, which is thrown below.
  const int n = opus_encode_float(encoder_.get(), pcm_.data(), frame_samples_, packet.data(),
                                  static_cast<opus_int32>(packet.size()));
  if (n < 0) throw std::runtime_error(opus_strerror(n));
  packet.resize(static_cast<std::size_t>(n));
  return packet;
}

std::vector<std::uint8_t> make_frame(std::uint32_t seq, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> frame(8 + payload.size());
  // Big-endian: sequence number 0x01020304 is written as 01 02 03 04.
  frame[0] = static_cast<std::uint8_t>(seq >> 24);
  frame[1] = static_cast<std::uint8_t>(seq >> 16);
  frame[2] = static_cast<std::uint8_t>(seq >> 8);
  frame[3] = static_cast<std::uint8_t>(seq);
  // Bytes the host never reads; not zero, so that nothing relies on them.
  frame[4] = 0xA5;
  frame[5] = 0x5A;
  frame[6] = 0xC3;
  frame[7] = 0x3C;
  std::copy(payload.begin(), payload.end(), frame.begin() + 8);
  return frame;
}

std::vector<std::uint8_t> pcm_payload(std::span<const std::int16_t> samples) {
  std::vector<std::uint8_t> bytes;
  for (const std::int16_t s : samples) {
    // Little-endian, low byte first, taken from the unsigned bit pattern: -2 is 0xFFFE and is
    // written as FE FF.
    const auto u = static_cast<std::uint16_t>(s);
    bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return bytes;
}

}  // namespace quorvel::testing
