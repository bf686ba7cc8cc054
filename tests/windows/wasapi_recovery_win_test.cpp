// The render stream's recovery, decided on injected results: which failure
// is met by opening the stream again, how often, and what the run is told;
// and the channel mask a stream of more than two channels asks for.
#include <windows.h>

#include <audioclient.h>
#include <mmreg.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/audio/wasapi_format_win.h"
#include "platform/audio/wasapi_recovery_win.h"

namespace quorvel::wasapi {
namespace {

// One step of a stream's life: a period played, or a failure with what
// the reopening (if it is asked) answers.
struct Step {
  bool played;
  HRESULT failure;
  HRESULT reopen_answers;
  HRESULT told;  // what recover gives
  int reopens;   // how often it asked for a reopening in this step
};

constexpr HRESULT kInvalidated = AUDCLNT_E_DEVICE_INVALIDATED;
constexpr HRESULT kNone = S_OK;

void run_steps(const std::vector<Step>& steps, const std::string& name) {
  ReopenPolicy policy;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    if (step.played) {
      policy.played();
      continue;
    }
    int reopens = 0;
    const HRESULT told = policy.recover(step.failure, [&] {
      ++reopens;
      return step.reopen_answers;
    });
    EXPECT_EQ(told, step.told) << name << ", step " << i;
    EXPECT_EQ(reopens, step.reopens) << name << ", step " << i;
  }
}

TEST(WasapiReopen, OnceForAnInvalidatedStreamThenOnlyAfterItPlayedAgain) {
  const Step played{true, kNone, kNone, kNone, 0};
  const struct {
    std::string name;
    std::vector<Step> steps;
  } table[] = {
      {"a format change: reopened, plays on", {{false, kInvalidated, S_OK, S_OK, 1}}},
      {"unplugged: the reopening finds it gone",
       {{false, kInvalidated, kInvalidated, kInvalidated, 1}}},
      {"the endpoint cannot be made again: still the device that went",
       {{false, kInvalidated, AUDCLNT_E_ENDPOINT_CREATE_FAILED, kInvalidated, 1},
        {false, kInvalidated, S_OK, kInvalidated, 0}}},
      {"invalidated again before a period played: no second try",
       {{false, kInvalidated, S_OK, S_OK, 1}, {false, kInvalidated, S_OK, kInvalidated, 0}}},
      {"two changes in one run, each after playing",
       {played,
        {false, kInvalidated, S_OK, S_OK, 1},
        played,
        {false, kInvalidated, S_OK, S_OK, 1}}},
      {"other failures are never met by reopening",
       {{false, E_FAIL, S_OK, E_FAIL, 0},
        {false, AUDCLNT_E_SERVICE_NOT_RUNNING, S_OK, AUDCLNT_E_SERVICE_NOT_RUNNING, 0},
        {false, AUDCLNT_E_BUFFER_ERROR, S_OK, AUDCLNT_E_BUFFER_ERROR, 0}}},
  };
  for (const auto& row : table) run_steps(row.steps, row.name);
}

WAVEFORMATEXTENSIBLE mix_of(WORD channels, DWORD mask) {
  WAVEFORMATEXTENSIBLE mix{};
  mix.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  mix.Format.nChannels = channels;
  mix.Format.nSamplesPerSec = 48000;
  mix.Format.wBitsPerSample = 32;
  mix.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  mix.dwChannelMask = mask;
  return mix;
}

TEST(WasapiStreamFormat, ChannelMaskFollowsTheMixFormatBeyondStereo) {
  constexpr DWORD k51 = KSAUDIO_SPEAKER_5POINT1;
  constexpr DWORD k71 = KSAUDIO_SPEAKER_7POINT1_SURROUND;
  constexpr DWORD kQuad = KSAUDIO_SPEAKER_QUAD;
  constexpr DWORD kStereo = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
  const struct {
    WORD channels;
    WORD mix_channels;
    DWORD mix_mask;
    DWORD expected;
  } table[] = {
      {1, 6, k51, SPEAKER_FRONT_CENTER},
      {2, 6, k51, kStereo},
      {6, 6, k51, k51},
      {8, 8, k71, k71},
      {4, 4, kQuad, kQuad},
      {6, 2, kStereo, 0},
  };
  for (const auto& row : table) {
    const WAVEFORMATEXTENSIBLE mix = mix_of(row.mix_channels, row.mix_mask);
    const WAVEFORMATEXTENSIBLE f = stream_format(StreamConfig{row.channels, 44100}, true,
                                                 reinterpret_cast<const WAVEFORMATEX*>(&mix));
    EXPECT_EQ(f.dwChannelMask, row.expected) << row.channels << " over " << row.mix_channels;
    EXPECT_EQ(f.Format.nChannels, row.channels);
    EXPECT_EQ(f.Format.nSamplesPerSec, 44100u);
    EXPECT_EQ(f.Format.nBlockAlign, row.channels * 4);
  }
  // A mix format given without the extensible part names no mask.
  WAVEFORMATEX plain{};
  plain.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
  plain.nChannels = 6;
  EXPECT_EQ(stream_format(StreamConfig{6, 48000}, true, &plain).dwChannelMask, 0u);
  EXPECT_EQ(stream_format(StreamConfig{6, 48000}, false, nullptr).dwChannelMask, 0u);
}

}  // namespace
}  // namespace quorvel::wasapi
