/*
 * Builds the JSON list of scrape targets from the host and rule rows. walkGroups reads and decodes
 * the rows and hands each group to a callback: MonitorTargetsUpdate turns the groups into records,
 * while TargetsDocument writes them straight to text. TargetsText writes such records through the
 * same writeGroup. Records already carry the port in each target, so it passes an empty suffix
 * where TargetsDocument passes the port, and both give the same text.
 */
#include "server/service/targets.hpp"

#include <boost/json.hpp>

#include <string_view>

#include "server/dao/dao.hpp"

namespace vorn::service {

namespace {

// A JSON string with <, > and & escaped as the other answers have them. Runs of characters
// that need no escape are copied in one piece.
void quote(std::string& out, std::string_view s, std::string_view suffix = {}) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  // Start of the stretch not yet copied. For a<b, reaching < copies a, adds the escape and moves
  // run to b, which the append after the loop copies.
  const char* run = p;
  for (; p != end; ++p) {
    // Without the unsigned cast, bytes of multi-byte UTF-8 text could be negative, fall below 0x20
    // and be escaped one by one; this way they are copied as they are.
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') continue;
    out.append(run, static_cast<size_t>(p - run));
    run = p + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: {
        char esc[7] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15], 0};
        out.append(esc, 6);
      }
    }
  }
  out.append(run, static_cast<size_t>(end - run));
  // Goes inside the quotes unescaped, so a suffix must not contain characters that need escaping.
  out.append(suffix);
  out.push_back('"');
}

// One group: its targets (each written with the suffix) and its three labels.
void writeGroup(std::string& out, const std::vector<std::string_view>& ips, std::string_view suffix,
                std::string_view group, std::string_view user, std::string_view dept) {
  out += "{\"targets\":";
  if (ips.empty()) {
    out += "null";
  } else {
    out.push_back('[');
    for (size_t i = 0; i < ips.size(); ++i) {
      if (i) out.push_back(',');
      quote(out, ips[i], suffix);
    }
    out.push_back(']');
  }
  out += ",\"labels\":{\"group\":";
  quote(out, group);
  out += ",\"userName\":";
  quote(out, user);
  out += ",\"departmentName\":";
  quote(out, dept);
  out += "}}";
}

// Anything but a string reads as empty text. The view points into v and must not outlive it.
std::string_view textOf(const boost::json::value& v) {
  return v.is_string() ? std::string_view(v.get_string()) : std::string_view();
}

}  // namespace

std::string TargetsText(const std::vector<MonitorObject>& groups) {
  std::string out = "[";
  std::vector<std::string_view> ips;
  for (size_t g = 0; g < groups.size(); ++g) {
    if (g) out.push_back(',');
    ips.assign(groups[g].Targets.begin(), groups[g].Targets.end());
    writeGroup(out, ips, "", groups[g].Labels.Group, groups[g].Labels.UserName, groups[g].Labels.DepartmentName);
  }
  out.push_back(']');
  return out;
}

namespace {

// Reads the target rows and hands each group to f(addresses, group, user, department): first
// the monitored hosts without labels, then one group per rule. The addresses are host parts;
// the views live until f returns.
template <class F>
vorn::Error walkGroups(F&& f, size_t* sizeHint = nullptr) {
  std::string hostsJSON, rulesJSON;
  if (auto err = dao::TargetSourcesText(hostsJSON, rulesJSON)) return err;
  // Set before the first call of f, so the callback can already use it. Texts of 1000 and 500
  // bytes give 3128.
  if (sizeHint) *sizeHint = hostsJSON.size() * 2 + rulesJSON.size() * 2 + 128;
  // The decoded rows live in one arena for the length of this call.
  boost::json::monotonic_resource arena(hostsJSON.size() + rulesJSON.size() + 4096);
  boost::system::error_code ec;
  // Both values draw their memory from the arena, which is declared ahead of them so that it is
  // destroyed after them.
  boost::json::value hosts = boost::json::parse(hostsJSON, ec, &arena);
  if (ec || !hosts.is_array()) return vorn::Error("decoding the target rows: " + ec.message());
  boost::json::value rules = boost::json::parse(rulesJSON, ec, &arena);
  if (ec || !rules.is_array()) return vorn::Error("decoding the target rows: " + ec.message());
  std::vector<std::string_view> ips;
  for (const auto& ip : hosts.get_array()) ips.push_back(textOf(ip));
  // Runs even when no host is monitored, so f is called at least once on every successful walk.
  f(ips, std::string_view(), std::string_view(), std::string_view());
  for (const auto& row : rules.get_array()) {
    // A row holds group, user, department and addresses, in that order. A bad one ends the walk
    // after f has seen earlier groups, so callers must discard what they gathered.
    if (!row.is_array() || row.get_array().size() < 4) return vorn::Error("decoding the target rows: bad row");
    const auto& a = row.get_array();
    ips.clear();
    // A rule whose address column is not an array still yields a group, with no targets.
    if (a[3].is_array())
      for (const auto& ip : a[3].get_array()) ips.push_back(textOf(ip));
    f(ips, textOf(a[0]), textOf(a[1]), textOf(a[2]));
  }
  return {};
}

}  // namespace

vorn::Error MonitorTargetsUpdate(std::vector<MonitorObject>& groups) {
  // The caller's list is empty after a failure; groups read before the error stay in the local
  // list and are dropped.
  groups.clear();
  std::vector<MonitorObject> read;
  auto err = walkGroups([&](const std::vector<std::string_view>& ips, std::string_view group, std::string_view user,
                            std::string_view dept) {
    MonitorObject g;
    g.Targets.reserve(ips.size());
    // Records must own their text, since the views end with the walk.
    for (auto ip : ips) g.Targets.push_back(std::string(ip) + kExporterPort);
    g.Labels.Group = group;
    g.Labels.UserName = user;
    g.Labels.DepartmentName = dept;
    read.push_back(std::move(g));
  });
  if (err) return err;
  groups = std::move(read);
  return {};
}

vorn::Error TargetsDocument(std::string& out) {
  std::string doc;
  size_t hint = 0;
  bool first = true;
  auto err = walkGroups(
      [&](const std::vector<std::string_view>& ips, std::string_view group, std::string_view user,
          std::string_view dept) {
        if (first) {
          // The size is known only once the rows are read, so the space is reserved in the first
          // callback, not before the walk.
          doc.reserve(hint);
          doc.push_back('[');
        } else {
          doc.push_back(',');
        }
        first = false;
        writeGroup(doc, ips, kExporterPort, group, user, dept);
      },
      &hint);
  if (err) return err;
  // The opening bracket is sure to be there, because a successful walk has made its first call. On
  // an error out keeps its old text.
  doc.push_back(']');
  out = std::move(doc);
  return {};
}

}  // namespace vorn::service
