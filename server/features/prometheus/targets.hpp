// The scrape-target document Prometheus discovers its targets from.
#pragma once

#include <string>
#include <vector>

#include "server/features/prometheus/targets_repository.hpp"
#include "server/utils/result.hpp"

namespace vorn::promside {

struct MonitorObject {
  std::vector<std::string> Targets;  // targets; null when empty
  struct {
    std::string Group;           // group
    std::string UserName;        // userName
    std::string DepartmentName;  // departmentName
  } Labels;
};

// The port the node exporter is scraped at; a target is the host's address and it, joined as
// url::JoinHostPort does ("10.0.0.7:9100", "[fd00::7]:9100").
inline constexpr const char* kExporterPort = "9100";

// One group of every monitored host without labels, then one group per rule. A failed host read
// gives no group; a failed rule read gives the first group beside the error.
struct TargetGroups {
  std::vector<MonitorObject> Groups;
  vorn::Error Err;
};
TargetGroups MonitorTargetsUpdate(const promside::TargetsRepository& repo);
// The same document as compact JSON text, written directly.
std::string TargetsText(const std::vector<MonitorObject>& groups);
// The document for the route: written as the rows are handed over, without the records in
// between.
Result<std::string> TargetsDocument(const promside::TargetsRepository& repo);

}  // namespace vorn::promside
