/*
 * Builds Prometheus alerting rules from a metric name, a threshold and the names that select the
 * hosts. MakeAlertRule asks alertTemplate for the expression and the two texts, then adds the
 * rule's own name, duration and labels. The threshold is pasted into the expression as written, so
 * callers check it with IsNumberThreshold first, wherever ThresholdInExpression says it is used.
 */
#include "server/features/rules/alerttemplate.hpp"

#include "server/utils/escape.hpp"
#include "server/utils/strings.hpp"

namespace vorn::rules {

bool IsNumberThreshold(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  size_t intDigits = 0, fracDigits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++intDigits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++fracDigits;
  }
  // One digit on either side of the point is enough: "80." and ".5" pass, while "", "-" and "." do
  // not.
  if (intDigits + fracDigits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  // Anything left over, even a space, rejects the text, because the rest would become part of the
  // PromQL expression.
  return i == t.size();
}

// The host-down expression compares up with 0 and takes no threshold; every other name gives true,
// including one outside the catalogue.
bool ThresholdInExpression(const std::string& metric) { return metric != "服务器宕机"; }

AlertInfo alertTemplate(const std::string& metric, const std::string& T, const std::string& G, const std::string& U,
                        const std::string& D) {
  // The selector's values are string literals of the expression: a quote or a backslash in a
  // name stays part of the value.
  const std::string S =
      "group='" + utils::PromQLQuoted(G) + "',userName='" + utils::PromQLQuoted(U) + "',departmentName='" +
      utils::PromQLQuoted(D) + "'";
  // Stays empty when no branch matches, and no error is raised.
  AlertInfo a;
  if (metric == "cpu使用率") {
    // Idle share is averaged over the cores and taken from 100: an average of 0.15 gives 85, which
    // fires at threshold 80. Grouping by the selector labels keeps them on the alert.
    a.Expression = "100 - (avg by (instance,group,userName, departmentName)(irate(node_cpu_seconds_total{mode='idle'," +
                   S + "}[5m])) * 100) > " + T;
    a.Summary = "CPU使用率过高,请尽快处理!";
    a.Description = "CPU使用大于" + T + "%，当前使用率{{ $value }}%. ";
  } else if (metric == "内存使用率") {
    // M is the share still available, so it is subtracted below: 2 free, 5 cached and 1 in buffers
    // out of 16 give 50 available and 50 used.
    const std::string M = "(node_memory_MemFree_bytes{" + S + "}+node_memory_Cached_bytes{" + S +
                          "}+node_memory_Buffers_bytes{" + S + "}) / node_memory_MemTotal_bytes{" + S + "} * 100";
    a.Expression = "100 - (" + M + ") > " + T;
    a.Summary = "内存使用率过高，请尽快处理!";
    a.Description = "内存使用率超过" + T + "%,当前使用率{{ $value }}%.";
  } else if (metric == "网络流入") {
    a.Expression = "((sum(rate (node_network_receive_bytes_total{device!~'tap.*|veth.*|br.*|docker.*|virbr*|lo*'," + S +
                   "}[5m])) by (instance,group,userName,departmentName)) / 100) > " + T;
    a.Summary = "流入网络带宽过高，请尽快处理!";
    a.Description = "流入网络带宽持续高于" + T + "KB. RX带宽使用量{{$value}} KB.";
  } else if (metric == "网络流出") {
    a.Expression = "((sum(rate (node_network_transmit_bytes_total{device!~'tap.*|veth.*|br.*|docker.*|virbr*|lo*'," + S +
                   "}[5m])) by (instance,group,userName,departmentName)) / 100) > " + T;
    a.Summary = "流出网络带宽过高，请尽快处理!";
    a.Description = "流出网络带宽持续高于" + T + "KB. RX带宽使用量{{$value}} KB.";
  } else if (metric == "磁盘容量") {
    // Only the root file system is measured. With 20 of 100 bytes available the result is 80,
    // which does not exceed a threshold of 80.
    a.Expression = "100-(node_filesystem_avail_bytes{mountpoint='/'," + S + "}/node_filesystem_size_bytes{mountpoint='/'," +
                   S + "})*100 > " + T;
    a.Summary = "磁盘分区使用率过高，请尽快处理";
    a.Description = "磁盘分区使用大于" + T + "%，当前使用率{{ $value }}%.";
  } else if (metric == "服务器宕机") {
    a.Expression = "up{" + S + "} == 0";
    a.Summary = "服务器宕机，请尽快处理!";
    a.Description = "服务器宕机时间过长，当前状态{{ $value }}.";
  } else if (metric == "磁盘IO") {
    // The rate of I/O seconds per second is a disk's busy share, averaged over the host's disks:
    // 0.9 and 0.1 give 50.
    a.Expression = "avg(irate(node_disk_io_time_seconds_total{" + S +
                   "}[1m])) by(instance,job,group,userName,departmentName)* 100 > " + T;
    a.Summary = "流入磁盘IO使用率过高,请尽快处理!";
    a.Description = "流入磁盘IO大于" + T + "%,当前使用率{{ $value }}%.";
  } else if (metric == "TCP连接数") {
    a.Expression = "node_netstat_Tcp_CurrEstab {" + S + "}> " + T;
    a.Summary = "TCP连接数过高!";
    a.Description = "TCP连接数大于" + T + ",当前连接数为{{ $value }}.";
  }
  return a;
}

AlertRule MakeAlertRule(const model::Rule& rule, const std::string& label, const std::string& userName,
                        const std::string& departmentName) {
  AlertInfo info = alertTemplate(rule.MonitorMetrics, rule.AlarmThreshold, label, userName, departmentName);
  AlertRule r;
  r.AlertName = rule.AlertName;
  r.Expression = info.Expression;
  // The stored duration must be a bare count of seconds: "60" becomes "60s".
  r.Forsearch = rule.Forsearch + "s";
  r.Labels = {rule.Severity, rule.MonitorMetrics};
  // Filled by position, and both members are strings, so a swapped order would still compile.
  r.Annotations = {info.Description, info.Summary};
  return r;
}

}  // namespace vorn::rules
