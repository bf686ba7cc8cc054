/*
 * Parses a WAV header chunk by chunk and then decodes the first channel to floats. open leaves the
 * file positioned at the first sample, and read_first_channel carries on from there, so reading is
 * strictly forward. The format checks in open are what the decoding relies on: they limit the
 * sample widths and guarantee a frame size that is not zero.
 */
#include "wav_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/os_error.h"

namespace quorvel::phone {
namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

std::uint32_t le32(const std::uint8_t* p) {
  // Assembled byte by byte, so the result does not depend on the host's byte order or on
  // alignment. The top byte is widened first, as shifting it by 24 as an int could reach the sign
  // bit.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Decodes one sample at p. open admits only 32 or 64 bits for floats and 8, 16, 24 or 32 for
// integers, so the final branch of each kind needs no check.
float sample_at(const std::uint8_t* p, std::uint16_t bits, bool is_float) {
  if (is_float) {
    if (bits == 32) {
      float f;
      std::uint32_t u = le32(p);
      // Copying the bits is the defined way to view an integer as a float; a pointer cast would
      // break the aliasing rules.
      std::memcpy(&f, &u, sizeof f);
      return f;
    }
    std::uint64_t u = le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
    double d;
    std::memcpy(&d, &u, sizeof d);
    return static_cast<float>(d);
  }
  switch (bits) {
    case 8:
      // 8-bit WAV samples are unsigned with silence at 128: 0 becomes -1.0, 128 becomes 0 and 255
      // about 0.992.
      return (static_cast<int>(p[0]) - 128) / 128.0f;
    case 16:
      return static_cast<std::int16_t>(le16(p)) / 32768.0f;
    case 24: {
      // Placed in the top 24 bits so that the arithmetic shift extends the sign.
      const std::uint32_t top =
          (std::uint32_t{p[0]} << 8) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 24);
      // The bytes 00 00 C0 give 0xC0000000; shifted down that is -4194304, and the result is -0.5.
      return static_cast<float>(static_cast<std::int32_t>(top) >> 8) / 8388608.0f;
    }
    default:
      // Divided as a double, because a float cannot hold every 32-bit integer; rounding happens
      // once, at the end.
      return static_cast<float>(static_cast<std::int32_t>(le32(p)) / 2147483648.0);
  }
}

}  // namespace

Result<WavFile> WavFile::open(const std::string& path) {
  WavFile wav;
  wav.name_ = path;
  wav.file_.reset(std::fopen(path.c_str(), "rb"));
  if (!wav.file_) return make_error(path + ": " + last_os_error_text());
  std::FILE* f = wav.file_.get();
  auto bad = [&](const std::string& what) { return make_error(path + ": " + what); };

  std::uint8_t riff[12];
  // The size in bytes 4 to 7 is not looked at, since the walk over the chunks finds the data by
  // itself.
  if (std::fread(riff, 1, sizeof riff, f) != sizeof riff || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0) {
    return bad("not a WAV file (no RIFF/WAVE header)");
  }
  bool have_format = false;
  std::uint16_t format = 0;
  for (;;) {
    std::uint8_t chunk[8];
    if (std::fread(chunk, 1, sizeof chunk, f) != sizeof chunk) {
      return bad(have_format ? "no data chunk" : "no fmt chunk");
    }
    const std::uint32_t size = le32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      // The fields read below reach up to byte 15, hence the minimum of 16; the upper bound keeps
      // a damaged size from causing a large allocation.
      if (size < 16 || size > 1024) return bad("fmt chunk of unusual size");
      // RIFF pads chunks to an even length, so a size of 17 takes 18 bytes in the file.
      std::vector<std::uint8_t> fmt(size + (size & 1));
      if (std::fread(fmt.data(), 1, fmt.size(), f) != fmt.size()) return bad("fmt chunk cut short");
      format = le16(fmt.data());
      wav.channels_ = le16(fmt.data() + 2);
      wav.rate_ = le32(fmt.data() + 4);
      wav.block_align_ = le16(fmt.data() + 12);
      wav.bits_ = le16(fmt.data() + 14);
      if (format == kFormatExtensible) {
        if (size < 40) return bad("extensible fmt chunk cut short");
        // Replaces the extensible marker by the real format code, so the checks at the data chunk
        // treat both header kinds alike.
        format = le16(fmt.data() + 24);  // first two bytes of the sub-format GUID
      }
      have_format = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_format) return bad("data chunk before the fmt chunk");
      if (format == kFormatPcm &&
          (wav.bits_ == 8 || wav.bits_ == 16 || wav.bits_ == 24 || wav.bits_ == 32)) {
        wav.encoding_ = Encoding::kInteger;
      } else if (format == kFormatFloat && (wav.bits_ == 32 || wav.bits_ == 64)) {
        wav.encoding_ = Encoding::kFloat;
      } else {
        return bad("unsupported sample format (format " + std::to_string(format) + ", " +
                   std::to_string(wav.bits_) + " bits)");
      }
      // Two channels of 16 bits need a block of 4 bytes. Passing this check also means
      // block_align_ is not zero, which the divisions here and in read_first_channel need.
      if (wav.channels_ == 0 || wav.rate_ == 0 ||
          wav.block_align_ != wav.channels_ * (wav.bits_ / 8)) {
        return bad("inconsistent fmt chunk");
      }
      // Streams written without knowing their length leave a placeholder
      // size; the end of the file then ends the data.
      wav.frames_ = size / wav.block_align_;
      wav.frames_left_ = wav.frames_;
      wav.block_buffer_.resize(std::size_t{wav.block_align_} * 1024);
      return wav;
    } else {
      // Skips other chunks with their padding byte. Seeking past the end usually succeeds, and the
      // next header read then reports the missing chunk.
      if (std::fseek(f, static_cast<long>(size) + (size & 1), SEEK_CUR) != 0) {
        return bad("cut short in chunk '" + std::string(reinterpret_cast<char*>(chunk), 4) + "'");
      }
    }
  }
}

std::string WavFile::describe() const {
  return name_ + " (" + std::to_string(rate_) + " Hz, " + std::to_string(channels_) + " ch, " +
         std::to_string(bits_) + "-bit" + (encoding_ == Encoding::kFloat ? " float" : "") + ")";
}

std::size_t WavFile::read_first_channel(std::span<float> out) {
  std::size_t done = 0;
  const std::size_t per_read = block_buffer_.size() / block_align_;
  while (done < out.size() && frames_left_ > 0) {
    // The smallest of the room left in out, the buffer's 1024 frames and the frames left in the
    // data, so chunks after the samples are never decoded as sound.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(
        {std::uint64_t{out.size() - done}, std::uint64_t{per_read}, frames_left_}));
    const std::size_t got = std::fread(block_buffer_.data(), block_align_, want, file_.get());
    for (std::size_t i = 0; i < got; ++i) {
      // The first channel lies at the start of each block, so stepping by block_align_ passes over
      // the others.
      out[done + i] =
          sample_at(block_buffer_.data() + i * block_align_, bits_, encoding_ == Encoding::kFloat);
    }
    done += got;
    frames_left_ -= got;
    if (got < want) {
      // A short read means the end of the file or an error. Clearing the count makes later calls
      // return 0 without touching the file.
      frames_left_ = 0;
      break;
    }
  }
  return done;
}

}  // namespace quorvel::phone
