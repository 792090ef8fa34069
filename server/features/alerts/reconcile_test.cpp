// The pull's cycles over a store kept in memory, at fixed times.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "server/features/alerts/apply_cycle.hpp"

using namespace vorn;
using namespace vorn::alerts;

namespace {

// The times of three successive cycles, 30 seconds apart, in the text form the stored times have.
// An expected end time thus tells which cycle noticed the end.
constexpr const char* kT1 = "2025-01-01 10:00:00";
constexpr const char* kT2 = "2025-01-01 10:00:30";
constexpr const char* kT3 = "2025-01-01 10:01:00";

// A firing entry of group G. The default activeAt, 16:00 UTC on 31 December, is midnight of 1
// January at UTC+8, so a start stored without the conversion would differ in both date and hour
// from the expected "2025-01-01 00:00:00".
AlertResponse firing(const std::string& name, const std::string& instance, const std::string& summary = "s",
                     const std::string& activeAt = "2024-12-31T16:00:00Z") {
  AlertResponse a;
  a.labels.alertname = name;
  a.labels.group = "G";
  a.labels.instance = instance;
  a.labels.severity = "紧急";
  a.annotations.summary = summary;
  a.state = "firing";
  a.activeAt = activeAt;
  return a;
}

// Both overloads give the text getAlertKey gives for a carried entry, so the failure sets, the
// logged calls and the carried keys can all be written alike.
std::string keyText(const OccurrenceKey& k) { return k.AlertName + "--" + k.GroupId + "--" + k.IP; }
std::string keyText(const model::Alert& a) { return a.AlertName + "--" + a.GroupId + "--" + a.IP; }

// The stored occurrences, with the table's unique key (name, group, address, end time).
class FakeStore : public OccurrenceStore {
 public:
  std::vector<model::Alert> rows;
  // Matched by key alone: an insert listed here fails whether the row is still open or already
  // ended.
  std::set<std::string> failInsert, failEnd;  // keys whose writes fail
  // The writes tried in the running cycle, in order. Each is logged before it can fail, so failed
  // attempts are seen too.
  std::vector<std::string> calls;

  Result<std::vector<model::Alert>> Open() override {
    std::vector<model::Alert> open;
    for (const auto& r : rows)
      if (r.AlertEndTime.empty()) open.push_back(r);
    return open;
  }
  vorn::Error Insert(model::Alert& row) override {
    calls.push_back("insert " + keyText(row) + " " + row.AlertTime + (row.AlertEndTime.empty() ? "" : " ended " + row.AlertEndTime));
    // A plain error stands for a database that is away; only the unique key below answers with the
    // Duplicate kind, which the cycle treats as stored already.
    if (failInsert.count(keyText(row))) return vorn::Error("connection refused");
    // The end time belongs to the key: a row ended at kT2 does not block a new open row of the
    // same alert, but a second open row is refused.
    for (const auto& r : rows) {
      if (keyText(r) == keyText(row) && r.AlertEndTime == row.AlertEndTime) {
        return vorn::Error("重复键违反唯一约束", ErrorKind::Duplicate);
      }
    }
    // The id goes into the caller's row as well as the stored copy. Rows are only ever appended,
    // so size plus one stays unique.
    row.ID = static_cast<int64_t>(rows.size()) + 1;
    rows.push_back(row);
    return {};
  }
  vorn::Error End(const OccurrenceKey& key, const std::string& endTime) override {
    calls.push_back("end " + keyText(key) + " " + endTime);
    if (failEnd.count(keyText(key))) return vorn::Error("connection refused");
    // Searched from the newest row back, so that an earlier, already ended occurrence of the key
    // keeps its own end time. A key without a row still counts as success.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      if (keyText(*it) == keyText(key)) {
        it->AlertEndTime = endTime;
        break;
      }
    }
    return {};
  }
  vorn::Error SumCounts() override { return {}; }

  // Runs one cycle from previous; the calls it made.
  std::vector<std::string> cycle(std::vector<CarriedAlert>& previous, std::vector<AlertResponse> current,
                                 const std::string& now, std::vector<OccurrenceKey>* ended = nullptr) {
    calls.clear();
    // The state is moved in and replaced by what the cycle carries, so calling this again with the
    // same vector runs the next cycle.
    previous = processAlerts(PreviousState(std::move(previous)), std::move(current), *this, now, nullptr, ended);
    return calls;
  }
};

// Sorted, so the expectations do not depend on the order in which entries were carried; the suffix
// marks those still waiting to be stored.
std::vector<std::string> keysOf(const std::vector<CarriedAlert>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(getAlertKey(a) + (a.unsaved ? " unsaved" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

using Calls = std::vector<std::string>;

}  // namespace

// Both lists are given out of key order and walked as a, b against a, c. The a entries meet once
// the port is dropped, b finds only the greater c and is ended, and c is left over as new.
TEST(ReconcileTest, PlanOfAFirstCycleAgainstStoredRows) {
  model::Alert still, gone;
  still.AlertName = "a", still.GroupId = "G", still.IP = "10.0.0.1";
  gone.AlertName = "b", gone.GroupId = "G", gone.IP = "10.0.0.1";
  auto plan = Reconcile(PreviousState(std::vector<model::Alert>{gone, still}),
                        {firing("c", "10.0.0.3"), firing("a", "10.0.0.1:9100")}, kT1);
  ASSERT_EQ(plan.carried.size(), 1u);
  EXPECT_EQ(getAlertKey(plan.carried[0]), "a--G--10.0.0.1") << "still firing: carried, not stored again";
  ASSERT_EQ(plan.toEnd.size(), 1u);
  EXPECT_EQ(getAlertKey(plan.toEnd[0]), "b--G--10.0.0.1");
  ASSERT_EQ(plan.toInsert.size(), 1u);
  EXPECT_EQ(getAlertKey(plan.toInsert[0].alert), "c--G--10.0.0.3");
  ASSERT_TRUE(plan.toInsert[0].start.ok());
  EXPECT_EQ(*plan.toInsert[0].start, "2025-01-01 00:00:00");
  EXPECT_TRUE(plan.toStoreEnded.empty());
}

// The second cycle reports only a, so b is ended with that cycle's time and its key is handed out
// through the ended list.
TEST(ReconcileTest, NewEndedAndSameKeyTwice) {
  FakeStore store;
  std::vector<CarriedAlert> state;
  // Two entries of one key (another port of the same host): the later one counts.
  EXPECT_EQ(store.cycle(state, {firing("a", "10.0.0.1:9100", "first"), firing("a", "10.0.0.1:9200", "later"),
                                firing("b", "10.0.0.2")}, kT1),
            (Calls{"insert a--G--10.0.0.1 2025-01-01 00:00:00", "insert b--G--10.0.0.2 2025-01-01 00:00:00"}));
  ASSERT_EQ(store.rows.size(), 2u);
  EXPECT_EQ(store.rows[0].Summary, "later");
  EXPECT_EQ(store.rows[0].HandleState, model::kStateToConfirm);
  EXPECT_EQ(store.rows[0].AlertLevel, "紧急");

  std::vector<OccurrenceKey> ended;
  EXPECT_EQ(store.cycle(state, {firing("a", "10.0.0.1:9100")}, kT2, &ended), (Calls{"end b--G--10.0.0.2 " + std::string(kT2)}));
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(keyText(ended[0]), "b--G--10.0.0.2");
  EXPECT_EQ(keysOf(state), (std::vector<std::string>{"a--G--10.0.0.1"}));
  EXPECT_TRUE(store.cycle(state, {firing("a", "10.0.0.1:9100")}, kT3).empty()) << "nothing changed, nothing written";
}

// After the second cycle nothing is carried, so the same key counts as new. Its insert passes the
// unique key because the first row now has an end time, and 02:00 UTC is stored as 10:00.
TEST(ReconcileTest, AnAlertThatStopsAndFiresAgainIsANewOccurrence) {
  FakeStore store;
  std::vector<CarriedAlert> state;
  store.cycle(state, {firing("a", "10.0.0.1")}, kT1);
  store.cycle(state, {}, kT2);
  EXPECT_EQ(store.cycle(state, {firing("a", "10.0.0.1", "s", "2025-01-01T02:00:00Z")}, kT3),
            (Calls{"insert a--G--10.0.0.1 2025-01-01 10:00:00"}));
  ASSERT_EQ(store.rows.size(), 2u);
  EXPECT_EQ(store.rows[0].AlertEndTime, kT2);
  EXPECT_EQ(store.rows[1].AlertEndTime, "");
}

// In the second cycle b is written before a although a sorts first: occurrences that ended unsaved
// are stored ahead of the inserts of firing ones.
TEST(ReconcileTest, AFailedInsertIsCarriedAndStoredLaterOrEndedBeforeItWasStored) {
  FakeStore store;
  std::vector<CarriedAlert> state;
  store.failInsert = {"a--G--10.0.0.1", "b--G--10.0.0.2"};
  store.cycle(state, {firing("a", "10.0.0.1"), firing("b", "10.0.0.2")}, kT1);
  EXPECT_EQ(keysOf(state), (std::vector<std::string>{"a--G--10.0.0.1 unsaved", "b--G--10.0.0.2 unsaved"}));
  EXPECT_TRUE(store.rows.empty());

  store.failInsert.clear();
  // a still fires: stored as firing; b stopped: stored as an occurrence that ended now.
  EXPECT_EQ(store.cycle(state, {firing("a", "10.0.0.1")}, kT2),
            (Calls{"insert b--G--10.0.0.2 2025-01-01 00:00:00 ended " + std::string(kT2),
                   "insert a--G--10.0.0.1 2025-01-01 00:00:00"}));
  EXPECT_EQ(keysOf(state), (std::vector<std::string>{"a--G--10.0.0.1"}));
  EXPECT_TRUE(store.cycle(state, {firing("a", "10.0.0.1")}, kT3).empty());
}

// The end time is set once, when the entry is first missed at kT2, and travels with the carried
// entry. The attempt at kT3 therefore still writes kT2.
TEST(ReconcileTest, EndedOccurrencesWaitingForTheDatabaseAreTriedOncePerCycleInTheirOrder) {
  FakeStore store;
  std::vector<CarriedAlert> state;
  store.failInsert = {"a--G--10.0.0.1", "b--G--10.0.0.2"};
  store.cycle(state, {firing("a", "10.0.0.1"), firing("b", "10.0.0.2")}, kT1);
  // Both stop while the database is away: the first failure ends the cycle's attempts.
  EXPECT_EQ(store.cycle(state, {}, kT2), (Calls{"insert a--G--10.0.0.1 2025-01-01 00:00:00 ended " + std::string(kT2)}));
  EXPECT_EQ(keysOf(state), (std::vector<std::string>{"a--G--10.0.0.1 unsaved", "b--G--10.0.0.2 unsaved"}));
  store.failInsert.clear();
  EXPECT_EQ(store.cycle(state, {}, kT3), (Calls{"insert a--G--10.0.0.1 2025-01-01 00:00:00 ended " + std::string(kT2),
                                                "insert b--G--10.0.0.2 2025-01-01 00:00:00 ended " + std::string(kT2)}))
      << "stored with the time they ended, not the time they were stored";
  EXPECT_TRUE(state.empty());
}

// The entry is carried without an unsaved part, since its row exists. The next cycle finds it
// missing afresh and writes its own time, so the end stored is kT3 and not kT2, unlike an
// occurrence that was never stored.
TEST(ReconcileTest, AFailedEndWriteIsCarriedAndWrittenAtTheNextCycle) {
  FakeStore store;
  std::vector<CarriedAlert> state;
  store.cycle(state, {firing("a", "10.0.0.1")}, kT1);
  store.failEnd = {"a--G--10.0.0.1"};
  std::vector<OccurrenceKey> ended;
  store.cycle(state, {}, kT2, &ended);
  EXPECT_TRUE(ended.empty()) << "not told before it is written";
  EXPECT_EQ(keysOf(state), (std::vector<std::string>{"a--G--10.0.0.1"}));
  store.failEnd.clear();
  EXPECT_EQ(store.cycle(state, {}, kT3, &ended), (Calls{"end a--G--10.0.0.1 " + std::string(kT3)}));
  EXPECT_EQ(ended.size(), 1u);
  EXPECT_TRUE(state.empty());
}

TEST(ReconcileTest, AnOccurrenceStoredByAnotherInstanceIsNotTriedAgain) {
  FakeStore store;
  model::Alert other;
  other.AlertName = "a", other.GroupId = "G", other.IP = "10.0.0.1";
  // An open row this state knows nothing of: the insert meets the unique key and gets Duplicate,
  // after which the entry is carried like one stored here and the next cycle writes nothing.
  store.rows.push_back(other);
  std::vector<CarriedAlert> state;
  EXPECT_EQ(store.cycle(state, {firing("a", "10.0.0.1")}, kT1), (Calls{"insert a--G--10.0.0.1 2025-01-01 00:00:00"}));
  EXPECT_EQ(keysOf(state), (std::vector<std::string>{"a--G--10.0.0.1"})) << "carried as stored";
  EXPECT_TRUE(store.cycle(state, {firing("a", "10.0.0.1")}, kT2).empty());
  EXPECT_EQ(store.rows.size(), 1u);
}

// The host is taken without port or brackets, and a bare IPv6 address is not cut at its last
// colon. A start at +08:00 keeps its clock time. An unreadable start leads to no write and nothing
// carried.
TEST(ReconcileTest, AddressesAndStartTimes) {
  struct Case {
    const char* what;
    AlertResponse entry;
    Calls want;
    std::vector<std::string> carried;
  } cases[] = {
      {"IPv6 instance", firing("a", "[fd00::7]:9100"), {"insert a--G--fd00::7 2025-01-01 00:00:00"}, {"a--G--fd00::7"}},
      {"IPv6 without port", firing("a", "fd00::7"), {"insert a--G--fd00::7 2025-01-01 00:00:00"}, {"a--G--fd00::7"}},
      {"no port", firing("a", "host-1"), {"insert a--G--host-1 2025-01-01 00:00:00"}, {"a--G--host-1"}},
      {"offset start", firing("a", "10.0.0.1", "s", "2025-01-01T09:30:00+08:00"),
       {"insert a--G--10.0.0.1 2025-01-01 09:30:00"}, {"a--G--10.0.0.1"}},
      {"bad activeAt: left out, tried again", firing("a", "10.0.0.1", "s", "yesterday"), {}, {}},
      {"empty activeAt", firing("a", "10.0.0.1", "s", ""), {}, {}},
  };
  // A fresh store and state for each case, as several share a key and would otherwise be taken as
  // carried or refused as duplicates.
  for (auto& c : cases) {
    FakeStore store;
    std::vector<CarriedAlert> state;
    EXPECT_EQ(store.cycle(state, {c.entry}, kT1), c.want) << c.what;
    EXPECT_EQ(keysOf(state), c.carried) << c.what;
  }
  // A bad start next to a good one costs only that entry; fixed, it is stored.
  FakeStore store;
  std::vector<CarriedAlert> state;
  // The entry named bad is not carried, so with a readable start it is simply new in the second
  // cycle, while good is carried and causes no second insert.
  EXPECT_EQ(store.cycle(state, {firing("bad", "10.0.0.1", "s", "x"), firing("good", "10.0.0.2")}, kT1),
            (Calls{"insert good--G--10.0.0.2 2025-01-01 00:00:00"}));
  EXPECT_EQ(store.cycle(state, {firing("bad", "10.0.0.1"), firing("good", "10.0.0.2")}, kT2),
            (Calls{"insert bad--G--10.0.0.1 2025-01-01 00:00:00"}));
}
