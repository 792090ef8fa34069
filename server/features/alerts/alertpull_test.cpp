/*
 * Runs one Prometheus alerts answer through the parser, checks the keys built from the kept
 * entries, then checks how RFC 3339 times become UTC+8 table text.
 */
#include <gtest/gtest.h>

#include "server/features/alerts/alert_time.hpp"
#include "server/features/alerts/prometheus_alerts.hpp"

using namespace vorn;
using namespace vorn::alerts;

TEST(AlertPullTest, ParsingKeysAndTimes) {
  auto list = parseAlertsResponse(R"({"status":"success","data":{"alerts":[
    {"labels":{"alertname":"a","group":"g","instance":"10.0.0.1:9100","severity":"紧急","metric":"cpu使用率"},
     "annotations":{"summary":"s","description":"d"},"state":"firing","activeAt":"2024-05-01T16:30:05.9Z","value":"1"},
    {"labels":{"alertname":"b","group":"g","instance":"10.0.0.2"},"state":"pending","activeAt":"2024-05-01T16:30:05Z"},
    {"labels":{"alertname":"c","instance":"10.0.0.3"},"state":"firing"},
    {"labels":{"alertname":"d","group":"g","instance":"[fd00::7]:9100"},"state":"firing"}]}})");
  ASSERT_TRUE(list.ok()) << list.error().text();
  // Of the four entries only the second is pending, so index 1 below is "c" and index 2 is "d".
  // The assertion stops the test here, because those indexes would be out of range in a shorter
  // list.
  ASSERT_EQ(list->size(), 3u) << "pending entries are dropped";
  EXPECT_EQ(getAlertKey((*list)[0]), "a--g--10.0.0.1");
  // This entry has no group: the empty middle part leaves its two "--" separators side by side,
  // hence four dashes.
  EXPECT_EQ(getAlertKey((*list)[1]), "c----10.0.0.3") << "an instance without a port is the whole host";
  EXPECT_EQ(getAlertKey((*list)[2]), "d--g--fd00::7") << "an IPv6 host is its whole address";
  EXPECT_EQ(HostOfInstance((*list)[2].labels.instance), "fd00::7");
  EXPECT_EQ((*list)[0].annotations.summary, "s");

  EXPECT_FALSE(parseAlertsResponse(R"({"status":"error","error":"bad"})").ok());
  EXPECT_FALSE(parseAlertsResponse("<html>").ok());

  // Fractions are cut, not rounded, and the offset is applied before the shift to UTC+8:
  // 16:00:05.5-00:30 is 16:30:05 UTC, which is 00:30:05 the next day.
  struct Case {
    const char* in;
    const char* want;
  } times[] = {{"2024-05-01T16:30:05.9Z", "2024-05-02 00:30:05"},
               {"2024-12-31T16:00:00Z", "2025-01-01 00:00:00"},
               {"2024-05-01T16:30:05.123456789Z", "2024-05-02 00:30:05"},
               {"2024-05-02T00:30:05+08:00", "2024-05-02 00:30:05"},
               {"2024-05-01T12:30:05-04:00", "2024-05-02 00:30:05"},
               {"2024-05-01T16:00:05.5-00:30", "2024-05-02 00:30:05"}};
  for (const auto& t : times) {
    auto got = utcTimeToAsia(t.in);
    ASSERT_TRUE(got.ok()) << t.in;
    EXPECT_EQ(*got, t.want) << t.in;
  }
  // Refused are an empty text, a space for the "T", a missing zone and ten fraction digits; nine
  // pass above.
  for (const char* bad : {"", "2024-05-01 16:30:05Z", "2024-05-01T16:30:05", "2024-05-01T16:30:05.1234567890Z", "x"})
    EXPECT_FALSE(utcTimeToAsia(bad).ok()) << bad;
}
