#include "server/service/targets.hpp"

#include "server/dao/dao.hpp"

namespace vorn::service {

vorn::Error MonitorTargetsUpdate(std::vector<MonitorObject>& groups) {
  groups.clear();
  std::vector<std::string> hosts;
  std::vector<dao::RuleTargetsRow> rules;
  if (auto err = dao::TargetSources(hosts, rules)) return err;
  groups.reserve(rules.size() + 1);
  MonitorObject all;
  all.Targets.reserve(hosts.size());
  for (auto& ip : hosts) all.Targets.push_back(std::move(ip) + kExporterPort);
  groups.push_back(std::move(all));
  for (auto& r : rules) {
    MonitorObject g;
    g.Targets.reserve(r.IPs.size());
    for (auto& ip : r.IPs) g.Targets.push_back(std::move(ip) + kExporterPort);
    g.Labels.Group = std::move(r.AlertLabel);
    g.Labels.UserName = std::move(r.UserName);
    g.Labels.DepartmentName = std::move(r.DepartmentName);
    groups.push_back(std::move(g));
  }
  return {};
}

namespace {

// A JSON string with <, > and & escaped as the other answers have them. Runs of characters
// that need no escape are copied in one piece.
void quote(std::string& out, const std::string& s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  for (; p != end; ++p) {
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
  out.push_back('"');
}

}  // namespace

std::string TargetsText(const std::vector<MonitorObject>& groups) {
  std::string out;
  size_t size = 2;
  for (const auto& g : groups) size += 80 + g.Targets.size() * 24;
  out.reserve(size);
  out.push_back('[');
  bool firstGroup = true;
  for (const auto& g : groups) {
    if (!firstGroup) out.push_back(',');
    firstGroup = false;
    out += "{\"targets\":";
    if (g.Targets.empty()) {
      out += "null";
    } else {
      out.push_back('[');
      for (size_t i = 0; i < g.Targets.size(); ++i) {
        if (i) out.push_back(',');
        quote(out, g.Targets[i]);
      }
      out.push_back(']');
    }
    out += ",\"labels\":{\"group\":";
    quote(out, g.Labels.Group);
    out += ",\"userName\":";
    quote(out, g.Labels.UserName);
    out += ",\"departmentName\":";
    quote(out, g.Labels.DepartmentName);
    out += "}}";
  }
  out.push_back(']');
  return out;
}

}  // namespace vorn::service
