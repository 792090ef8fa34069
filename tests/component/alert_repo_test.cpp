/*
 * Drives the stored alert occurrences and the claims on their silences through a real database,
 * from the first insert to the end of an alert. Rows come from makeAlert or plain SQL, go through
 * the repositories shared by RepoTest, and are checked both by what the calls return and by
 * reading the table directly. The exact row counts need each test to start with an empty alerts
 * table. Within a test the steps build on each other: later calls use the ids that Insert wrote
 * back and the states that earlier updates left.
 */
#include <algorithm>
#include <atomic>
#include <thread>

#include "repo_fixture.hpp"

using namespace vorn;
using namespace vorn::testing;
using model::Alert;

namespace {

// The group id follows from the name, so two alerts with the same name and address share the whole
// triple (name, group, address) that identifies an occurrence. With the defaults the alert is
// still firing, as its end time is empty, and waits to be confirmed.
Alert makeAlert(const std::string& name, const std::string& ip, const std::string& start,
                const std::string& level = "紧急", const std::string& state = "待确认", const std::string& end = "") {
  Alert a;
  a.AlertName = name;
  a.GroupId = "g-" + name;
  a.IP = ip;
  a.UserName = "alice";
  a.DepartmentName = "ops";
  a.AlertLevel = level;
  a.Summary = "s";
  a.Metric = "CPU使用率";
  a.Description = "d";
  a.AlertTime = start;
  a.AlertEndTime = end;
  a.HandleState = state;
  return a;
}

// Epoch milliseconds of a Shanghai wall-clock time.
std::string ms(const std::string& shanghai) {
  // The fixed +08 keeps the session's time zone out of the result, and the cast leaves digits
  // only, as the time filters expect: 2024-03-02 00:00:00 gives 1709308800000.
  auto r = AdminSQL("SELECT (extract(epoch from '" + shanghai + "+08'::timestamptz) * 1000)::bigint");
  return r.Stdout;
}

// Keeps the order of the rows, so comparing names also checks how the list is sorted.
std::vector<std::string> names(const std::vector<Alert>& rows) {
  std::vector<std::string> out;
  for (const auto& a : rows) out.push_back(a.AlertName);
  return out;
}

// A search of the alert list over every address of the seeds (Search true), as rows and count.
struct Listed {
  vorn::Error err;
  std::vector<Alert> rows;
  // Stays -1 when an error ends the search before the count is known.
  int64_t total = -1;
};
// Asks for rows and count with the same query, so a filter applied to only one of them shows as a
// difference. The first error ends the search; the cases expect -1 and 0 to bring back every
// match, not a page.
Listed search(alerts::AlertState state, const alerts::AlertFilter& f, const std::vector<Alert>& seeds) {
  alerts::VisibleAlerts q{.Search = true, .State = state, .Filter = f};
  for (const auto& a : seeds) q.IPs.push_back(a.IP);
  Listed out;
  auto rows = RepoTest::occurrences.PageVisible(q, -1, 0);
  if (!rows) {
    out.err = rows.error();
    return out;
  }
  out.rows = std::move(*rows);
  auto n = RepoTest::occurrences.CountVisible(q);
  if (!n) {
    out.err = n.error();
    return out;
  }
  out.total = *n;
  return out;
}

class AlertRepoTest : public RepoTest {};

}  // namespace

// Follows one triple through two occurrences. The order matters: the second insert is accepted
// only because the first occurrence has been ended before it.
TEST_F(AlertRepoTest, SaveDuplicateCloseAndHandle) {
  auto a = makeAlert("cpu", "10.0.0.1", "2024-03-01 10:00:00");
  ASSERT_FALSE(RepoTest::occurrences.Insert(a));
  // Insert writes the new id into its argument; the comparison with Open and the later
  // UpdateHandleState rely on it.
  EXPECT_GT(a.ID, 0);
  // The start differs by 30 seconds and the insert is still refused: while an occurrence is open,
  // its triple alone decides what a duplicate is.
  auto dup = makeAlert("cpu", "10.0.0.1", "2024-03-01 10:00:30");
  auto err = RepoTest::occurrences.Insert(dup);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "重复键违反唯一约束");
  EXPECT_EQ(err.kind(), ErrorKind::Duplicate);
  EXPECT_EQ(SQL("SELECT count(*) FROM alerts").Stdout, "1");

  auto firing = RepoTest::occurrences.Open();
  ASSERT_TRUE(firing.ok());
  ASSERT_EQ(firing->size(), 1u);
  EXPECT_EQ((*firing)[0], a);

  Alert end;
  end.AlertEndTime = "2024-03-01 10:05:00";
  ASSERT_FALSE(RepoTest::occurrences.UpdateNewest({"cpu", "g-cpu", "10.0.0.1"}, end));
  ASSERT_FALSE(RepoTest::occurrences.UpdateNewest({"nothing", "g", "10.9.9.9"}, end)) << "no row for the triple: no error";
  EXPECT_TRUE(RepoTest::occurrences.Open()->empty());
  // The triple may fire again now that its occurrence has ended.
  auto again = makeAlert("cpu", "10.0.0.1", "2024-03-01 11:00:00");
  ASSERT_FALSE(RepoTest::occurrences.Insert(again));
  // Two rows now share the triple, and only the newer may change. The older one keeping its
  // 10:05:00 in the next check shows that.
  ASSERT_FALSE(RepoTest::occurrences.UpdateNewest({"cpu", "g-cpu", "10.0.0.1"}, Alert{.AlertEndTime = "2024-03-01 11:05:00"}));
  EXPECT_EQ(SQL("SELECT alert_end_time FROM alerts ORDER BY id").Stdout, "2024-03-01 10:05:00\n2024-03-01 11:05:00");

  Alert confirm;
  confirm.HandleState = "已确认";
  confirm.ConfirmTime = "2024-03-02 09:00:00";
  ASSERT_FALSE(RepoTest::occurrences.UpdateHandleState(a.ID, confirm));
  auto all = RepoTest::occurrences.All();
  ASSERT_TRUE(all.ok()) << all.error().text();
  ASSERT_TRUE(all->Total.ok()) << all->Total.error().text();
  EXPECT_EQ(*all->Total, 2);
  const auto& rows = all->Rows;
  ASSERT_EQ(rows.size(), 2u);
  Alert expected = a;
  expected.AlertEndTime = "2024-03-01 10:05:00";
  expected.HandleState = "已确认";
  expected.ConfirmTime = "2024-03-02 09:00:00";
  // The newest row comes first, so the occurrence inserted first is at index 1.
  EXPECT_EQ(rows[1], expected) << "only handle_state and confirm_time changed";
}

TEST_F(AlertRepoTest, SearchFiltersAndStates) {
  // Inserted from oldest to newest, while the expected names below run from newest to oldest. The
  // first two have no end time and are firing; the other three have ended, one in each handle
  // state.
  std::vector<Alert> seed = {
      makeAlert("high_cpu_usage", "10.0.0.1", "2024-03-01 10:00:00"),
      makeAlert("cpu", "10.0.0.2", "2024-03-02 10:00:00", "警告"),
      makeAlert("axb", "10.0.1.1", "2024-03-03 10:00:00", "紧急", "已确认", "2024-03-03 11:00:00"),
      makeAlert("mem", "10.0.1.2", "2024-03-04 10:00:00", "紧急", "待确认", "2024-03-04 11:00:00"),
      makeAlert("disk", "10.0.1.3", "2024-03-05 10:00:00", "严重", "已完成", "2024-03-05 11:00:00"),
  };
  for (auto& a : seed) ASSERT_FALSE(RepoTest::occurrences.Insert(a));
  struct Case {
    const char* what;
    alerts::AlertState list;
    // Both bounds of a range are inclusive: mem starts exactly at the upper bound of the start
    // range and ends exactly at the lower bound of the end range, and is in both results. A range
    // with one bound empty does not filter at all, so all five rows come back.
    alerts::AlertFilter f;
    // In a name filter '_' matches any one character, which is how a_b finds axb.
    std::vector<std::string> want;
  } cases[] = {
      {"all", alerts::AlertState::All, {}, {"disk", "mem", "axb", "cpu", "high_cpu_usage"}},
      {"firing", alerts::AlertState::Firing, {}, {"cpu", "high_cpu_usage"}},
      {"waiting", alerts::AlertState::Waiting, {}, {"mem", "axb"}},
      {"completed", alerts::AlertState::Completed, {}, {"disk"}},
      {"name cpu", alerts::AlertState::All, {.AlertName = "cpu"}, {"cpu", "high_cpu_usage"}},
      {"name a_b is a pattern", alerts::AlertState::All, {.AlertName = "a_b"}, {"axb"}},
      {"name is case-sensitive", alerts::AlertState::All, {.AlertName = "CPU"}, {}},
      {"ip", alerts::AlertState::All, {.IP = "10.0.1."}, {"disk", "mem", "axb"}},
      {"level", alerts::AlertState::Firing, {.Level = "警告"}, {"cpu"}},
      {"state", alerts::AlertState::Waiting, {.HandleState = "待确认"}, {"mem"}},
      {"start range", alerts::AlertState::All,
       {.StartFrom = ms("2024-03-02 00:00:00"), .StartTo = ms("2024-03-04 10:00:00")},
       {"mem", "axb", "cpu"}},
      {"start range with one end empty", alerts::AlertState::All, {.StartFrom = ms("2024-03-02 00:00:00")}, {"disk", "mem", "axb", "cpu", "high_cpu_usage"}},
      {"end range", alerts::AlertState::All,
       {.EndFrom = ms("2024-03-04 11:00:00"), .EndTo = ms("2024-03-05 12:00:00")},
       {"disk", "mem"}},
      {"waiting with filters on both alternatives", alerts::AlertState::Waiting, {.IP = "10.0.1.1"}, {"axb"}},
  };
  for (const auto& c : cases) {
    auto got = search(c.list, c.f, seed);
    ASSERT_FALSE(got.err) << c.what << ": " << got.err.text();
    EXPECT_EQ(names(got.rows), c.want) << c.what;
    EXPECT_EQ(got.total, static_cast<int64_t>(c.want.size())) << c.what;
  }
}

// The same unreadable bound has two outcomes: the firing list logs it and goes on with the filters
// read so far, the waiting list fails as a whole.
TEST_F(AlertRepoTest, UnreadableTimeText) {
  auto a = makeAlert("cpu", "10.0.0.1", "2024-03-01 10:00:00");
  auto b = makeAlert("mem", "10.0.0.2", "2024-03-01 10:00:00", "警告");
  ASSERT_FALSE(RepoTest::occurrences.Insert(a));
  ASSERT_FALSE(RepoTest::occurrences.Insert(b));
  LogCapture log("alerttime");
  // The end range is readable, but cpu has no end time and could not pass it. Finding cpu
  // therefore shows that filters after the bad range are dropped too, while the level before it
  // still keeps mem out.
  alerts::AlertFilter f{.Level = "紧急", .StartFrom = "abc", .StartTo = "123", .EndFrom = "1", .EndTo = "2"};
  auto firing = search(alerts::AlertState::Firing, f, {a, b});
  ASSERT_FALSE(firing.err);
  EXPECT_EQ(names(firing.rows), std::vector<std::string>{"cpu"}) << "filters before the bad range still apply";
  EXPECT_EQ(firing.total, 1);
  // The backslashes are part of the text looked for: the quotes around abc are escaped in the log.
  EXPECT_NE(log.Text().find("时间戳转换失败：strconv.ParseInt: parsing \\\"abc\\\": invalid syntax"), std::string::npos)
      << log.Text();
  auto waiting = search(alerts::AlertState::Waiting, f, {a, b});
  // Neither seed has ended, so an empty list would be the answer to a readable filter; only the
  // error tells the two apart.
  ASSERT_TRUE(waiting.err);
  EXPECT_NE(waiting.err.text().find("abc"), std::string::npos);
  EXPECT_TRUE(waiting.rows.empty());
}

// The counts per handle state take the given addresses exactly (10.0.0.15 is not 10.0.0.1's) and
// give one entry per stored state, a row without one included.
TEST_F(AlertRepoTest, HandleStatesAreCountedOverTheGivenAddressesOnly) {
  auto r = SQL(R"(
    INSERT INTO alerts (alert_name, group_id, ip, alert_time, alert_end_time, handle_state) VALUES
      ('a', 'g1', '10.0.0.1', '2024-03-01 10:00:00', '', '待确认'),
      ('b', 'g2', '10.0.0.1', '2024-03-01 10:00:00', '2024-03-01 11:00:00', '待确认'),
      ('c', 'g3', '10.0.0.1', '2024-03-01 10:00:00', '2024-03-01 11:00:00', '已完成'),
      ('d', 'g4', '10.0.0.1', '2024-03-01 10:00:00', '', NULL),
      ('e', 'g5', '10.0.0.2', '2024-03-01 10:00:00', '', '已确认'),
      ('f', 'g6', '10.0.0.2', '2024-03-01 10:00:00', '', '处理中'),
      ('g', 'g7', '10.0.0.15', '2024-03-01 10:00:00', '', '已确认'),
      ('h', 'g8', '10.0.0.15', '2024-03-01 10:00:00', '', '待确认'))");
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  struct {
    std::vector<std::string> ips;
    std::vector<std::string> want;  // state=count, in any order
  } cases[] = {
      {{"10.0.0.1"}, {"=1", "已完成=1", "待确认=2"}},
      {{"10.0.0.1", "10.0.0.2"}, {"=1", "处理中=1", "已完成=1", "已确认=1", "待确认=2"}},
      {{"10.0.0.15"}, {"已确认=1", "待确认=1"}},
      {{"10.0.0.9", "10.0.0"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto counts = RepoTest::occurrences.CountByHandleState(c.ips);
    ASSERT_TRUE(counts) << counts.error().text();
    std::vector<std::string> got;
    for (const auto& e : *counts) got.push_back(e.State + "=" + std::to_string(e.Count));
    // Sorted on both sides because the order of the entries is not fixed; the copy is needed as
    // the case itself is const.
    auto want = c.want;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << (c.ips.empty() ? std::string("no address") : c.ips[0]);
  }
}

// All eight threads insert the same triple, so a look for an open row followed by a separate
// insert could let several through. One must win and seven must get the duplicate error; a failure
// of another kind raises neither counter and leaves dup below 7.
TEST_F(AlertRepoTest, ConcurrentInsertsOfOneOccurrenceStoreOneRow) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0}, dup{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto a = makeAlert("race", "10.0.0.1", "2024-03-01 10:00:00");
      auto err = RepoTest::occurrences.Insert(a);
      if (!err) {
        ++ok;
      } else if (err.text().find("重复键违反唯一约束") != std::string::npos && err.kind() == ErrorKind::Duplicate) {
        ++dup;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(dup.load(), 7);
  EXPECT_EQ(SQL("SELECT count(*) FROM alerts").Stdout, "1");
}

TEST_F(AlertRepoTest, SilenceClaimIsTakenOnceThenStoredAndFoundWhenOver) {
  auto firing = makeAlert("cpu", "10.0.0.1", "2024-03-01 10:00:00", "紧急", "已确认");
  auto waiting = makeAlert("mem", "10.0.0.1", "2024-03-01 10:00:00", "紧急", "待确认");
  auto ended = makeAlert("disk", "10.0.0.2", "2024-03-01 10:00:00", "紧急", "已确认", "2024-03-01 11:00:00");
  // Goes through pointers so that the ids land in the three variables themselves, which every
  // later call uses.
  for (auto* a : {&firing, &waiting, &ended}) ASSERT_FALSE(RepoTest::occurrences.Insert(*a));

  // The outer result tells whether the call worked, the inner one whether the claim was won; a
  // claim that is won carries the triple of the occurrence.
  auto first = RepoTest::silenceClaims.Claim(firing.ID, "pending:1000", 0);
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->AlertName, "cpu");
  EXPECT_EQ((*first)->GroupId, "g-cpu");
  EXPECT_EQ((*first)->IP, "10.0.0.1");
  // A second claim, fresh or not yet stale, finds it taken; one older than the limit takes over.
  EXPECT_FALSE(*RepoTest::silenceClaims.Claim(firing.ID, "pending:1001", 999));
  // The claim in place is marked 1000. A limit of 999 leaves it alone, a limit of 1001 makes it
  // stale, and from here on pending:1002 is the holder.
  EXPECT_TRUE(*RepoTest::silenceClaims.Claim(firing.ID, "pending:1002", 1001));
  // Not confirmed, or ended: no silence to make.
  EXPECT_FALSE(*RepoTest::silenceClaims.Claim(waiting.ID, "pending:1000", 0));
  EXPECT_FALSE(*RepoTest::silenceClaims.Claim(ended.ID, "pending:1000", 0));

  // Only the holder of the claim stores the id; the occurrence is not over yet.
  EXPECT_FALSE(*RepoTest::silenceClaims.Store(firing.ID, "pending:1000", "lost"));
  auto stored = RepoTest::silenceClaims.Store(firing.ID, "pending:1002", "s-1");
  ASSERT_TRUE(stored && *stored);
  // The inner value tells whether the occurrence was already over when the id was stored.
  EXPECT_FALSE(**stored);
  // A limit of 5000 would outdate every mark used so far, so the refusal comes from the stored id
  // and not from the claim's age.
  EXPECT_FALSE(*RepoTest::silenceClaims.Claim(firing.ID, "pending:2000", 5000)) << "a stored silence is never claimed again";
  EXPECT_TRUE(RepoTest::silenceClaims.OfOccurrences({firing.ID})->empty()) << "still firing and confirmed";
  EXPECT_TRUE(RepoTest::silenceClaims.OfEnded({{"cpu", "g-cpu", "10.0.0.1"}})->empty());

  // Ended by the pull: found by its key; completed: found by its id.
  model::Alert end;
  end.AlertEndTime = "2024-03-01 12:00:00";
  ASSERT_FALSE(RepoTest::occurrences.UpdateNewest({"cpu", "g-cpu", "10.0.0.1"}, end));
  // The unknown triple adds no entry and no error.
  auto byKey = RepoTest::silenceClaims.OfEnded({{"cpu", "g-cpu", "10.0.0.1"}, {"none", "g", "10.0.0.9"}});
  ASSERT_TRUE(byKey);
  EXPECT_EQ(*byKey, (std::vector<std::pair<int64_t, std::string>>{{firing.ID, "s-1"}}));
  // The end time is cleared again so that the completed state alone makes the occurrence count as
  // over.
  SQL("UPDATE alerts SET alert_end_time = '', handle_state = '已完成' WHERE id = " + std::to_string(firing.ID));
  EXPECT_EQ(*RepoTest::silenceClaims.OfOccurrences({firing.ID, waiting.ID}),
            (std::vector<std::pair<int64_t, std::string>>{{firing.ID, "s-1"}}));

  // A claim given up leaves the occurrence without silence.
  SQL("UPDATE alerts SET handle_state = '已确认' WHERE id = " + std::to_string(waiting.ID));
  // The same occurrence was refused above while unconfirmed; confirming it is what makes the claim
  // possible.
  ASSERT_TRUE(*RepoTest::silenceClaims.Claim(waiting.ID, "pending:3000", 0));
  ASSERT_FALSE(RepoTest::silenceClaims.Release(waiting.ID, "pending:3000"));
  EXPECT_EQ(SQL("SELECT silence_id IS NULL FROM alerts WHERE id = " + std::to_string(waiting.ID)).Stdout, "t");
}
