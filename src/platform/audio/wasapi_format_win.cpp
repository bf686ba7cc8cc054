/*
 * Builds the format a stream is opened with, taking nothing from the device's mix format but the
 * speaker layout for more than two channels.
 */
#include "platform/audio/wasapi_format_win.h"

#include "platform/audio/wasapi_com_win.h"

namespace quorvel::wasapi {
namespace {

DWORD mix_channel_mask(const WAVEFORMATEX* mix, std::uint16_t channels) {
  // dwChannelMask lies past the end of WAVEFORMATEX, so tag and size are checked before the cast.
  // A mask made for another number of channels would not fit.
  if (mix == nullptr || mix->wFormatTag != WAVE_FORMAT_EXTENSIBLE ||
      mix->cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX) ||
      mix->nChannels != channels) {
    return 0;
  }
  return reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(mix)->dwChannelMask;
}

}  // namespace

WAVEFORMATEXTENSIBLE stream_format(const StreamConfig& config, bool is_float,
                                   const WAVEFORMATEX* mix) {
  WAVEFORMATEXTENSIBLE f{};
  const WORD bits = is_float ? 32 : 16;
  f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  f.Format.nChannels = config.channels;
  f.Format.nSamplesPerSec = config.sample_rate;
  f.Format.wBitsPerSample = bits;
  // Stereo float gives 2 * 32 / 8 = 8 bytes a frame, which at 48000 Hz makes 384000 bytes a second
  // below.
  f.Format.nBlockAlign = static_cast<WORD>(config.channels * bits / 8);
  f.Format.nAvgBytesPerSec = config.sample_rate * f.Format.nBlockAlign;
  f.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  f.Samples.wValidBitsPerSample = bits;
  f.dwChannelMask = config.channels == 1   ? SPEAKER_FRONT_CENTER
                    : config.channels == 2 ? (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT)
                                           : mix_channel_mask(mix, config.channels);
  f.SubFormat = is_float ? kSubtypeFloat : kSubtypePcm;
  return f;
}

}  // namespace quorvel::wasapi
