// The silencer against an Alertmanager that never answers: the user's state change stays, the
// calls are given up after the retry window with one error line naming the occurrence, and the
// claim is released so that a later confirmation may try again.
#include <thread>

#include "repo_fixture.hpp"
#include "server/features/alerts/silences.hpp"

using namespace vorn;
using namespace vorn::testing;

namespace {

class SilencerTest : public RepoTest {};

int64_t confirmedOccurrence(const std::string& name, const std::string& end = "") {
  model::Alert a;
  a.AlertName = name;
  a.GroupId = "g";
  a.IP = "10.0.0.1";
  a.AlertTime = "2024-03-01 10:00:00";
  a.AlertEndTime = end;
  a.HandleState = "已确认";
  EXPECT_FALSE(RepoTest::occurrences.Insert(a));
  return a.ID;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

TEST_F(SilencerTest, AnAlertmanagerAwayIsGivenUpOnceAndTheClaimReleased) {
  LogCapture log("silencer");
  const int64_t firing = confirmedOccurrence("cpu");
  const int64_t ended = confirmedOccurrence("mem", "2024-03-01 11:00:00");
  {
    // Port 1 on loopback refuses at once.
    alerts::Silencer silencer({"127.0.0.1:1", std::chrono::hours(1), std::chrono::seconds(3)}, silenceClaims,
                              *global::Shared().clock);
    silencer.Confirmed({firing, ended}, "bob");
    const std::string line = "alert occurrence " + std::to_string(firing) + ": no silence in Alertmanager";
    for (int i = 0; i < 100 && log.Text().find(line) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::string text = log.Text();
    EXPECT_EQ(count(text, line), 1u) << text;
    EXPECT_EQ(count(text, "level=error"), 1u) << "one line, and none for the ended occurrence: " << text;
  }
  EXPECT_EQ(SQL("SELECT id || ':' || handle_state || ':' || (silence_id IS NULL)::text FROM alerts ORDER BY id").Stdout,
            std::to_string(firing) + ":已确认:true\n" + std::to_string(ended) + ":已确认:true");
}
