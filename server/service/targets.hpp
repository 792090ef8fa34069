// The scrape-target document Prometheus discovers its targets from.
#pragma once

#include <string>
#include <vector>

#include "server/utils/result.hpp"

namespace vorn::service {

struct MonitorObject {
  std::vector<std::string> Targets;  // targets; null when empty
  struct {
    std::string Group;           // group
    std::string UserName;        // userName
    std::string DepartmentName;  // departmentName
  } Labels;
};

inline constexpr const char* kExporterPort = ":9100";

// One group of every monitored host without labels, then one group per rule. Hosts and rules
// are read in one statement, so a failed read returns no group at all.
vorn::Error MonitorTargetsUpdate(std::vector<MonitorObject>& groups);
// The same document as compact JSON text, written directly.
std::string TargetsText(const std::vector<MonitorObject>& groups);
// The document for the route: read and written in one pass, without the records in between.
vorn::Error TargetsDocument(std::string& out);

}  // namespace vorn::service
