// libFuzzer target for the datagram path: each input is one run's shape
// (fuzz_run.h) followed by datagrams, each written as a 2-byte big-endian
// length (taken modulo 4097, the most a datagram can hand over) and its
// bytes; a short last one takes what is left. Every datagram goes through
// dispatch_packet, with or without the run's cipher, into decoding and the
// playout buffer. Seeds: tests/fuzz/corpus/datagram (real Opus and PCM
// frames, plain and sealed with the run key). Run: scripts/fuzz.sh datagram.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_run.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  quorvel::fuzz::FuzzRun run(quorvel::fuzz::RunShape::from(data[0]));
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  while (rest.size() >= 2) {
    const std::size_t wanted = ((std::size_t{rest[0]} << 8) | rest[1]) % 4097;
    rest = rest.subspan(2);
    const std::size_t length = wanted < rest.size() ? wanted : rest.size();
    run.packet(rest.first(length));
    rest = rest.subspan(length);
  }
  return 0;
}
