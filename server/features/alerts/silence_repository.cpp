/*
 * Moves an occurrence's silence_id through its states with single conditional UPDATEs, and reads
 * back which silences are to be made or expired. Each write names the state it expects in its
 * WHERE clause, so several instances can work on one table without a lock of their own: whoever
 * finds no matching row has lost the race. The order is Claim first, then Store or Release with
 * the very same claim text. The look-ups share silenceRows and treat a "pending:" value as a
 * claim, not as a silence.
 */
#include "server/features/alerts/silence_repository.hpp"

#include "server/dao/sql_internal.hpp"
#include "server/dbmanager/pg_internal.hpp"
#include "server/model/model.hpp"

namespace vorn::alerts {
using namespace dao::sql;

namespace {

// Takes the columns by position: the occurrence id first, then the text that goes with it. A query
// passed here must select them in that order.
OccurrenceSilences silenceRows(const pqxx::result& r) {
  OccurrenceSilences out;
  out.reserve(r.size());
  for (const auto& row : r) out.emplace_back(Int(row[0]), Text(row[1]));
  return out;
}

}  // namespace

Result<std::optional<SilenceTarget>> SilenceRepository::Claim(int64_t id, const std::string& claim, int64_t staleBefore) {
  std::optional<SilenceTarget> out;
  auto err = dbmanager::WithConn(pool_, [&](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    // Test and write are one statement: of two instances claiming at once, the second checks the
    // row again after the first has written, finds a fresh claim and gets no row. The digits start
    // at position 9, after the eight characters of "pending:", and 18 of them fit a bigint. With
    // staleBefore 1700000000, "pending:1699999999" is taken over and "pending:1700000000" is not.
    auto r = tx.exec_params(
        "UPDATE alerts SET silence_id = $2 WHERE id = $1 AND alert_end_time = '' AND handle_state = $4 "
        "AND (silence_id IS NULL OR (silence_id ~ '^pending:[0-9]{1,18}$' AND substr(silence_id, 9)::bigint < $3)) "
        "RETURNING alert_name, group_id, ip",
        id, claim, staleBefore, std::string(model::kStateConfirmed));
    // No row is a normal outcome, not an error: the caller gets an empty optional.
    if (r.empty()) return;
    out = SilenceTarget{Text(r[0][0]), Text(r[0][1]), Text(r[0][2])};
  });
  if (err) return err;
  return out;
}

Result<std::optional<bool>> SilenceRepository::Store(int64_t id, const std::string& claim, const std::string& silenceId) {
  std::optional<bool> over;
  auto err = dbmanager::WithConn(pool_, [&](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    // The id is written even when the occurrence is over, so that later look-ups can still find
    // the silence to expire. The row returned holds true in that case and false while the alert
    // still stands.
    auto r = tx.exec_params(
        "UPDATE alerts SET silence_id = $3 WHERE id = $1 AND silence_id = $2 "
        "RETURNING coalesce(alert_end_time, '') <> '' OR handle_state = $4",
        id, claim, silenceId, std::string(model::kStateCompleted));
    if (!r.empty()) over = r[0][0].as<bool>();
  });
  if (err) return err;
  return over;
}

vorn::Error SilenceRepository::Release(int64_t id, const std::string& claim) {
  return dbmanager::WithConn(pool_, [&](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    // Comparing with the claim keeps a late release from wiping out the claim or silence id of an
    // instance that took over. Matching no row is no error.
    tx.exec_params("UPDATE alerts SET silence_id = NULL WHERE id = $1 AND silence_id = $2", id, claim);
  });
}

Result<OccurrenceSilences> SilenceRepository::OfOccurrences(const std::vector<int64_t>& ids) {
  OccurrenceSilences out;
  if (ids.empty()) return out;
  std::vector<std::string> texts;
  for (auto id : ids) texts.push_back(std::to_string(id));
  auto err = dbmanager::WithConn(pool_, [&](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    // A claim is left out because it names nothing to expire; Store tells its holder that the
    // occurrence is over. The end or completion must be in the table before this runs.
    out = silenceRows(tx.exec_params(
        "SELECT id, silence_id FROM alerts WHERE id = ANY($1::bigint[]) AND silence_id IS NOT NULL "
        "AND silence_id NOT LIKE 'pending:%' AND (coalesce(alert_end_time, '') <> '' OR handle_state = $2)",
        dbmanager::TextArray(texts), std::string(model::kStateCompleted)));
  });
  if (err) return err;
  return out;
}

Result<OccurrenceSilences> SilenceRepository::OfEnded(const std::vector<OccurrenceKey>& keys) {
  OccurrenceSilences out;
  if (keys.empty()) return out;
  // Three parallel arrays: unnest joins them up by position, so the same index must hold the parts
  // of one key.
  std::vector<std::string> names, groups, ips;
  for (const auto& k : keys) {
    names.push_back(k.AlertName);
    groups.push_back(k.GroupId);
    ips.push_back(k.IP);
  }
  auto err = dbmanager::WithConn(pool_, [&](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    // The newest occurrence is chosen before the filter applies. If a key has occurrence 5, ended
    // with a silence, and 9, still firing, nothing comes back; filtering inside the subquery would
    // wrongly pick 5.
    out = silenceRows(tx.exec_params(
        "SELECT id, silence_id FROM ("
        "SELECT DISTINCT ON (a.alert_name, a.group_id, a.ip) a.id, a.silence_id, a.alert_end_time FROM alerts a "
        "JOIN unnest($1::text[], $2::text[], $3::text[]) AS k(n, g, i) "
        "ON a.alert_name = k.n AND a.group_id = k.g AND a.ip = k.i "
        "ORDER BY a.alert_name, a.group_id, a.ip, a.id DESC) newest "
        "WHERE silence_id IS NOT NULL AND silence_id NOT LIKE 'pending:%' AND coalesce(alert_end_time, '') <> ''",
        dbmanager::TextArray(names), dbmanager::TextArray(groups), dbmanager::TextArray(ips)));
  });
  if (err) return err;
  return out;
}

Result<OccurrenceSilences> SilenceRepository::Unsilenced(int64_t staleBefore, const std::string& confirmedSince,
                                                         size_t limit) {
  OccurrenceSilences out;
  auto err = dbmanager::WithConn(pool_, [&](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    // Uses the same test for a stale claim as Claim, which checks the row again, so a row taken by
    // another instance in between does no harm.
    out = silenceRows(tx.exec_params(
        "SELECT id, confirm_time FROM alerts WHERE alert_end_time = '' AND handle_state = $1 "
        "AND confirm_time >= $2 AND (silence_id IS NULL OR (silence_id ~ '^pending:[0-9]{1,18}$' "
        "AND substr(silence_id, 9)::bigint < $3)) ORDER BY id DESC LIMIT $4",
        std::string(model::kStateConfirmed), confirmedSince, staleBefore, static_cast<int64_t>(limit)));
  });
  if (err) return err;
  return out;
}

Result<OccurrenceSilences> SilenceRepository::OverOf(const OccurrenceSilences& silences, size_t limit) {
  OccurrenceSilences out;
  if (silences.empty()) return out;
  std::vector<std::string> ids, silenceIds;
  for (const auto& [occurrence, silence] : silences) {
    ids.push_back(std::to_string(occurrence));
    silenceIds.push_back(silence);
  }
  auto err = dbmanager::WithConn(pool_, [&](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    // Returns the silence id handed in, not the column's value: while the column holds a claim,
    // the list is the one place that names the silence. A row with a null silence_id never
    // matches.
    out = silenceRows(tx.exec_params(
        "SELECT a.id, k.s FROM alerts a JOIN unnest($1::bigint[], $2::text[]) AS k(i, s) ON a.id = k.i "
        "WHERE (a.silence_id = k.s OR a.silence_id LIKE 'pending:%') "
        "AND (coalesce(a.alert_end_time, '') <> '' OR a.handle_state = $3) ORDER BY a.id LIMIT $4",
        dbmanager::TextArray(ids), dbmanager::TextArray(silenceIds), std::string(model::kStateCompleted),
        static_cast<int64_t>(limit)));
  });
  if (err) return err;
  return out;
}

}  // namespace vorn::alerts
