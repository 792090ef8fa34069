#include "server/features/hosts/agentcmd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdio>

#include "server/utils/strings.hpp"

namespace vorn::service {
namespace {

constexpr const char* kScripts = "/zelta-manager/monitor/scripts/";

bool isHostName(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  size_t start = 0;
  while (start <= h.size()) {
    size_t dot = h.find('.', start);
    std::string_view label = h.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

bool isPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  int v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}


std::string fetch(const std::string& w, const char* script, const std::string& to) {
  return "curl -fsSL -o " + to + " https://" + w + kScripts + script;
}

}  // namespace

bool IsPlainWebAddress(std::string_view w) {
  if (!w.empty() && w.front() == '[') {
    size_t close = w.find(']');
    if (close == std::string_view::npos) return false;
    std::string inner(w.substr(1, close - 1));
    in6_addr a{};
    if (inner.empty() || ::inet_pton(AF_INET6, inner.c_str(), &a) != 1) return false;
    std::string_view rest = w.substr(close + 1);
    return rest.empty() || (rest.front() == ':' && isPort(rest.substr(1)));
  }
  size_t colon = w.find(':');
  std::string_view host = w.substr(0, colon);
  if (colon != std::string_view::npos && !isPort(w.substr(colon + 1))) return false;
  return isHostName(host);
}

std::string InstallCommand(const std::string& w) {
  const std::string dir = "/opt/vorn-plugin-monitor/";
  return "mkdir -p " + dir + "; cd " + dir + "; " + fetch(w, "remove_node_exporter.sh", dir + "remove_node_exporter.sh") +
         "; chmod 744 " + dir + "remove_node_exporter.sh; cd /tmp; " +
         fetch(w, "install_node_exporter.sh", "/tmp/install_node_exporter.sh") + "; sh /tmp/install_node_exporter.sh " + w;
}

std::string UpgradeCommand(const std::string& w) {
  return "cd /tmp; " + fetch(w, "update_node_exporter.sh", "/tmp/update_node_exporter.sh") +
         "; sh /tmp/update_node_exporter.sh " + w;
}

std::string RemovalCommand(const std::string& w) {
  return "cd /tmp; " + fetch(w, "remove_node_exporter.sh", "/tmp/remove_node_exporter.sh") +
         "; sh /tmp/remove_node_exporter.sh";
}

std::string RequestText(const model::MonitorOptRequest& req) {
  std::string ids = "[]int{";
  for (size_t i = 0; i < req.HostIds.size(); ++i) ids += (i ? ", " : "") + std::to_string(req.HostIds[i]);
  ids += "}";
  return "model.MonitorOptRequest{Timeout:" + std::to_string(req.Timeout) + ", WebIP:" + utils::Quoted(req.WebIP) +
         ", Type:" + utils::Quoted(req.Type) + ", TaskId:" + utils::Quoted(req.TaskId) + ", HostIds:" + ids +
         ", Command:" + utils::Quoted(req.Command) + "}";
}

}  // namespace vorn::service
