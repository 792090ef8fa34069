// Rule templates: a rule of the metric catalogue becomes a PromQL alerting rule.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/model/model.hpp"

namespace vorn::rules {

struct AlertInfo {
  std::string Expression;
  std::string Description;
  std::string Summary;
};

// The catalogue entry for a metric name (matched byte for byte), filled in with the threshold
// and the three selector values; all empty for a name outside the catalogue.
AlertInfo alertTemplate(const std::string& metric, const std::string& threshold, const std::string& group,
                        const std::string& userName, const std::string& departmentName);

// A threshold the expressions may hold: a number written as an integer or a decimal, with an
// optional sign and exponent (80, 80.5, -1, 1e3). It goes into the expression as written.
bool IsNumberThreshold(std::string_view t);
// Whether the metric's expression holds the threshold at all.
bool ThresholdInExpression(const std::string& metric);
inline constexpr const char* kBadThreshold = "告警阈值必须是数字";

// One entry of the rules file.
struct AlertRuleLabels {
  std::string Severity;  // severity
  std::string Metric;    // metric
  bool operator==(const AlertRuleLabels&) const = default;
};
struct AlertRuleAnnotations {
  std::string Description;  // description
  std::string Summary;      // summary
  bool operator==(const AlertRuleAnnotations&) const = default;
};
struct AlertRule {
  std::string AlertName;   // alert
  std::string Expression;  // expr
  std::string Forsearch;   // for
  AlertRuleLabels Labels;
  AlertRuleAnnotations Annotations;
  bool operator==(const AlertRule&) const = default;
};

// The entry of a rule, templated with the given label and owner names.
AlertRule MakeAlertRule(const model::Rule& rule, const std::string& label, const std::string& userName,
                        const std::string& departmentName);

}  // namespace vorn::rules
