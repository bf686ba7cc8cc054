// What the packet fuzz targets share: one run's receive side (decoder,
// playout buffer, optional cipher) built afresh for every input, so a
// finding replays from its file alone, and a reader for the input's layout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "receiver/frame_decoder.h"
#include "receiver/packet_cipher.h"
#include "receiver/playout_buffer.h"
#include "receiver/reception_hints.h"

namespace quorvel::fuzz {

// The key every sealed run of the fuzz targets uses; the seeds are sealed
// with it, so the fuzzer starts from packets that open.
inline constexpr std::array<std::uint8_t, 32> kRunKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                                         12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                                         23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// The first input byte: bit 0 PCM (else Opus), bit 1 sealed run, bits 2-3
// the output rate (48000, 44100, 16000, 96000 Hz).
struct RunShape {
  bool pcm = false;
  bool sealed = false;
  std::uint32_t output_rate = 48000;
  static RunShape from(std::uint8_t mode);
};

class FuzzRun {
 public:
  explicit FuzzRun(RunShape shape);

  // dispatch_packet with this run's cipher, then one output buffer pulled as
  // the audio thread would, so both sides of the playout buffer are driven.
  void packet(std::span<const std::uint8_t> bytes);
  const PacketCipher* cipher() const { return cipher_.get(); }

 private:
  std::shared_ptr<PlayoutBuffer> buffer_;
  std::unique_ptr<FrameDecoder> decoder_;
  std::unique_ptr<PacketCipher> cipher_;
  std::vector<float> scratch_;
  std::vector<float> device_buffer_;
  // Judges every packet as a run does, so the judging is fuzzed too.
  std::unique_ptr<ReceptionHints> hints_;
};

}  // namespace quorvel::fuzz
