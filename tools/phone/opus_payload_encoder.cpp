/*
 * Encodes mono float audio at 48 kHz into Opus packets behind the PayloadEncoder interface.
 * make_opus_encoder() creates the libopus encoder and sets its bit rate before wrapping it, so a
 * caller receives either a configured object or an error. The encoder carries state from one frame
 * to the next, so frames must be encoded in stream order.
 */
#include <opus/opus.h>

#include <vector>

#include "payload_encoder.h"

namespace quorvel::phone {
namespace {

// Lets unique_ptr release the encoder through libopus, including on the early error return after
// creation.
struct EncoderFree {
  void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};

class OpusPayloadEncoder final : public PayloadEncoder {
 public:
  OpusPayloadEncoder(std::unique_ptr<OpusEncoder, EncoderFree> encoder, std::size_t frame_samples,
                     std::uint32_t bitrate, std::size_t max_packet)
      : encoder_(std::move(encoder)),
        frame_samples_(frame_samples),
        bitrate_(bitrate),
        packet_(max_packet) {}

  // libopus reads frame_samples() floats without seeing the span's length, so `samples` must hold
  // at least that many. The returned bytes lie in packet_ and last only until the next call.
  Result<std::span<const std::uint8_t>> encode(std::span<const float> samples) override {
    const opus_int32 n =
        opus_encode_float(encoder_.get(), samples.data(), static_cast<int>(frame_samples_),
                          packet_.data(), static_cast<opus_int32>(packet_.size()));
    // A negative result is an error code, any other the packet's length in bytes.
    if (n < 0) return make_error(std::string("opus_encode_float: ") + opus_strerror(n));
    return std::span<const std::uint8_t>(packet_.data(), static_cast<std::size_t>(n));
  }

  std::size_t frame_samples() const override { return frame_samples_; }

  std::string describe() const override {
    // 48 samples make one millisecond: 960 gives "20", and 120 gives "2.5" once the trailing zeros
    // are cut.
    const double ms = frame_samples_ / 48.0;
    std::string text = "Opus " + std::to_string(ms);
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') text.pop_back();
    return text + " ms " + std::to_string(bitrate_ / 1000) + " kb/s";
  }

 private:
  std::unique_ptr<OpusEncoder, EncoderFree> encoder_;
  std::size_t frame_samples_;
  std::uint32_t bitrate_;
  // Sized once to max_packet, which is also the limit passed to libopus.
  std::vector<std::uint8_t> packet_;
};

}  // namespace

Result<std::unique_ptr<PayloadEncoder>> make_opus_encoder(std::size_t frame_samples,
                                                          std::uint32_t bitrate,
                                                          std::size_t max_packet) {
  int err = OPUS_OK;
  std::unique_ptr<OpusEncoder, EncoderFree> encoder(
      opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &err));
  if (err != OPUS_OK || !encoder) {
    return make_error(std::string("opus_encoder_create: ") + opus_strerror(err));
  }
  if (int e = opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(static_cast<opus_int32>(bitrate)));
      e != OPUS_OK) {
    return make_error(std::string("opus bitrate ") + std::to_string(bitrate) + ": " +
                      opus_strerror(e));
  }
  return std::unique_ptr<PayloadEncoder>(
      std::make_unique<OpusPayloadEncoder>(std::move(encoder), frame_samples, bitrate, max_packet));
}

}  // namespace quorvel::phone
