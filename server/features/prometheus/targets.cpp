#include "server/features/prometheus/targets.hpp"

#include <span>
#include <string_view>

#include "server/features/prometheus/targets_repository.hpp"
#include "server/utils/jsonutil.hpp"

namespace vorn::service {

namespace {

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
      utils::AppendJSONString(out, ips[i], suffix);
    }
    out.push_back(']');
  }
  out += ",\"labels\":{\"group\":";
  utils::AppendJSONString(out, group);
  out += ",\"userName\":";
  utils::AppendJSONString(out, user);
  out += ",\"departmentName\":";
  utils::AppendJSONString(out, dept);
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
