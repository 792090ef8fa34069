// Stored and exchanged records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn::model {

// A host an alert rule applies to (table rule_targets).
struct RuleTarget {
  int64_t ID = 0;      // id
  int64_t RuleId = 0;  // ruleId
  std::string IP;      // ip
  int64_t HostId = 0;  // hostId
  bool operator==(const RuleTarget&) const = default;
};

// An alert rule (table rules).
struct Rule {
  int64_t ID = 0;                  // id
  std::string AlertName;           // alertName
  std::string CustomDesc;          // desc
  std::string MonitorMetrics;      // metrics
  std::string AlarmThreshold;      // threshold
  std::string Forsearch;           // duration
  std::string Severity;            // severity
  std::string AlertLabel;          // alertLabel
  std::vector<RuleTarget> AlertTargets;                    // alertTargets
  std::optional<std::vector<RuleTarget>> AbnormalTargets;  // abnormalTargets, never stored
  std::string Batches;             // batches_str
  int64_t UserId = 0;              // userId
  std::string UserName;            // userName
  int64_t DepartmentId = 0;        // departmentId
  std::string DepartmentName;      // departmentName
};

// One occurrence of a firing alert (table alerts).
struct Alert {
  int64_t ID = 0;              // id
  std::string AlertName;       // alertName
  std::string GroupId;         // groupId
  std::string IP;              // ip
  std::string UserName;        // userName
  std::string DepartmentName;  // departmentName
  std::string AlertLevel;      // level
  std::string Summary;         // summary
  std::string Metric;          // metric
  std::string Description;     // description
  std::string AlertTime;       // alertTime
  std::string AlertEndTime;    // alertEndTime
  std::string ConfirmTime;     // confirmTime
  std::string CompleteTime;    // completeTime
  std::string HandleState;     // handleState
  bool operator==(const Alert&) const = default;
};

// A host with the monitoring agent installed (table monitor_host_lists).
struct MonitorHostLists {
  int64_t ID = 0;                 // id
  int64_t HostId = 0;             // hostId
  std::string IP;                 // ip
  std::string MonitorVersion;     // monitorVersion
  std::string MonitorRegistTime;  // registTime
};

// The result of one host's script run, posted back by the gateway.
struct MonitorOptResponse {
  std::string AuthToken;        // AuthToken
  std::string HostId;           // hostId
  std::string Type;             // type
  std::string TaskId;           // taskId
  std::string Result;           // stdout
  std::string UUID;             // uuid
  std::string IP;               // ip
  std::string DeptName;         // deptName
  std::string DepartmentId;     // departmentId
  std::string OperatingSystem;  // operatingSystem
  std::string Architecture;     // architecture
  std::string OsVersion;        // osVersion
  std::string SubLogId;         // subLogId
};

// Handling states of an alert occurrence.
inline constexpr const char* kStateToConfirm = "待确认";
inline constexpr const char* kStateConfirmed = "已确认";
inline constexpr const char* kStateCompleted = "已完成";

}  // namespace vorn::model
