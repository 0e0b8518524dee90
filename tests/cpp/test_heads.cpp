/*
 * Checks a group count derived from a width, and the averaging of runs of p_max decoder queries
 * into one vector per instance. The averages are compared with plain slices of the input; empty,
 * badly shaped and indivisible inputs follow. The tests share no state.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/heads.h"

namespace {

TEST(HeadsGroupCount, LargestPowerOfTwoUpTo32) {
  const std::vector<std::pair<int64_t, int64_t>> cases = {
      {128, 32}, {96, 32}, {48, 16}, {24, 8}, {20, 4}, {100, 4}, {2, 2}, {7, 1}, {1, 1}};
  // The expected value is the largest power of two that divides mid, capped at 32: 100 = 4 * 25
  // gives 4, while 128 stops at 32.
  for (const auto& [mid, groups] : cases) {
    EXPECT_EQ(lintra::line_heatmap_groups(mid), groups) << "mid " << mid;
  }
}

TEST(HeadsInstanceMean, GroupsConsecutiveQueries) {
  at::Tensor hs = at::arange(2 * 12 * 3, at::kFloat).view({2, 12, 3});
  at::Tensor mean = lintra::instance_mean(hs, 4);
  ASSERT_EQ(mean.sizes(), (std::vector<int64_t>{2, 3, 3}));
  EXPECT_TRUE(mean[0][1].allclose(hs[0].slice(0, 4, 8).mean(0)));
  EXPECT_TRUE(mean[1][2].allclose(hs[1].slice(0, 8, 12).mean(0)));
  // A (Q, B, D) decoder output seen as (B, Q, D) is not contiguous; splitting Q still views it.
  at::Tensor strided = hs.transpose(0, 1).contiguous().transpose(0, 1);
  EXPECT_TRUE(lintra::instance_mean(strided, 4).equal(mean));
  // Zero queries is a multiple of 4, so this yields zero instances, not an error.
  EXPECT_EQ(lintra::instance_mean(at::zeros({2, 0, 3}), 4).sizes(),
            (std::vector<int64_t>{2, 0, 3}));
}

TEST(HeadsInstanceMean, Refusals) {
  // Only std::invalid_argument becomes text; another exception type escapes and fails the test.
  auto message = [](const at::Tensor& hs, int64_t p_max) {
    try {
      lintra::instance_mean(hs, p_max);
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message(at::zeros({2, 10, 8}), 4), "10 point queries is not a multiple of p_max=4");
  EXPECT_EQ(message(at::zeros({2, 10, 8}), -4), "10 point queries is not a multiple of p_max=-4");
  EXPECT_EQ(message(at::zeros({2, 48}), 4), "hs must have 3 axes (B, Q, D), got shape (2, 48)");
  EXPECT_EQ(message(at::zeros({5}), 4), "hs must have 3 axes (B, Q, D), got shape (5,)");
  EXPECT_EQ(message(at::zeros({1, 2, 4, 8}), 4),
            "hs must have 3 axes (B, Q, D), got shape (1, 2, 4, 8)");
  // A zero p_max must be catchable both as std::domain_error and as ZeroDivisionError, unlike the
  // std::invalid_argument refusals above.
  EXPECT_THROW(lintra::instance_mean(at::zeros({2, 8, 3}), 0), std::domain_error);
  EXPECT_THROW(lintra::instance_mean(at::zeros({2, 8, 3}), 0), lintra::ZeroDivisionError);
}

}  // namespace
