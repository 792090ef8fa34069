// The alert list computed in the database against the same list read whole and filtered here:
// every request of a table of requests gives the same answer both ways.
#include <algorithm>
#include <cctype>
#include <ctime>
#include <functional>
#include <set>

#include "repo_fixture.hpp"
#include "server/features/alerts/alerts.hpp"
#include "server/utils/timeutil.hpp"

using namespace vorn;
using namespace vorn::testing;

namespace {

class AlertListTest : public RepoTest {
 protected:
  // 600 occurrences over 12 hosts in every state, newest with the highest id; a few hosts whose
  // address holds a visible one as a prefix (10.0.0.15 beside 10.0.0.1).
  void SetUp() override {
    RepoTest::SetUp();
    auto r = SQL(R"(
      INSERT INTO alerts (alert_name, group_id, ip, user_name, department_name, alert_level, summary, metric,
                          description, alert_time, alert_end_time, confirm_time, complete_time, handle_state)
      SELECT 'rule-' || (g % 7), 'g' || g, '10.0.0.' || (g % 12 + 1), 'alice', 'ops',
             (ARRAY['紧急','严重','中等严重','警告','测试'])[g % 5 + 1], 's', 'cpu使用率', 'd',
             to_char(timestamp '2024-05-01 00:00:00' + g * interval '1 hour', 'YYYY-MM-DD HH24:MI:SS'),
             CASE WHEN g % 3 = 0 THEN '' ELSE to_char(timestamp '2024-05-01 00:30:00' + g * interval '1 hour',
                                                       'YYYY-MM-DD HH24:MI:SS') END,
             '', '', (ARRAY['待确认','已确认','已完成'])[g % 4 % 3 + 1]
      FROM generate_series(1, 600) g)");
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  }
};

// Epoch milliseconds of a Shanghai wall-clock time.
std::string ms(const std::string& shanghai) {
  return AdminSQL("SELECT (extract(epoch from '" + shanghai + "+08'::timestamptz) * 1000)::bigint").Stdout;
}

// A time filter's bounds as the stored texts read them (Shanghai wall clock, UTC+8 all year),
// or the error of the first bound that is not epoch milliseconds.
Result<std::pair<std::string, std::string>> bounds(const std::string& from, const std::string& to) {
  std::pair<std::string, std::string> out;
  for (auto [ms, text] : {std::pair{&from, &out.first}, std::pair{&to, &out.second}}) {
    const bool digits = !ms->empty() && std::all_of(ms->begin(), ms->end(), [](unsigned char c) { return std::isdigit(c); });
    if (!digits) return utils::UnixTimeToShanghai(*ms).error();
    std::time_t secs = static_cast<std::time_t>(std::stoll(*ms) / 1000 + 8 * 3600);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    *text = buf;
  }
  return out;
}

using Pred = std::function<bool(const model::Alert&)>;

// The field filters of a search, in their order; a time range whose bounds cannot be read ends
// them there and gives its error.
std::pair<std::vector<Pred>, vorn::Error> fieldFilters(const alerts::AlertFilter& f) {
  std::vector<Pred> out;
  // LIKE '%text%': the texts of the table hold no pattern character.
  auto contains = [](const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; };
  if (!f.AlertName.empty()) out.push_back([=](const model::Alert& a) { return contains(a.AlertName, f.AlertName); });
  if (!f.IP.empty()) out.push_back([=](const model::Alert& a) { return contains(a.IP, f.IP); });
  if (!f.Level.empty()) out.push_back([=](const model::Alert& a) { return a.AlertLevel == f.Level; });
  if (!f.HandleState.empty()) out.push_back([=](const model::Alert& a) { return a.HandleState == f.HandleState; });
  const std::pair<std::string model::Alert::*, std::pair<std::string, std::string>> ranges[] = {
      {&model::Alert::AlertTime, {f.StartFrom, f.StartTo}}, {&model::Alert::AlertEndTime, {f.EndFrom, f.EndTo}}};
  for (const auto& entry : ranges) {
    const auto field = entry.first;
    const auto& range = entry.second;
    if (range.first.empty() || range.second.empty()) continue;
    auto b = bounds(range.first, range.second);
    if (!b) return {out, b.error()};
    out.push_back([field, b = *b](const model::Alert& a) {
      const std::string& t = a.*field;
      return !t.empty() && t >= b.first && t <= b.second;
    });
  }
  return {out, {}};
}

bool all(const std::vector<Pred>& preds, const model::Alert& a) {
  return std::all_of(preds.begin(), preds.end(), [&](const Pred& p) { return p(a); });
}

// The reference answer: every stored row read, then filtered, counted and paged here.
Result<alerts::AlertListAnswer> filtered(const std::vector<std::string>& ips, const alerts::AlertListRequest& req) {
  auto stored = RepoTest::occurrences.All();
  if (!stored) return stored.error();
  std::vector<model::Alert> rows = std::move(stored->Rows);
  std::sort(rows.begin(), rows.end(), [](const model::Alert& x, const model::Alert& y) { return x.ID > y.ID; });

  Pred keep = [](const model::Alert&) { return true; };
  if (req.Search) {
    auto built = fieldFilters(req.Filter);
    const std::vector<Pred> preds = std::move(built.first);
    const vorn::Error err = built.second;
    if (req.AlertState == "待处理") {
      // Ended and confirmed or waiting to be: the filters must all read on both alternatives.
      if (err) return err;
      keep = [preds](const model::Alert& a) {
        return !a.AlertEndTime.empty() && (a.HandleState == "已确认" || a.HandleState == "待确认") &&
               all(preds, a);
      };
    } else if (req.AlertState == "活跃") {
      keep = [preds](const model::Alert& a) { return a.AlertEndTime.empty() && all(preds, a); };
    } else if (req.AlertState == "已处理") {
      keep = [preds](const model::Alert& a) { return a.HandleState == "已完成" && all(preds, a); };
    } else {
      keep = [preds](const model::Alert& a) { return all(preds, a); };
    }
  }
  const std::set<std::string> visible(ips.begin(), ips.end());
  alerts::AlertListAnswer out;
  for (const auto& r : rows)
    if (visible.count(r.IP) && keep(r)) out.Rows.push_back(r);
  out.Total = static_cast<int64_t>(out.Rows.size());
  out.Q = req.Q;
  if (!req.Paged) return out;
  auto page = utils::DataPaging(out.Q, out.Rows, out.Total);
  if (!page) {
    out.Rows.clear();
    out.PagingError = page.error();
    return out;
  }
  out.Rows = std::move(*page);
  return out;
}

std::string describe(const alerts::AlertListRequest& r) {
  return "search=" + std::to_string(r.Search) + " paged=" + std::to_string(r.Paged) + " state=" + r.AlertState +
         " name=" + r.Filter.AlertName + " ip=" + r.Filter.IP + " level=" + r.Filter.Level + " handle=" +
         r.Filter.HandleState + " start=" + r.Filter.StartFrom + ".." + r.Filter.StartTo + " end=" + r.Filter.EndFrom +
         ".." + r.Filter.EndTo + " size=" + std::to_string(r.Q.PageSize) + " page=" + std::to_string(r.Q.CurrentPage);
}

}  // namespace

TEST_F(AlertListTest, DatabaseAndFilteredListsAgree) {
  const std::vector<std::vector<std::string>> visibility = {
      {"10.0.0.1", "10.0.0.2", "10.0.0.5"}, {}, {"10.0.0.1"}, {"10.0.0.7", "10.0.0.99"}};
  std::vector<alerts::AlertListRequest> requests;
  auto add = [&](auto&& fill) {
    alerts::AlertListRequest r;
    fill(r);
    requests.push_back(r);
  };
  const std::string from = ms("2024-05-03 00:00:00"), to = ms("2024-05-10 00:00:00");
  for (bool paged : {true, false}) {
    add([&](auto& r) { r.Paged = paged; });
    for (const char* state : {"活跃", "待处理", "已处理", "其他", ""}) {
      add([&](auto& r) { r.Paged = paged; r.Search = true; r.AlertState = state; });
    }
    add([&](auto& r) { r.Paged = paged; r.Search = true; r.Filter.IP = "10.0.0.1"; });
    add([&](auto& r) { r.Paged = paged; r.Search = true; r.Filter.AlertName = "rule-3"; r.Filter.Level = "测试"; });
    add([&](auto& r) { r.Paged = paged; r.Search = true; r.AlertState = "待处理"; r.Filter.HandleState = "已确认"; });
    add([&](auto& r) { r.Paged = paged; r.Search = true; r.Filter.StartFrom = from; r.Filter.StartTo = to; });
    add([&](auto& r) { r.Paged = paged; r.Search = true; r.AlertState = "待处理"; r.Filter.StartFrom = from; r.Filter.StartTo = to; });
    add([&](auto& r) { r.Paged = paged; r.Search = true; r.Filter.EndFrom = from; r.Filter.EndTo = to; r.Filter.StartFrom = from; });
    add([&](auto& r) { r.Paged = paged; r.Search = true; r.AlertState = "活跃"; r.Filter.StartFrom = "x"; r.Filter.StartTo = to; });
    add([&](auto& r) { r.Paged = paged; r.Search = true; r.AlertState = "待处理"; r.Filter.StartFrom = "x"; r.Filter.StartTo = to; });
  }
  // Pages: defaults, later pages, the last partial one, exactly at the end, past the end.
  for (const auto& sp : std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {10, 2}, {7, 3}, {50, 3}, {25, 6}, {10, 100}, {-3, -1}}) {
    const int64_t size = sp.first, page = sp.second;
    add([&](auto& r) { r.Q.PageSize = size; r.Q.CurrentPage = page; });
    add([&](auto& r) { r.Search = true; r.AlertState = "待处理"; r.Q.PageSize = size; r.Q.CurrentPage = page; });
  }

  int compared = 0;
  for (const auto& ips : visibility) {
    for (const auto& req : requests) {
      auto sql = alerts::ListAlerts(RepoTest::occurrences, ips, req);
      auto ref = filtered(ips, req);
      const std::string what = describe(req) + " ips=" + std::to_string(ips.size());
      ASSERT_EQ(sql.ok(), ref.ok()) << what << ": " << sql.error().text() << " / " << ref.error().text();
      if (!sql.ok()) {
        EXPECT_EQ(sql.error().text(), ref.error().text()) << what;
        ++compared;
        continue;
      }
      EXPECT_EQ(sql->PagingError.text(), ref->PagingError.text()) << what;
      EXPECT_EQ(sql->Total, ref->Total) << what;
      EXPECT_EQ(sql->Q.PageSize, ref->Q.PageSize) << what;
      EXPECT_EQ(sql->Q.CurrentPage, ref->Q.CurrentPage) << what;
      EXPECT_EQ(sql->Rows, ref->Rows) << what;
      ++compared;
    }
  }
  EXPECT_EQ(compared, static_cast<int>(visibility.size() * requests.size()));

  // The table does what the cases assume: a non-empty answer, an exact-address filter.
  auto some = alerts::ListAlerts(RepoTest::occurrences, {"10.0.0.1"}, requests[0]);
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(some->Total, 50);
  for (const auto& a : some->Rows) EXPECT_EQ(a.IP, "10.0.0.1");
  EXPECT_EQ(some->Rows.size(), 10u);
  EXPECT_GT(some->Rows[0].ID, some->Rows[1].ID) << "newest first";
}
