#include "server/features/prometheus/targets.hpp"

#include <array>
#include <span>
#include <string_view>

#include "server/features/prometheus/targets_repository.hpp"

namespace vorn::service {

namespace {

// The bytes a JSON string must escape: controls, the quote, the backslash, and <, > and &
// as the other answers escape them.
constexpr auto kEscaped = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = true;
  return t;
}();

// A JSON string. Runs of characters that need no escape are copied in one piece.
void quote(std::string& out, std::string_view s, std::string_view suffix = {}) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  for (; p != end; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (!kEscaped[c]) continue;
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
  out.append(suffix);
  out.push_back('"');
}

// One group: its targets (each written with the suffix) and its three labels.
void writeGroup(std::string& out, std::span<const std::string_view> ips, std::string_view suffix,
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

// Hosts and rules alike arrive as one group each.
class GroupSink : public dao::TargetSourceSink {
 public:
  void Hosts(std::span<const std::string_view> ips) override { group(ips, {}, {}, {}); }
  void Rule(std::string_view label, std::string_view user, std::string_view dept,
            std::span<const std::string_view> ips) override {
    group(ips, label, user, dept);
  }

 protected:
  virtual void group(std::span<const std::string_view> ips, std::string_view label, std::string_view user,
                     std::string_view dept) = 0;
};

// Each group written as it arrives.
class DocumentWriter : public GroupSink {
 public:
  explicit DocumentWriter(std::string& out) : out_(out) {}
  void Reserve(size_t n) override { out_.reserve(n); }

 private:
  void group(std::span<const std::string_view> ips, std::string_view label, std::string_view user,
             std::string_view dept) override {
    out_.push_back(out_.empty() ? '[' : ',');
    writeGroup(out_, ips, kExporterPort, label, user, dept);
  }
  std::string& out_;
};

// Each group kept as a record.
class RecordCollector : public GroupSink {
 public:
  explicit RecordCollector(std::vector<MonitorObject>& groups) : groups_(groups) {}

 private:
  void group(std::span<const std::string_view> ips, std::string_view label, std::string_view user,
             std::string_view dept) override {
    MonitorObject g;
    g.Targets.reserve(ips.size());
    for (auto ip : ips) g.Targets.push_back(std::string(ip) + kExporterPort);
    g.Labels.Group = label;
    g.Labels.UserName = user;
    g.Labels.DepartmentName = dept;
    groups_.push_back(std::move(g));
  }
  std::vector<MonitorObject>& groups_;
};

}  // namespace

TargetGroups MonitorTargetsUpdate() {
  TargetGroups out;
  RecordCollector collect(out.Groups);
  out.Err = dao::ReadTargetSources(collect);
  return out;
}

Result<std::string> TargetsDocument() {
  std::string doc;
  DocumentWriter writer(doc);
  if (auto err = dao::ReadTargetSources(writer)) return err;
  doc.push_back(']');
  return doc;
}

}  // namespace vorn::service
