#include "server/features/alerts/silence_plan.hpp"

#include <gtest/gtest.h>

using namespace vorn::service::silence;
using namespace std::chrono_literals;

TEST(SilencePlanTest, WaitsDoubleUpToHalfAMinute) {
  std::vector<long> waits;
  for (int tries = 1; tries <= 8; ++tries) waits.push_back(static_cast<long>(WaitAfter(tries).count()));
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));
}

TEST(SilencePlanTest, MatchersSelectOneOccurrence) {
  auto m = MatchersOf("cpu-high", "10.0.0.7", "G1", "9100");
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].Name + "=" + m[0].Value, "alertname=cpu-high");
  EXPECT_EQ(m[1].Name + "=" + m[1].Value, "instance=10.0.0.7:9100");
  EXPECT_EQ(m[2].Name + "=" + m[2].Value, "group=G1");
  EXPECT_EQ(MatchersOf("a", "fd00::7", "", "9100")[1].Value, "[fd00::7]:9100");
  EXPECT_EQ(MatchersOf("a", "node-3.example", "", "9100")[1].Value, "node-3.example:9100");
}

TEST(SilencePlanTest, ClaimsAreToldFromSilenceIds) {
  EXPECT_EQ(ClaimText(1700000000), "pending:1700000000");
  struct {
    const char* stored;
    bool id;
  } cases[] = {{"", false}, {"pending:1", false}, {"pending:", false}, {"6f1d0c3e-0b7e-4a52", true}, {"p", true}};
  for (const auto& c : cases) EXPECT_EQ(IsSilenceId(c.stored), c.id) << c.stored;
}

TEST(SilencePlanTest, EndIsTheLongestSilenceAfterTheConfirmation) {
  const auto at = std::chrono::system_clock::time_point{} + 1000h;
  EXPECT_EQ(EndOf(at, 2h), at + 2h);
  EXPECT_EQ(EndOf(at, std::chrono::nanoseconds(0)), at + 24h) << "unset: a day";
  EXPECT_EQ(CommentFor(42), "confirmed on the platform: alert occurrence 42");
}
