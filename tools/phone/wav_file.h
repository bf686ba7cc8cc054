// Reads a RIFF/WAVE file: integer PCM of 8, 16, 24 or 32 bits, or float of
// 32 or 64 bits, plain or WAVE_FORMAT_EXTENSIBLE, any channel count.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace quorvel::phone {

class WavFile {
 public:
  // Reads the header and stops at the start of the samples. Errors name the
  // file and what is wrong with it.
  static Result<WavFile> open(const std::string& path);

  std::uint32_t rate() const { return rate_; }
  std::uint16_t channels() const { return channels_; }
  std::uint64_t frames() const { return frames_; }
  std::string describe() const;  // e.g. "song.wav (44100 Hz, 2 ch, 16-bit)"

  // Reads up to out.size() frames and keeps their first channel, as floats
  // with 1.0 full scale. Returns the count read; 0 at the end of the data
  // or on a read error (the file is then taken as ending there).
  std::size_t read_first_channel(std::span<float> out);

 private:
  struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  enum class Encoding { kInteger, kFloat };

  WavFile() = default;

  std::unique_ptr<std::FILE, FileClose> file_;
  std::string name_;
  Encoding encoding_ = Encoding::kInteger;
  std::uint16_t channels_ = 0;
  std::uint16_t bits_ = 0;
  std::uint16_t block_align_ = 0;
  std::uint32_t rate_ = 0;
  std::uint64_t frames_ = 0;
  std::uint64_t frames_left_ = 0;
  std::vector<std::uint8_t> block_buffer_;
};

}  // namespace quorvel::phone
