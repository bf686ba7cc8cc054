#include "receiver/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <ostream>
#include <span>
#include <vector>

namespace quorvel {
namespace {

constexpr std::uint32_t kIn = 48000;
constexpr std::size_t kBlock = 960;

std::vector<float> sine(double frequency, double amplitude, std::size_t samples) {
  std::vector<float> s(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    s[i] = static_cast<float>(
        amplitude * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / kIn));
  }
  return s;
}

// The whole signal through a fresh converter, in blocks of the given sizes
// (cycled).
std::vector<float> convert(Resampler& r, const std::vector<float>& in,
                           const std::vector<std::size_t>& sizes = {kBlock}) {
  std::vector<float> out;
  std::size_t at = 0;
  for (std::size_t i = 0; at < in.size(); ++i) {
    const std::size_t n = std::min(sizes[i % sizes.size()], in.size() - at);
    const auto block = r.process(std::span<const float>(in).subspan(at, n));
    out.insert(out.end(), block.begin(), block.end());
    at += n;
  }
  return out;
}

double rms_of(std::span<const float> s) {
  double sum = 0.0;
  for (const float v : s) sum += static_cast<double>(v) * v;
  return std::sqrt(sum / static_cast<double>(s.size()));
}

double db(double ratio) {
  return 20.0 * std::log10(ratio);
}

Resampler make(std::uint32_t out_rate) {
  auto created = Resampler::create(kIn, out_rate, kBlock);
  EXPECT_TRUE(created.ok()) << created.error();
  return std::move(created).value();
}

struct Case {
  std::uint32_t out_rate;
  bool table;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.out_rate << " Hz";
}

class Conversion : public ::testing::TestWithParam<Case> {};

// A 1 kHz tone comes out at the same pitch, level and time: after the first
// half filter, the output matches the ideal sine sampled at the new rate.
TEST_P(Conversion, KeepsPitchLevelAndTiming) {
  const Case c = GetParam();
  Resampler r = make(c.out_rate);
  EXPECT_EQ(r.uses_table(), c.table);

  const double f = 1000.0;
  const std::vector<float> out = convert(r, sine(f, 0.5, kIn));
  // One second in: one second out, less what the filter still holds.
  EXPECT_NEAR(static_cast<double>(out.size()), c.out_rate, c.out_rate / 200.0);

  const std::size_t settle = c.out_rate / 100;  // 10 ms
  ASSERT_GT(out.size(), 3 * settle);
  std::vector<float> error;
  for (std::size_t n = settle; n + settle < out.size(); ++n) {
    const double ideal =
        0.5 * std::sin(2.0 * std::numbers::pi * f * static_cast<double>(n) / c.out_rate);
    error.push_back(static_cast<float>(out[n] - ideal));
  }
  // Pitch, level or timing off by a little would leave a large residue.
  EXPECT_LT(db(rms_of(error) / (0.5 / std::numbers::sqrt2)), -50.0) << c.out_rate;
}

INSTANTIATE_TEST_SUITE_P(Rates, Conversion,
                         ::testing::Values(Case{44100, true}, Case{22050, true}, Case{16000, true},
                                           Case{8000, true}, Case{96000, true}, Case{88200, true},
                                           Case{47999, false}),
                         [](const auto& info) { return std::to_string(info.param.out_rate); });

// Level in dB (re the input's amplitude) of the component at `frequency`
// in a signal at `rate`, by correlation with a sine and a cosine under a
// Hann window, which keeps a strong tone elsewhere from leaking into it.
double level_at(std::span<const float> signal, double frequency, double rate, double amplitude) {
  double re = 0.0;
  double im = 0.0;
  double window_sum = 0.0;
  const double n = static_cast<double>(signal.size());
  for (std::size_t i = 0; i < signal.size(); ++i) {
    const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / n);
    const double angle = 2.0 * std::numbers::pi * frequency * static_cast<double>(i) / rate;
    re += w * signal[i] * std::cos(angle);
    im += w * signal[i] * std::sin(angle);
    window_sum += w;
  }
  return db(2.0 * std::hypot(re, im) / window_sum / amplitude);
}

// The audible band passes unchanged; what lies above the new Nyquist
// frequency folds back only above 20 kHz (from 48000 to 44100 Hz everything
// that can fold lands there) or not at all; and the images of the audible
// band (what an input tone f leaves at the input rate minus f) stay out of
// the output.
TEST(Resampler, PassesTheAudibleBandAndKeepsFoldingAndImagesOutOfIt) {
  struct Band {
    std::uint32_t out_rate;
    double tone;      // Hz, at the input
    double measured;  // Hz, in the output
    double min_db;
    double max_db;
  } bands[] = {
      // Flat to 18 kHz, a fraction of a decibel down at 20.
      {44100, 1000.0, 1000.0, -0.05, 0.05},
      {44100, 10000.0, 10000.0, -0.1, 0.1},
      {44100, 18000.0, 18000.0, -0.1, 0.1},
      {44100, 20000.0, 20000.0, -1.5, 0.1},
      {96000, 15000.0, 15000.0, -0.1, 0.1},
      {16000, 6000.0, 6000.0, -0.5, 0.1},
      // Folding: above 22050 Hz into 20-22 kHz, attenuated; at 16000 Hz a
      // tone 2.5 kHz above the new Nyquist frequency lands at 5.5 kHz.
      {44100, 23500.0, 44100.0 - 23500.0, -200.0, -10.0},
      {16000, 10500.0, 16000.0 - 10500.0, -200.0, -60.0},
      // Images: a 20 kHz tone's at 28 kHz, which 44100 Hz folds to 16.1
      // kHz; a 15 kHz tone's at 33 kHz, which 96000 Hz can carry.
      {44100, 20000.0, 44100.0 - (48000.0 - 20000.0), -200.0, -60.0},
      {96000, 15000.0, 48000.0 - 15000.0, -200.0, -60.0},
  };
  for (const Band& b : bands) {
    Resampler r = make(b.out_rate);
    const std::vector<float> out = convert(r, sine(b.tone, 0.5, kIn / 2));
    const std::size_t settle = b.out_rate / 50;
    const double level =
        level_at(std::span<const float>(out).subspan(settle, out.size() - 2 * settle), b.measured,
                 b.out_rate, 0.5);
    EXPECT_GE(level, b.min_db) << b.out_rate << " Hz, tone " << b.tone << ", at " << b.measured;
    EXPECT_LE(level, b.max_db) << b.out_rate << " Hz, tone " << b.tone << ", at " << b.measured;
  }
}

// Packets come in any size; how the stream is cut must not change a sample.
TEST(Resampler, OutputDoesNotDependOnHowTheStreamIsCut) {
  const std::vector<float> in = sine(440.0, 0.8, 3 * kBlock + 17);
  Resampler whole = make(44100);
  Resampler pieces = make(44100);
  const std::vector<float> expected = convert(whole, in);
  EXPECT_EQ(convert(pieces, in, {1, 7, kBlock, 120, 333, 2}), expected);
}

TEST(Resampler, BlocksBeyondTheStorageAreCutNotOverrun) {
  Resampler r = make(44100);
  const std::vector<float> in = sine(440.0, 0.5, 4 * kBlock);
  const auto out = r.process(in);
  // Only max_block samples are taken in; the output is their share.
  EXPECT_LE(out.size(), kBlock * 44100 / kIn + 1);
  EXPECT_GT(out.size(), kBlock * 44100 / kIn - 32);
}

// A sine through a converter whose correction moves every block, as the
// drift controller moves it: the output must be a sine at exactly the input
// positions the corrections add up to, so both the pitch and the phase
// survive each change. The filter's own gain and phase at the frequency
// (a fraction of a decibel's thousandth) are fitted out; what is left is the
// residual.
TEST(Resampler, VariableRatioKeepsThePhaseAcrossCorrections) {
  const struct {
    std::uint32_t out_rate;
    double frequency;
  } cases[] = {{48000, 1000.0}, {44100, 1000.0}, {44100, 5000.0}, {96000, 440.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out_rate);
    auto created = Resampler::create(kIn, c.out_rate, kBlock, true);
    ASSERT_TRUE(created.ok()) << created.error();
    Resampler r = std::move(created).value();
    ASSERT_TRUE(r.variable());
    const double amplitude = 0.5;
    const std::vector<float> in = sine(c.frequency, amplitude, 100 * kBlock);
    const double nominal = static_cast<double>(kIn) / c.out_rate;
    double position = 0.0;  // input samples
    // Least-squares fit of v = a sin + b cos over the checked outputs.
    double ss = 0, cc = 0, sc = 0, vs = 0, vc = 0, vv = 0;
    std::size_t checked = 0;
    for (std::size_t b = 0; b * kBlock < in.size(); ++b) {
      // A slow swing through the whole range and back, with a step.
      const double correction =
          0.005 * std::sin(static_cast<double>(b) * 0.2) + (b > 50 ? 0.001 : 0.0);
      r.set_correction(correction);
      const auto out = r.process(std::span<const float>(in).subspan(b * kBlock, kBlock));
      for (const float v : out) {
        // Past the filter's start-up and within what the input covers.
        if (position > 64 && position < static_cast<double>(in.size()) - 64) {
          const double angle = 2.0 * std::numbers::pi * c.frequency * position / kIn;
          const double sn = std::sin(angle);
          const double cs = std::cos(angle);
          ss += sn * sn;
          cc += cs * cs;
          sc += sn * cs;
          vs += v * sn;
          vc += v * cs;
          vv += static_cast<double>(v) * v;
          ++checked;
        }
        position += nominal * (1.0 + correction);
      }
    }
    ASSERT_GT(checked, 50000u);
    const double det = ss * cc - sc * sc;
    const double a = (vs * cc - vc * sc) / det;
    const double b = (vc * ss - vs * sc) / det;
    EXPECT_NEAR(std::hypot(a, b), amplitude, amplitude * 0.01);
    const double residual = std::max(0.0, vv - (a * vs + b * vc));
    EXPECT_LT(10.0 * std::log10(residual / (vv - residual)), -80.0) << c.frequency << " Hz";
  }
}

// A stream that played unconverted and is taken over by a converter at the
// same rate: primed with what played last, the first outputs continue the
// stream; filtered against silence instead, they would dip.
TEST(Resampler, APrimedConverterContinuesTheStream) {
  // Taken over at a crest of the tone, where silence pulls hardest, with
  // the largest correction, so that the outputs leave the input samples'
  // own positions at once (at a whole sample's position the filter is a
  // single tap, and silence before it would not show).
  constexpr std::size_t kCrest = kBlock + 12;
  constexpr double kCorrection = 0.01;
  const std::vector<float> in = sine(1000.0, 0.5, 3 * kBlock);
  const std::span<const float> played = std::span<const float>(in).first(kCrest);
  const std::span<const float> rest = std::span<const float>(in).subspan(kCrest);
  for (const bool primed : {true, false}) {
    auto created = Resampler::create(kIn, kIn, kBlock, true);
    ASSERT_TRUE(created.ok());
    Resampler r = std::move(created).value();
    if (primed) r.prime(played);
    r.set_correction(kCorrection);
    const std::vector<float> out = convert(r, std::vector<float>(rest.begin(), rest.end()));
    // Output i lies i * (1 + correction) samples after the played ones.
    double worst = 0;
    for (std::size_t i = 0; i < 32; ++i) {
      const double position =
          static_cast<double>(kCrest) + static_cast<double>(i) * (1 + kCorrection);
      const double expected = 0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * position / kIn);
      worst = std::max(worst, std::fabs(out[i] - expected));
    }
    // Primed: the filter's own error, about 5e-5; against silence the
    // first outputs are off by 30 times that.
    if (primed) {
      EXPECT_LT(worst, 2e-4);
    } else {
      EXPECT_GT(worst, 8e-4);  // what priming prevents
    }
  }
}

TEST(Resampler, CorrectionChangesTheOutputCountByItsAmount) {
  // Fixed-ratio converters ignore it; variable ones give (1 + c) times fewer.
  const struct {
    bool variable;
    double correction;
    double expected_ratio;
  } cases[] = {{true, 0.0, 1.0},
               {true, 0.005, 1.0 / 1.005},
               {true, -0.005, 1.0 / 0.995},
               {true, 0.05, 1.0 / 1.01},  // clamped
               {false, 0.005, 1.0}};
  for (const auto& c : cases) {
    auto created = Resampler::create(kIn, 44100, kBlock, c.variable);
    ASSERT_TRUE(created.ok());
    Resampler r = std::move(created).value();
    r.set_correction(c.correction);
    const std::vector<float> in(200 * kBlock, 0.25f);
    const std::size_t produced = convert(r, in).size();
    const double nominal = static_cast<double>(in.size()) * 44100 / kIn;
    EXPECT_NEAR(static_cast<double>(produced) / nominal, c.expected_ratio, 2e-4)
        << c.variable << " " << c.correction;
  }
}

}  // namespace
}  // namespace quorvel
