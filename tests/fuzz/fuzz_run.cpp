/*
 * Drives a run's receive side on one thread: each packet is dispatched, judged and followed by one
 * playout pull, so an input replays in the same order.
 */
#include "fuzz_run.h"

#include <cstdlib>

#include "common/event_sink.h"
#include "receiver/dispatch.h"
#include "receiver/pairing_key.h"

namespace quorvel::fuzz {

RunShape RunShape::from(std::uint8_t mode) {
  static constexpr std::uint32_t kRates[] = {48000, 44100, 16000, 96000};
  // The upper four bits are ignored: mode 0x0B gives PCM, sealed and index 2, hence 16000 Hz.
  return RunShape{(mode & 1) != 0, (mode & 2) != 0, kRates[(mode >> 2) & 3]};
}

FuzzRun::FuzzRun(RunShape shape)
    : buffer_(PlayoutBuffer::create(40, shape.output_rate,
                                    max_pushed_block(shape.pcm, shape.output_rate))),
      scratch_(kScratchSamples, 0.0f),
      device_buffer_(2 * 480, 0.0f) {
  auto decoder = FrameDecoder::create(EventSink(), buffer_, shape.pcm, shape.output_rate);
  if (!decoder) std::abort();  // libopus refusing 48 kHz mono is no finding of ours
  decoder_ = std::move(decoder).value();
  // An unsealed run leaves cipher_ null, and packet() passes that null on to dispatch_packet.
  if (shape.sealed) cipher_ = PacketCipher::create(PairingKey(std::span(kRunKey)));
  HintSetup setup;
  setup.secure = shape.sealed;
  setup.pcm = shape.pcm;
  hints_ = std::make_unique<ReceptionHints>(EventSink(), std::move(setup));
}

void FuzzRun::packet(std::span<const std::uint8_t> bytes) {
  dispatch_packet(cipher_.get(), bytes, *decoder_, scratch_, hints_.get());
  hints_->tick();
  // Pulls 480 two-channel frames whatever the output rate: 10 ms at 48000 Hz, 5 ms at 96000.
  buffer_->fill_frames(std::span(device_buffer_), 2);
}

}  // namespace quorvel::fuzz
