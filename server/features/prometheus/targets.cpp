#include "server/features/prometheus/targets.hpp"

#include <string_view>

#include "server/features/prometheus/targets_repository.hpp"
#include "server/utils/jsonutil.hpp"
#include "server/utils/url.hpp"

namespace vorn::promside {

namespace {

// The fixed pieces of a group: {"targets":[...],"labels":{"group":..,"userName":..,"departmentName":..}}
constexpr std::string_view kOpen = "{\"targets\":";
constexpr std::string_view kNoTargets = "null";
constexpr std::string_view kGroup = ",\"labels\":{\"group\":";
constexpr std::string_view kUser = ",\"userName\":";
constexpr std::string_view kDept = ",\"departmentName\":";
constexpr std::string_view kClose = "}}";

// A target's text: with a port, the address and the port joined as host:port (written into
// buf); without one, the text as it is.
std::string_view targetText(std::string& buf, std::string_view address, std::string_view port) {
  if (port.empty()) return address;
  buf.clear();
  utils::url::AppendHostPort(buf, address, port);
  return buf;
}

// The bytes of one group. each(f) calls f(address) for every target of the group.
template <class Each>
size_t groupSize(Each&& each, std::string_view port, std::string_view group, std::string_view user,
                 std::string_view dept) {
  size_t targets = 0, count = 0;
  std::string buf;
  each([&](std::string_view ip) {
    targets += utils::JSONStringSize(targetText(buf, ip, port));
    ++count;
  });
  targets = count ? targets + count + 1 : kNoTargets.size();  // brackets and commas
  return kOpen.size() + targets + kGroup.size() + utils::JSONStringSize(group) + kUser.size() +
         utils::JSONStringSize(user) + kDept.size() + utils::JSONStringSize(dept) + kClose.size();
}

// One group: its targets (each with the port, when one is given), null for none, and its three
// labels.
template <class Each>
void writeGroup(std::string& out, Each&& each, std::string_view port, std::string_view group, std::string_view user,
                std::string_view dept) {
  out += kOpen;
  bool first = true;
  std::string buf;
  each([&](std::string_view ip) {
    out.push_back(first ? '[' : ',');
    first = false;
    utils::AppendJSONString(out, targetText(buf, ip, port));
  });
  if (first) {
    out += kNoTargets;
  } else {
    out.push_back(']');
  }
  out += kGroup;
  utils::AppendJSONString(out, group);
  out += kUser;
  utils::AppendJSONString(out, user);
  out += kDept;
  utils::AppendJSONString(out, dept);
  out += kClose;
}

auto hostAddresses(std::span<const std::string_view> arrays) {
  return [arrays](auto&& f) { promside::ForEachAddress(arrays, f); };
}
auto ruleAddresses(const promside::RuleText& r) {
  return [text = r.Addresses](auto&& f) { promside::ForEachAddress(std::span(&text, 1), f); };
}

}  // namespace

std::string TargetsText(const std::vector<MonitorObject>& groups) {
  std::string out = "[";
  for (size_t g = 0; g < groups.size(); ++g) {
    if (g) out.push_back(',');
    auto each = [&targets = groups[g].Targets](auto&& f) {
      for (const auto& t : targets) f(t);
    };
    writeGroup(out, each, "", groups[g].Labels.Group, groups[g].Labels.UserName, groups[g].Labels.DepartmentName);
  }
  out.push_back(']');
  return out;
}

namespace {

// The whole document written once the rules are read, into a buffer of its exact size: the
// groups are measured first, then written.
class DocumentWriter : public promside::TargetSourceSink {
 public:
  explicit DocumentWriter(std::string& out) : out_(out) {}

  void Hosts(std::span<const std::string_view> arrays) override { hosts_ = arrays; }

  void Rules(const promside::RuleTexts& rules) override {
    size_t n = 2 + groupSize(hostAddresses(hosts_), kExporterPort, {}, {}, {});  // [ ]
    rules.ForEach([&](const promside::RuleText& r) {
      n += 1 + groupSize(ruleAddresses(r), kExporterPort, r.Label, r.User, r.Dept);
    });
    out_.reserve(n);
    out_.push_back('[');
    writeGroup(out_, hostAddresses(hosts_), kExporterPort, {}, {}, {});
    rules.ForEach([&](const promside::RuleText& r) {
      out_.push_back(',');
      writeGroup(out_, ruleAddresses(r), kExporterPort, r.Label, r.User, r.Dept);
    });
    out_.push_back(']');
  }

 private:
  std::string& out_;
  std::span<const std::string_view> hosts_;
};

// Each group kept as a record; the rules' groups only once all are read.
class RecordCollector : public promside::TargetSourceSink {
 public:
  explicit RecordCollector(std::vector<MonitorObject>& groups) : groups_(groups) {}

  void Hosts(std::span<const std::string_view> arrays) override {
    groups_.push_back(group(hostAddresses(arrays), {}, {}, {}));
  }
  void Rules(const promside::RuleTexts& rules) override {
    std::vector<MonitorObject> read;
    rules.ForEach([&](const promside::RuleText& r) { read.push_back(group(ruleAddresses(r), r.Label, r.User, r.Dept)); });
    for (auto& g : read) groups_.push_back(std::move(g));
  }

 private:
  template <class Each>
  static MonitorObject group(Each&& each, std::string_view label, std::string_view user, std::string_view dept) {
    MonitorObject g;
    each([&](std::string_view ip) { g.Targets.push_back(utils::url::JoinHostPort(ip, kExporterPort)); });
    g.Labels.Group = label;
    g.Labels.UserName = user;
    g.Labels.DepartmentName = dept;
    return g;
  }
  std::vector<MonitorObject>& groups_;
};

}  // namespace

TargetGroups MonitorTargetsUpdate(const promside::TargetsRepository& repo) {
  TargetGroups out;
  RecordCollector collect(out.Groups);
  out.Err = repo.ReadTargetSources(collect);
  return out;
}

Result<std::string> TargetsDocument(const promside::TargetsRepository& repo) {
  std::string doc;
  DocumentWriter writer(doc);
  if (auto err = repo.ReadTargetSources(writer)) return err;
  return doc;
}

}  // namespace vorn::promside
