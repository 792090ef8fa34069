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

// ---- the platform gateway ----

// One host of the platform's inventory.
struct Host {
  int64_t HostId = 0;           // id
  std::string UUID;             // uuid
  std::string IP;               // ip
  std::string DeptName;         // departmentName
  int64_t DepartmentId = 0;     // departmentId
  std::string OperatingSystem;  // operatingSystem
  std::string Architecture;     // architecture
  std::string OsVersion;        // version
  std::string AgentStatus;      // agentStatus (the platform's own agent)
};

// A named group of hosts.
struct Batch {
  int64_t BatchId = 0;      // id
  std::string CreatedAt;    // createdAt
  std::string Description;  // description
  std::string BatchName;    // name
  std::string UserName;     // userName
};

// A host of a batch.
struct BatchList {
  int64_t HostId = 0;           // id
  std::string IP;               // ip
  std::string OperatingSystem;  // operatingSystem
  std::string OsVersion;        // version
  std::string AgentStatus;      // agentStatus
  std::string InstallTime;      // installTime
};

// The gateway's list envelope: code "0" on success, else message says why.
template <class T>
struct GatewayList {
  std::string Code;     // code
  std::string Message;  // message
  struct {
    int64_t Total = 0;                      // total
    std::optional<std::vector<T>> Results;  // results: none when absent or null, apart from []
  } Data;                                   // data
};
using HostListsResponse = GatewayList<Host>;
using BatchesResponse = GatewayList<Batch>;
using BatchListsResponse = GatewayList<BatchList>;

// A script run on hosts, as sent to the gateway (and bound from the agent routes' bodies).
struct MonitorOptRequest {
  std::string AuthToken;         // AuthToken
  int64_t Timeout = 0;           // timeout
  std::string WebIP;             // webIp
  std::string Type;              // type
  std::string TaskId;            // taskId
  std::vector<int64_t> HostIds;  // hostIds
  std::string Command;           // command
};

// A body that names hosts only.
struct HostIdList {
  std::vector<int64_t> HostIds;  // hostIds
};

// The update of a run's log entry at the gateway.
struct UpdateSubLog {
  std::string SubLogId;   // subLogId
  std::string Stdout;     // stdout
  std::string LogStatus;  // status
};

// The gateway's answer to a log update.
struct UpdateSubLogResponse {
  std::string Code;     // code
  std::string Message;  // message
  struct {
    std::string Detail;  // detail
  } Data;                // data
};

// The caller's identity, as the gateway forwards it in the user header.
struct UserInfo {
  int64_t UserId = 0;          // userId
  std::string UserName;        // userName
  int64_t DepartmentId = 0;    // departmentId
  std::string DepartmentName;  // departmentName
};

// A monitored host as the host list shows it: the gateway's host, the stored agent record and
// the agent operation going on.
struct WebMonitorHostLists {
  int64_t ID = 0;                  // id
  int64_t HostId = 0;              // hostId
  std::string IP;                  // ip
  std::string DeptName;            // deptName
  std::string OperatingSystem;     // operatingSystem
  std::string OsVersion;           // version
  std::string Architecture;        // architecture
  std::string MonitorVersion;      // monitorVersion
  std::string MonitorAgentStatus;  // monitorAgentStatus
  std::string MonitorRegistTime;   // registTime
  std::string AgentStatus;         // agentStatus
};

// The operation going on on a host (kept in Redis for a while).
struct MonitorAgentInfo {
  std::string Time;    // Time: RFC 3339 with fraction and offset
  std::string Status;  // Status
};

// The body of a handle-state change.
struct HandleStateChange {
  std::vector<int64_t> Ids;  // ids
  std::string State;         // state
};

// A time range of the alert list: epoch milliseconds as decimal texts, empty for none.
struct AlertTime {
  std::string Start;  // start
  std::string End;    // end
};

// The web terminal's connection request (base64 JSON in the msg parameter).
struct SSHClient {
  std::string Username;   // username
  std::string Password;   // password
  std::string IpAddress;  // ipaddress
  int64_t Port = 0;       // port
};

// The web terminal's new window size.
struct Resize {
  int64_t Columns = 0;  // Columns
  int64_t Rows = 0;     // Rows
};

// Handling states of an alert occurrence.
inline constexpr const char* kStateToConfirm = "待确认";
inline constexpr const char* kStateConfirmed = "已确认";
inline constexpr const char* kStateCompleted = "已完成";

}  // namespace vorn::model
