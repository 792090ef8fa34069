// One ingestion cycle against the real database, including the database going away.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>

#include "repo_fixture.hpp"
#include "server/config/config.hpp"
#include "server/features/alerts/alert_time.hpp"
#include "server/features/alerts/alertpull.hpp"
#include "server/global/services.hpp"
#include "server/utils/timeutil.hpp"
#include "../unit/oneshot_server.hpp"

using namespace vorn;
using namespace vorn::testing;
using alerts::AlertResponse;
using alerts::CarriedAlert;
using alerts::PreviousState;

namespace {

// The default start, 16:00 UTC on the last day of 2024, is stored as 2025-01-01 00:00:00, since
// the table keeps Asia/Shanghai time. The instance may carry a port, while the key and the stored
// address hold the host alone.
AlertResponse firing(const std::string& name, const std::string& instance, const std::string& summary = "s",
                     const std::string& activeAt = "2024-12-31T16:00:00Z") {
  AlertResponse a;
  a.labels.alertname = name;
  a.labels.group = "G";
  a.labels.instance = instance;
  a.labels.userName = "alice";
  a.labels.departmentName = "ops";
  a.labels.severity = "紧急";
  a.labels.metric = "cpu使用率";
  a.annotations.summary = summary;
  a.annotations.description = "d";
  a.state = "firing";
  a.activeAt = activeAt;
  return a;
}

// One cycle against the database, at the wall clock's time.
std::vector<CarriedAlert> cycle(PreviousState previous, std::vector<AlertResponse> current,
                                std::vector<alerts::OccurrenceKey>* ended = nullptr) {
  // The previous state is moved in and used up, so a test has to continue from the returned list.
  return alerts::processAlerts(std::move(previous), std::move(current), RepoTest::occurrences, utils::LocalNowText(),
                               nullptr, ended);
}

// Sorted, so comparisons do not depend on the order of the carried list. A key reads
// name--group--host, for example a--G--10.0.0.1.
std::vector<std::string> keys(const std::vector<CarriedAlert>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(alerts::getAlertKey(a));
  std::sort(out.begin(), out.end());
  return out;
}

// Stops or starts the test database through the stack script. A failing script ends only this
// helper and marks the test failed.
void stack(const std::string& what) {
  auto r = utils::RunCommand("bash '" + Env("VORN_STACK_SH") + "' " + what + " '" + Env("VORN_STACK_DIR") + "'");
  ASSERT_EQ(r.ExitCode, 0) << what << ": " << r.Stderr;
}

class IngestTest : public RepoTest {};

}  // namespace

TEST_F(IngestTest, FirstCycleFromStoredRows) {
  // Comes with a port, while the stored row below has the bare address; they must still meet under
  // one key.
  auto still = firing("a", "10.0.0.1:9100");
  model::Alert open;
  open.AlertName = "a";
  open.GroupId = "G";
  open.IP = "10.0.0.1";
  // Differs from the start time in the pulled alert, so the final query can tell a kept row from a
  // rewritten one.
  open.AlertTime = "2024-01-01 00:00:00";
  open.HandleState = "待确认";
  ASSERT_FALSE(occurrences.Insert(open));
  model::Alert gone = open;
  gone.AlertName = "b";
  ASSERT_FALSE(occurrences.Insert(gone));

  auto current = std::vector<AlertResponse>{still, firing("c", "10.0.0.3")};
  std::vector<alerts::OccurrenceKey> ended;
  // The previous state comes from the open rows, as after a restart, instead of from an earlier
  // cycle.
  auto next = cycle(PreviousState(*occurrences.Open()), current, &ended);
  EXPECT_EQ(keys(next), (std::vector<std::string>{"a--G--10.0.0.1", "c--G--10.0.0.3"}));
  ASSERT_EQ(ended.size(), 1u) << "the closed occurrence is told";
  EXPECT_EQ(ended[0].AlertName + "|" + ended[0].GroupId + "|" + ended[0].IP, "b|G|10.0.0.1");
  EXPECT_EQ(SQL("SELECT alert_name || ':' || alert_time || ':' || (alert_end_time <> '')::text FROM alerts ORDER BY id")
                .Stdout,
            "a:2024-01-01 00:00:00:false\nb:2024-01-01 00:00:00:true\nc:2025-01-01 00:00:00:false")
      << "a keeps its row and start time; b is closed; c is new";
}

TEST_F(IngestTest, SameKeyTwiceKeepsTheLaterEntryAndEmptyPullClosesAll) {
  auto current = std::vector<AlertResponse>{firing("a", "10.0.0.1:9100", "first"), firing("a", "10.0.0.1:9200", "later")};
  auto next = cycle(PreviousState(std::vector<CarriedAlert>{}), current);
  EXPECT_EQ(SQL("SELECT summary FROM alerts").Stdout, "later");
  // An empty pull means that nothing fires any more, so the carried alert is closed.
  auto after = cycle(PreviousState(std::move(next)), {});
  EXPECT_TRUE(after.empty());
  EXPECT_EQ(SQL("SELECT count(*) FROM alerts WHERE alert_end_time = ''").Stdout, "0");
}

// New occurrences are stored in the order of their keys' texts (name--group--host), and two
// entries whose keys read the same are one occurrence, whatever their parts.
TEST_F(IngestTest, StoredInKeyOrderAndKeysComparedAsTexts) {
  std::vector<AlertResponse> current;
  for (const auto& [name, group, instance] : std::vector<std::array<std::string, 3>>{
           {"b", "G", "10.0.0.1:1"}, {"a-", "G", "10.0.0.1"}, {"a", "-G", "10.0.0.1"}, {"a", "G", "10.0.0.10"},
           {"a", "G", "10.0.0.1:2"}, {"a--x", "G", "10.0.0.1"}, {"a", "x--G", "10.0.0.1"}, {"", "", ""},
           {"a", "", "10.0.0.1"}, {"\xe7\xb4\xa7", "G", "10.0.0.1"}, {"A", "G", "10.0.0.1"}}) {
    // The summary records the separate parts, so the stored row shows which entry of a colliding
    // pair was kept.
    auto a = firing(name, instance, name + "|" + group + "|" + instance);
    a.labels.group = group;
    current.push_back(a);
  }
  // What the ordered map of the key texts gave: the later entry of a key, in key order.
  std::map<std::string, std::string> byKey;
  // Assignment replaces the value of a repeated key, which models "the later entry wins". The map
  // orders by bytes: "A" comes before "a", and the non-ASCII name after both.
  for (const auto& a : current) byKey[alerts::getAlertKey(a)] = a.annotations.summary;
  std::string want;
  for (const auto& [key, summary] : byKey) want += (want.empty() ? "" : "\n") + summary;

  auto next = cycle(PreviousState(std::vector<CarriedAlert>{}), current);
  EXPECT_EQ(SQL("SELECT summary FROM alerts ORDER BY id").Stdout, want);
  EXPECT_EQ(next.size(), byKey.size());
  // The same alerts once more: colliding entries must match their carried occurrence, or rows
  // would be closed or added.
  auto again = cycle(PreviousState(std::move(next)), current);
  EXPECT_EQ(again.size(), byKey.size()) << "all still firing, none ended";
  EXPECT_EQ(SQL("SELECT count(*) FROM alerts WHERE alert_end_time = ''").Stdout, std::to_string(byKey.size()));
}

TEST_F(IngestTest, UnreadableStartTimeSkipsThatEntryOnly) {
  auto current = std::vector<AlertResponse>{firing("bad", "10.0.0.1", "s", "yesterday"), firing("good", "10.0.0.2")};
  auto next = cycle(PreviousState(std::vector<CarriedAlert>{}), current);
  EXPECT_EQ(SQL("SELECT alert_name FROM alerts").Stdout, "good");
  // The entry with the unreadable time is dropped, not carried for another attempt.
  EXPECT_EQ(keys(next), std::vector<std::string>{"good--G--10.0.0.2"});
}

TEST_F(IngestTest, DuplicateIsLoggedAndNotRetried) {
  LogCapture log("ingestdup");
  model::Alert open;
  open.AlertName = "a";
  open.GroupId = "G";
  open.IP = "10.0.0.1";
  open.HandleState = "待确认";
  ASSERT_FALSE(occurrences.Insert(open));  // stored by another instance, say
  // The previous state is empty although the row exists, so the cycle takes the alert for a new
  // one and the insert meets the unique constraint.
  auto next = cycle(PreviousState(std::vector<CarriedAlert>{}), {firing("a", "10.0.0.1")});
  EXPECT_NE(log.Text().find("保存失败：重复键违反唯一约束"), std::string::npos) << log.Text();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_FALSE(next[0].unsaved) << "a refused duplicate counts as stored: it is not tried again";
  EXPECT_EQ(SQL("SELECT count(*) FROM alerts").Stdout, "1");
}

// Follows three alerts through an outage: two cycles run while the database is stopped and one
// after it is back. What could not be written travels in the carried list, so each cycle must
// receive the list the one before returned.
TEST_F(IngestTest, NothingIsLostWhileTheDatabaseIsDown) {
  // While the database is away: "old" ends, "new" starts, "brief" starts and ends.
  auto previous = cycle(PreviousState(std::vector<CarriedAlert>{}), {firing("old", "10.0.0.1")});
  ASSERT_EQ(SQL("SELECT count(*) FROM alerts").Stdout, "1");

  stack("pg-stop");
  std::vector<CarriedAlert> during, later;
  auto current = std::vector<AlertResponse>{firing("new", "10.0.0.2")};
  auto withBrief = current;
  // Its start differs from the default, so the stored 08:00:00 in Shanghai time can be traced to
  // this entry.
  withBrief.push_back(firing("brief", "10.0.0.3", "s", "2025-01-01T00:00:00Z"));
  // "old" is absent from the pull and should be closed, but the update cannot be written; it stays
  // in the list so that a later cycle closes it.
  during = cycle(PreviousState(std::move(previous)), withBrief);
  // Taken now because during is moved into the next cycle.
  const auto duringKeys = keys(during);
  EXPECT_EQ(duringKeys, (std::vector<std::string>{"brief--G--10.0.0.3", "new--G--10.0.0.2", "old--G--10.0.0.1"}))
      << "the unclosed one and the unstored ones are carried";
  // "brief" is no longer pulled. Its row was never written, so the end time is noted in its
  // unsaved part.
  later = cycle(PreviousState(std::move(during)), current);
  EXPECT_EQ(keys(later), duringKeys) << "brief has ended but is still waiting to be stored";
  auto waiting = std::find_if(later.begin(), later.end(), [](const auto& a) { return a.alertname == "brief"; });
  ASSERT_NE(waiting, later.end());
  ASSERT_TRUE(waiting->unsaved);
  // Copied before later is moved away; the stored row must show this moment and not the time the
  // database came back.
  const std::string endedAt = waiting->unsaved->endedAt;
  EXPECT_FALSE(endedAt.empty());
  stack("pg-start");

  // One cycle catches up on everything: it closes "old", stores "new" as open, and stores "brief"
  // already ended.
  auto after = cycle(PreviousState(std::move(later)), current);
  EXPECT_EQ(keys(after), std::vector<std::string>{"new--G--10.0.0.2"});
  EXPECT_TRUE(std::none_of(after.begin(), after.end(), [](const auto& a) { return a.unsaved != nullptr; }));
  EXPECT_EQ(SQL("SELECT alert_time || ':' || alert_end_time || ':' || handle_state FROM alerts "
                "WHERE alert_name = 'brief'")
                .Stdout,
            "2025-01-01 08:00:00:" + endedAt + ":待确认")
      << "stored with the end time seen when it stopped";
  // "brief" is left out, so its place among the ids is not fixed by this check.
  EXPECT_EQ(SQL("SELECT alert_name || ':' || (alert_end_time <> '')::text FROM alerts WHERE alert_name <> 'brief' "
                "ORDER BY id")
                .Stdout,
            "old:true\nnew:false");
  EXPECT_EQ(SQL("SELECT count(*) FROM alerts WHERE alert_end_time = ''").Stdout, "1");
}

namespace {

// A Prometheus that answers its n-th /api/v1/alerts request with the n-th list of alerts, one
// connection each; past the lists it stops listening.
class PrometheusAnswering {
 public:
  // The socket listens before the thread starts, so the port is known and connections can queue as
  // soon as the constructor returns.
  explicit PrometheusAnswering(std::vector<std::string> lists) {
    fd_ = ListenOnLoopback(4, port_);
    thread_ = std::thread([this, lists = std::move(lists)] {
      for (const auto& alerts : lists) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        std::string request;
        // A request may arrive in pieces, so reading goes on to the blank line that ends the
        // headers.
        while (request.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          request.append(buf, static_cast<size_t>(n));
        }
        // The list's text goes between the brackets as it is; an empty string gives an empty
        // array, a successful answer with no alerts.
        const std::string body = R"({"status":"success","data":{"alerts":[)" + alerts + "]}}";
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(c);
      }
      ::close(fd_.exchange(-1));
    });
  }
  // The exchange settles who closes the socket. If the thread is still serving, the destructor
  // takes the descriptor, shuts it down to wake a blocked accept, and joins before closing, so the
  // number cannot be reused under the thread. If the thread has already taken it, only the join is
  // left.
  ~PrometheusAnswering() {
    if (int fd = fd_.exchange(-1); fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
      thread_.join();
      ::close(fd);
    } else {
      thread_.join();
    }
  }
  std::string Authority() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // Atomic because the serving thread and the destructor both swap it; -1 means that the other
  // side has it.
  std::atomic<int> fd_{-1};
  int port_ = 0;
  std::thread thread_;
};

}  // namespace

// The loop's first cycle, a cycle on demand in turn with the loop's own, and a stop that does
// not wait for the next tick.
TEST_F(IngestTest, PullLoopRunsACycleOnDemandAndStopsAtOnce) {
  const std::string firingAlert =
      R"({"labels":{"alertname":"cpu","group":"G","instance":"10.0.0.1:9100","userName":"alice",)"
      R"("departmentName":"ops","severity":"紧急","metric":"cpu使用率"},"annotations":{"description":"d",)"
      R"("summary":"s"},"state":"firing","activeAt":"2024-12-31T16:00:00Z","value":"1"})";
  // One answer for the first cycle with the alert firing, one for the second with none. The third
  // cycle finds no listener.
  PrometheusAnswering prom({firingAlert, ""});
  alerts::AlertPullLoop::Options options;
  options.Prometheus = prom.Authority();
  // An hour is far longer than the test, so the timer starts no cycle of its own and the two
  // answers go to the calls below.
  options.Period = std::chrono::hours(1);
  alerts::AlertPullLoop loop(options, occurrences, *global::Shared().clock);
  // The first cycle is finished when this returns, as its row is read right away.
  ASSERT_FALSE(loop.PullAlert());
  auto open = occurrences.Open();
  ASSERT_TRUE(open);
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ((*open)[0].IP, "10.0.0.1");
  ASSERT_FALSE(loop.RunOnce());
  open = occurrences.Open();
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->empty()) << "the alert that stopped firing is closed by the cycle on demand";
  EXPECT_TRUE(loop.RunOnce()) << "a failed pull (nothing listens any more) is the cycle's result";
  auto started = std::chrono::steady_clock::now();
  loop.Stop();
  // A stop that waited for the next tick would take close to an hour.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// The end time the pull stamps is the time of the clock it is given, not the wall clock's.
TEST_F(IngestTest, EndTimesComeFromTheGivenClock) {
  // The test's own clock with a settable time, declared before the loop so that it outlives it.
  struct FixedClock : global::Clock {
    std::chrono::system_clock::time_point at;
    std::chrono::system_clock::time_point Now() const override { return at; }
  } clock;
  clock.at = *alerts::FromTableTime("2030-06-01 12:00:00");
  const std::string firingAlert =
      R"({"labels":{"alertname":"cpu","group":"G","instance":"10.0.0.1:9100"},"annotations":{},)"
      R"("state":"firing","activeAt":"2024-12-31T16:00:00Z","value":"1"})";
  PrometheusAnswering prom({firingAlert, ""});
  alerts::AlertPullLoop::Options options;
  options.Prometheus = prom.Authority();
  options.Period = std::chrono::hours(1);
  alerts::AlertPullLoop loop(options, occurrences, clock);
  ASSERT_FALSE(loop.PullAlert());
  ASSERT_FALSE(loop.RunOnce());
  loop.Stop();
  // The start comes from the alert's activeAt, turned into Shanghai time; the end comes from the
  // given clock, set years away from the wall clock so the two cannot be confused.
  EXPECT_EQ(SQL("SELECT alert_time || '|' || alert_end_time FROM alerts").Stdout, "2025-01-01 00:00:00|2030-06-01 12:00:00");
}
