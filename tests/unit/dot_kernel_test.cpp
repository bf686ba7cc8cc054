#include "receiver/dot_kernel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace quorvel {
namespace {

// Every job's samples and coefficients in allocations of exactly `taps`
// floats, so that a kernel reading past them shows under the address
// sanitizer.
struct Jobs {
  std::vector<std::unique_ptr<float[]>> storage;
  std::vector<DotJob> jobs;
  std::vector<double> expected;  // in double precision
  std::vector<double> scale;     // sum of |a * b|: what rounding is relative to
};

Jobs make_jobs(std::size_t count, std::size_t taps, std::mt19937& random) {
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  Jobs j;
  for (std::size_t i = 0; i < count; ++i) {
    auto input = std::make_unique<float[]>(taps);
    auto row = std::make_unique<float[]>(taps);
    double sum = 0.0;
    double scale = 0.0;
    for (std::size_t k = 0; k < taps; ++k) {
      input[k] = value(random);
      row[k] = value(random);
      sum += static_cast<double>(input[k]) * row[k];
      scale += std::fabs(static_cast<double>(input[k]) * row[k]);
    }
    j.jobs.push_back({input.get(), row.get()});
    j.expected.push_back(sum);
    j.scale.push_back(scale);
    j.storage.push_back(std::move(input));
    j.storage.push_back(std::move(row));
  }
  return j;
}

// Each kernel this machine runs gives the dot products to float rounding,
// for filter lengths with and without a half vector at the end and for
// batches that end inside a group; and an output is bit for bit the same
// whether it is computed alone or among others, which is what keeps a
// stream's samples independent of how it is cut into blocks.
TEST(DotKernel, EveryKernelSumsEachJobAloneOrInABatchAlike) {
  const auto kernels = available_dot_kernels();
  ASSERT_FALSE(kernels.empty());
  EXPECT_EQ(kernels.back().run, fastest_dot_kernel());
  std::mt19937 random(7);
  for (const NamedDotKernel& kernel : kernels) {
    SCOPED_TRACE(kernel.name);
    for (const std::size_t taps : {4u, 12u, 16u, 20u, 24u, 32u, 36u, 40u}) {
      for (const std::size_t count : {1u, 3u, 4u, 5u, 8u, 9u, 63u}) {
        SCOPED_TRACE(::testing::Message() << taps << " taps, " << count << " jobs");
        Jobs j = make_jobs(count, taps, random);
        std::vector<float> together(count + 1, -7.0f);
        kernel.run(j.jobs.data(), count, taps, together.data());
        EXPECT_EQ(together[count], -7.0f) << "wrote past the outputs";
        for (std::size_t i = 0; i < count; ++i) {
          EXPECT_NEAR(together[i], j.expected[i], 1e-6 * j.scale[i] + 1e-7) << "job " << i;
          float alone = 0.0f;
          kernel.run(&j.jobs[i], 1, taps, &alone);
          EXPECT_EQ(std::memcmp(&alone, &together[i], sizeof alone), 0) << "job " << i;
        }
      }
    }
    float untouched = -7.0f;
    kernel.run(nullptr, 0, 16, &untouched);
    EXPECT_EQ(untouched, -7.0f);
  }
}

}  // namespace
}  // namespace quorvel
