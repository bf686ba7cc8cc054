#include "receiver/resampler.h"

#include <algorithm>
#include <string>

#include <speex/speex_resampler.h>

namespace quorvel {
namespace {

// Quality 2 of 10 for the general converter. Measured from 48000 to 44100 Hz
// it is flat to 15 kHz (-0.5 dB at 18 kHz) with aliases 66 dB down, which is
// transparent for a phone microphone, at about 60% of the cost of the VoIP
// setting (3). Settings below 2 droop and alias audibly.
constexpr int kQuality = 2;

// The output of one block is at most ceil(max_block * out / in) plus the
// rounding of the fractional phase carried over from earlier blocks.
std::size_t speex_output_bound(std::uint32_t in_rate, std::uint32_t out_rate,
                               std::size_t max_block) {
  const std::uint64_t scaled =
      (static_cast<std::uint64_t>(max_block) * out_rate + in_rate - 1) / in_rate;
  return static_cast<std::size_t>(scaled) + 16;
}

}  // namespace

void Resampler::Free::operator()(SpeexResamplerState_* state) const {
  speex_resampler_destroy(state);
}

Resampler::Resampler(std::optional<PolyphaseResampler> table, SpeexResamplerState_* state,
                     std::size_t capacity)
    : table_(std::move(table)), state_(state), out_(capacity, 0.0f) {}

Result<Resampler> Resampler::create(std::uint32_t in_rate, std::uint32_t out_rate,
                                    std::size_t max_block, bool variable) {
  // libspeexdsp interpolates its filter for every output sample when the
  // ratio has many phases (147 from 48000 to 44100), which costs more than
  // decoding the audio; a table for the ratio avoids that.
  if (auto table = PolyphaseResampler::create(in_rate, out_rate, max_block, variable)) {
    return Resampler(std::move(table), nullptr, 0);
  }

  int error = RESAMPLER_ERR_SUCCESS;
  SpeexResamplerState* state = speex_resampler_init(1, in_rate, out_rate, kQuality, &error);
  if (state == nullptr || error != RESAMPLER_ERR_SUCCESS) {
    if (state != nullptr) speex_resampler_destroy(state);
    return make_error(std::string("speex_resampler_init: ") + speex_resampler_strerror(error));
  }
  // Without this the filter's delay line would first emit half a filter of
  // silence, adding that much to the playout latency.
  speex_resampler_skip_zeros(state);
  return Resampler(std::nullopt, state, speex_output_bound(in_rate, out_rate, max_block));
}

std::size_t Resampler::output_bound(std::uint32_t in_rate, std::uint32_t out_rate,
                                    std::size_t max_block) {
  if (in_rate == 0) return max_block;
  return std::max(PolyphaseResampler::output_bound(in_rate, out_rate, max_block),
                  speex_output_bound(in_rate, out_rate, max_block));
}

std::span<const float> Resampler::process(std::span<const float> block) {
  if (table_) return table_->process(block);
  spx_uint32_t in_len = static_cast<spx_uint32_t>(block.size());
  spx_uint32_t out_len = static_cast<spx_uint32_t>(out_.size());
  speex_resampler_process_float(state_.get(), 0, block.data(), &in_len, out_.data(), &out_len);
  return std::span<const float>(out_.data(), out_len);
}

}  // namespace quorvel
