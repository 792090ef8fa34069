/*
 * Builds the shell command lines for the agent scripts and the log text of a request. The web
 * server address goes into these lines unquoted, so IsPlainWebAddress has to accept it before a
 * command is built. PrepareRun does this in that order. The accepted forms leave no room for
 * spaces, quotes or shell operators.
 */
#include "server/features/hosts/agentcmd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdio>

#include "server/utils/escape.hpp"
#include "server/utils/strings.hpp"
#include "server/utils/url.hpp"

namespace vorn::hosts {
namespace {

constexpr const char* kScripts = "/zelta-manager/monitor/scripts/";

// Checks dot-separated labels of 1 to 63 letters, digits or inner hyphens. An IPv4 address passes
// as four numeric labels.
bool isHostName(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  size_t start = 0;
  // The bound includes the end, so a trailing dot is caught: for "host." the second round starts
  // at 5, finds an empty label and refuses.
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

// At most five digits keep v at 99999 or less, so it cannot overflow before the range check. "080"
// passes as 80, "0" does not.
bool isPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  int v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}


// With -f curl fails on an HTTP error instead of saving the error page as the script.
std::string fetch(const std::string& w, const char* script, const std::string& to) {
  return "curl -fsSL -o " + to + " " + utils::url::Url{"https", w, kScripts + std::string(script), {}}.String();
}

}  // namespace

bool IsPlainWebAddress(std::string_view w) {
  auto addr = utils::url::SplitHostPort(w);
  if (!addr || (addr->HasPort && !isPort(addr->Port))) return false;
  // Without brackets an IPv6 address fails here, as a colon is not allowed in a label.
  if (!w.starts_with('[')) return isHostName(addr->Host);
  in6_addr a{};
  return !addr->Host.empty() && ::inet_pton(AF_INET6, addr->Host.c_str(), &a) == 1;
}

// Also leaves the removal script in the plugin directory, executable by its owner. The installer
// gets the web server address as its argument.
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

// The removal script is run without the address, unlike the other two.
std::string RemovalCommand(const std::string& w) {
  return "cd /tmp; " + fetch(w, "remove_node_exporter.sh", "/tmp/remove_node_exporter.sh") +
         "; sh /tmp/remove_node_exporter.sh";
}

std::string IdSliceText(const std::vector<int64_t>& ids) {
  std::string out = "[]int{";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
  return out + "}";
}

std::string RequestText(const model::MonitorOptRequest& req) {
  const std::string ids = IdSliceText(req.HostIds);
  return "model.MonitorOptRequest{Timeout:" + std::to_string(req.Timeout) + ", WebIP:" + utils::Quoted(req.WebIP) +
         ", Type:" + utils::Quoted(req.Type) + ", TaskId:" + utils::Quoted(req.TaskId) + ", HostIds:" + ids +
         ", Command:" + utils::Quoted(req.Command) + "}";
}

}  // namespace vorn::hosts
