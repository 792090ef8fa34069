/*
 * Checks the rules of silence planning on plain values, with no network, database or thread: the
 * waits between tries, the matchers and filters, the claim text, the end of a silence and how a
 * silence is recognised later. The tests on comments belong together: OccurrenceOf must read back
 * exactly what CommentFor writes, because MadeAlready and InForce tie a listed silence to its
 * occurrence through that text.
 */
#include "server/features/alerts/silence_plan.hpp"

#include <gtest/gtest.h>

using namespace vorn::alerts::silence;
using namespace std::chrono_literals;

TEST(SilencePlanTest, WaitsDoubleUpToHalfAMinute) {
  std::vector<long> waits;
  // Tries count from 1, as Silencer::settle raises the count before it asks for the wait. The
  // sixth wait would double to 32 seconds and is held at 30.
  for (int tries = 1; tries <= 8; ++tries) waits.push_back(static_cast<long>(WaitAfter(tries).count()));
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));
}

TEST(SilencePlanTest, MatchersSelectOneOccurrence) {
  auto m = MatchersOf("cpu-high", "10.0.0.7", "G1", "9100");
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].Name + "=" + m[0].Value, "alertname=cpu-high");
  EXPECT_EQ(m[1].Name + "=" + m[1].Value, "instance=10.0.0.7:9100");
  EXPECT_EQ(m[2].Name + "=" + m[2].Value, "group=G1");
  // An IPv6 address needs brackets, or its last part could not be told from the port. The instance
  // stays at index 1 when the group is empty.
  EXPECT_EQ(MatchersOf("a", "fd00::7", "", "9100")[1].Value, "[fd00::7]:9100");
  EXPECT_EQ(MatchersOf("a", "node-3.example", "", "9100")[1].Value, "node-3.example:9100");
}

TEST(SilencePlanTest, ClaimsAreToldFromSilenceIds) {
  EXPECT_EQ(ClaimText(1700000000), "pending:1700000000");
  // The whole prefix decides: a bare "pending:" is still no id, while "p" counts as one.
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

TEST(SilencePlanTest, TheCommentNamesItsOccurrenceExactly) {
  EXPECT_EQ(OccurrenceOf(CommentFor(42)), 42);
  // A loose parse would accept several of these: "042" and "42 " would both pass for 42, and the
  // long run of nines does not fit an int64_t.
  struct {
    const char* comment;
  } others[] = {{""}, {"confirmed on the platform: alert occurrence "}, {"confirmed on the platform: alert occurrence 4x"},
                {"confirmed on the platform: alert occurrence 042"}, {"confirmed on the platform: alert occurrence -4"},
                {"confirmed on the platform: alert occurrence 99999999999999999999"}, {"by hand: alert occurrence 42"},
                {"confirmed on the platform: alert occurrence 42 "}};
  for (const auto& c : others) EXPECT_EQ(OccurrenceOf(c.comment), std::nullopt) << c.comment;
}

TEST(SilencePlanTest, FiltersQuoteTheValue) {
  EXPECT_EQ(FilterOf({"alertname", "cpu-high"}), "alertname=\"cpu-high\"");
  EXPECT_EQ(FilterOf({"group", "a\"b\\c\nd"}), "group=\"a\\\"b\\\\c\\nd\"");
  EXPECT_EQ(FilterOf({"instance", "[fd00::7]:9100"}), "instance=\"[fd00::7]:9100\"");
}

TEST(SilencePlanTest, OnlyAClientErrorThatWillRecurIsARefusal) {
  // 408 and 429 are client errors that can pass with time, so they stay open to another try, as
  // the 5xx ones do.
  struct {
    int status;
    bool refusal;
  } cases[] = {{400, true}, {401, true}, {404, true}, {422, true}, {408, false}, {429, false},
               {500, false}, {502, false}, {503, false}, {200, false}, {302, false}};
  for (const auto& c : cases) EXPECT_EQ(IsRefusal(c.status), c.refusal) << c.status;
}

TEST(SilencePlanTest, ALostAnswersSilenceIsFoundByItsComment) {
  std::vector<Listed> listed = {{"s-old", "expired", CommentFor(7)},
                                {"s-42", "active", CommentFor(42)},
                                {"s-7", "active", CommentFor(7)},
                                {"s-hand", "active", "by hand"}};
  EXPECT_EQ(MadeAlready(listed, 7), "s-7") << "the expired one is not kept";
  EXPECT_EQ(MadeAlready(listed, 4), std::nullopt) << "occurrence 4 is not 42";
  EXPECT_EQ(MadeAlready({{"s-p", "pending", CommentFor(9)}}, 9), "s-p");
  // Without an id there is nothing to store or expire, so a matching comment alone is not enough.
  EXPECT_EQ(MadeAlready({{"", "active", CommentFor(9)}}, 9), std::nullopt);
}

TEST(SilencePlanTest, SilencesInForceAreThoseOfOccurrencesNotExpired) {
  std::vector<Listed> listed = {{"a", "active", CommentFor(1)}, {"b", "expired", CommentFor(2)},
                                {"c", "pending", CommentFor(3)}, {"d", "active", "by hand"},
                                {"e", "active", CommentFor(5)}};
  using Pairs = std::vector<std::pair<int64_t, std::string>>;
  EXPECT_EQ(InForce(listed, 10), (Pairs{{1, "a"}, {3, "c"}, {5, "e"}}));
  // The bound counts the silences kept: the expired "b" takes no place, so a bound of 2 still
  // reaches "c".
  EXPECT_EQ(InForce(listed, 2), (Pairs{{1, "a"}, {3, "c"}})) << "bounded";
}
