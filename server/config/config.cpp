/*
 * Turns YAML text into the local and remote configuration structs, checks values of the local one,
 * and gives access to the current pair. Parsing loads the document, opens each known section and
 * copies its keys over the struct's defaults; a Decoder gathers type errors on the way, and the
 * caller's struct is replaced only when there are none. Keys that the code does not ask for are
 * ignored, so a misspelt key silently leaves its default. Value rules live apart in CheckSettings,
 * which parsing does not call. The accessors at the end swap whole immutable snapshots in the
 * shared global state.
 */
#include "server/config/config.hpp"

#include "server/global/services.hpp"

#include <yaml-cpp/yaml.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>

#include "server/logger/logger.hpp"
#include "server/utils/cidr.hpp"
#include "server/utils/escape.hpp"
#include "server/utils/strings.hpp"
#include "server/utils/timeutil.hpp"
#include "server/utils/url.hpp"

namespace vorn::config {
namespace {

// Type errors are collected per field, the way a strict decoder reports them, and fail the
// whole document.
struct Decoder {
  // One entry per bad field; the field itself keeps the value it had, and decoding goes on to the
  // next.
  std::vector<std::string> errors;

  // yaml-cpp counts lines from 0, the messages from 1.
  static std::string lineOf(const YAML::Node& n) { return "line " + std::to_string(n.Mark().line + 1) + ": "; }

  static bool isNull(const YAML::Node& n) {
    // IsDefined has to come first, because asking an absent node for its type throws. The tag "?"
    // marks a plain scalar, so an unquoted ~ counts as null while a quoted "~" or "" stays a text.
    return !n.IsDefined() || n.IsNull() || (n.IsScalar() && n.Tag() == "?" && (n.Scalar() == "~" || n.Scalar().empty()));
  }

  // A text field takes any scalar and keeps it as written.
  void text(const YAML::Node& map, const char* key, std::string& out) {
    YAML::Node n = map[key];
    if (isNull(n)) return;
    if (!n.IsScalar()) {
      errors.push_back(lineOf(n) + "cannot unmarshal " + kind(n) + " into string (key " + key + ")");
      return;
    }
    // Scalar() is the source text, so an unquoted port: 8080 arrives as "8080".
    out = n.Scalar();
  }

  void integer(const YAML::Node& map, const char* key, int64_t& out) {
    YAML::Node n = map[key];
    if (isNull(n)) return;
    // A quoted number carries the tag "!" and is refused: workers: 4 is accepted, workers: "4" is
    // an error.
    if (!n.IsScalar() || n.Tag() != "?") {
      errors.push_back(lineOf(n) + "cannot unmarshal " + kind(n) + " `" + (n.IsScalar() ? n.Scalar() : "") +
                       "` into int64 (key " + key + ")");
      return;
    }
    auto v = parseYamlInt(n.Scalar());
    if (!v) {
      errors.push_back(lineOf(n) + "cannot unmarshal !!str `" + n.Scalar() + "` into int64 (key " + key + ")");
      return;
    }
    out = *v;
  }

  // A boolean: true or false as YAML writes them (true/false, yes/no, on/off in any case).
  void boolean(const YAML::Node& map, const char* key, bool& out) {
    YAML::Node n = map[key];
    if (isNull(n)) return;
    bool v = false;
    if (!n.IsScalar() || n.Tag() != "?" || !YAML::convert<bool>::decode(n, v)) {
      errors.push_back(lineOf(n) + "cannot unmarshal " + kind(n) + " `" + (n.IsScalar() ? n.Scalar() : "") +
                       "` into bool (key " + key + ")");
      return;
    }
    out = v;
  }

  // A list of texts: a sequence of scalars (a single scalar counts as a list of one).
  void textList(const YAML::Node& map, const char* key, std::vector<std::string>& out) {
    YAML::Node n = map[key];
    if (isNull(n)) return;
    if (n.IsScalar()) {
      out = {n.Scalar()};
      return;
    }
    if (!n.IsSequence()) {
      errors.push_back(lineOf(n) + "cannot unmarshal " + kind(n) + " into []string (key " + key + ")");
      return;
    }
    // Filled apart from out, so that a bad element leaves the old list whole. An empty entry is a
    // null node, not a scalar, and is refused too.
    std::vector<std::string> list;
    for (const auto& e : n) {
      if (!e.IsScalar()) {
        errors.push_back(lineOf(e) + "cannot unmarshal " + kind(e) + " into string (key " + key + ")");
        return;
      }
      list.push_back(e.Scalar());
    }
    out = std::move(list);
  }

  // A duration is a text such as 5s or 1m30s; a bare integer counts nanoseconds.
  void duration(const YAML::Node& map, const char* key, std::chrono::nanoseconds& out) {
    YAML::Node n = map[key];
    if (isNull(n)) return;
    if (!n.IsScalar()) {
      errors.push_back(lineOf(n) + "cannot unmarshal " + kind(n) + " into time.Duration (key " + key + ")");
      return;
    }
    if (n.Tag() == "?") {
      // Plain 5000000000 means 5 s here; plain 5s is no integer and falls through to the duration
      // parser, where a quoted value goes directly.
      if (auto v = parseYamlInt(n.Scalar())) {
        out = std::chrono::nanoseconds(*v);
        return;
      }
    }
    auto d = utils::ParseGoDuration(n.Scalar());
    if (!d) {
      errors.push_back(lineOf(n) + "cannot unmarshal !!str `" + n.Scalar() + "` into time.Duration (key " + key + ")");
      return;
    }
    out = *d;
  }

  // An optional duration: left empty when the key is absent or null.
  void duration(const YAML::Node& map, const char* key, std::optional<std::chrono::nanoseconds>& out) {
    if (isNull(map[key])) return;
    std::chrono::nanoseconds d{0};
    // The other overload reports failure only by adding to errors, so the count tells whether d
    // can be used. An explicit 0 thus gives an engaged optional holding 0, which callers can tell
    // from an absent key.
    const size_t before = errors.size();
    duration(map, key, d);
    if (errors.size() == before) out = d;
  }

  // A section must be a mapping (or absent/null).
  bool section(const YAML::Node& parent, const char* key, YAML::Node& out) {
    YAML::Node n = parent[key];
    // False without an error for an absent section, so its defaults stand; false with an error
    // when the section is not a mapping.
    if (isNull(n)) return false;
    if (!n.IsMap()) {
      errors.push_back(lineOf(n) + "cannot unmarshal " + kind(n) + " into section " + key);
      return false;
    }
    // Assigning a YAML::Node also turns the node that out referred to before into an alias of the
    // new one. With one variable reused for all sections, each section must be read to its end
    // before the next is opened, and cannot be read again afterwards.
    out = n;
    return true;
  }

  static std::string kind(const YAML::Node& n) {
    if (n.IsMap()) return "!!map";
    if (n.IsSequence()) return "!!seq";
    // Scalars are not resolved further, so numbers and booleans are reported as !!str as well.
    return "!!str";
  }

  static std::optional<int64_t> parseYamlInt(const std::string& s) {
    // Underscores are taken as digit separators: 1_000 reads as 1000.
    std::string t;
    for (char c : s)
      if (c != '_') t.push_back(c);
    auto r = utils::ParseInt(t);
    if (r) return *r;
    // Hexadecimal and octal forms of YAML integers.
    bool neg = !t.empty() && t[0] == '-';
    // The sign is taken off first, so that the prefix sits at the start of body and strtoll can
    // begin after it: -0x1F is parsed as 1F in base 16, which is 31, then negated to -31.
    std::string body = (neg || (!t.empty() && t[0] == '+')) ? t.substr(1) : t;
    int base = 0;
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) base = 16;
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'o' || body[1] == 'O')) base = 8;
    if (base == 0) return std::nullopt;
    // strtoll sets errno on overflow but does not clear it, so an old value would look like a
    // failure.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(body.c_str() + 2, &end, base);
    // Refuses overflow, no digits after the prefix, and trailing characters, as in 0o18, where 8
    // is no octal digit.
    if (errno != 0 || end == body.c_str() + 2 || *end != '\0') return std::nullopt;
    return neg ? -v : v;
  }

  // An empty Error means success; otherwise one message lists all collected errors, so that a user
  // can mend every field in a single pass.
  Error result() const {
    if (errors.empty()) return {};
    std::string msg = "yaml: unmarshal errors:";
    for (const auto& e : errors) msg += "\n  " + e;
    return Error(msg);
  }
};

Result<YAML::Node> parseDocument(std::string_view text) {
  try {
    // The reader lets a quoted scalar run to the end of a document that ends in a line break;
    // without the trailing line breaks it reports the missing quote as it should.
    std::string_view trimmed = text;
    while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) trimmed.remove_suffix(1);
    (void)YAML::Load(std::string(trimmed));
    // This second load builds the tree that is used; the one before it runs only for the exception
    // it may throw.
    YAML::Node root = YAML::Load(std::string(text));
    // An empty or comment-only document is null and passes; a list or a bare scalar at the top is
    // refused.
    if (root.IsDefined() && !root.IsNull() && !root.IsMap()) {
      return Error("yaml: unmarshal errors:\n  line " + std::to_string(root.Mark().line + 1) +
                   ": cannot unmarshal " + Decoder::kind(root) + " into the configuration");
    }
    return root;
  } catch (const YAML::Exception& e) {
    return Error(std::string("yaml: ") + e.what());
  }
}


}  // namespace

Error ParseLocalConfig(std::string_view text, LocalConfig& out) {
  auto doc = parseDocument(text);
  if (!doc) return doc.error();
  LocalConfig c;
  Decoder d;
  YAML::Node s;
  // Anything but a map is an empty document by now, since parseDocument refused the rest; every
  // field then keeps its default.
  if (doc->IsMap()) {
    if (d.section(*doc, "nacos", s)) {
      d.text(s, "user_name", c.NacosServer.UserName);
      d.text(s, "password", c.NacosServer.Password);
      d.text(s, "ip", c.NacosServer.IP);
      d.text(s, "port", c.NacosServer.Port);
    }
    if (d.section(*doc, "http_server", s)) {
      d.text(s, "port", c.HttpServer.Port);
      d.text(s, "ip", c.HttpServer.IP);
      d.integer(s, "workers", c.HttpServer.Workers);
      d.integer(s, "remote_workers", c.HttpServer.RemoteWorkers);
      d.integer(s, "io_threads", c.HttpServer.IOThreads);
      d.integer(s, "max_header_bytes", c.HttpServer.MaxHeaderBytes);
      d.integer(s, "max_body_bytes", c.HttpServer.MaxBodyBytes);
      d.duration(s, "read_header_timeout", c.HttpServer.ReadHeaderTimeout);
      d.duration(s, "read_timeout", c.HttpServer.ReadTimeout);
      d.duration(s, "idle_timeout", c.HttpServer.IdleTimeout);
      d.duration(s, "write_timeout", c.HttpServer.WriteTimeout);
      d.integer(s, "max_connections", c.HttpServer.MaxConnections);
      d.integer(s, "max_queued_requests", c.HttpServer.MaxQueuedRequests);
      d.duration(s, "shutdown_timeout", c.HttpServer.ShutdownTimeout);
      // The optional is engaged only when the key has a value, so metrics_allow: [] (an empty
      // list) stays distinct from a missing or null key.
      if (YAML::Node allow = s["metrics_allow"]; allow && !allow.IsNull()) {
        d.textList(s, "metrics_allow", c.HttpServer.MetricsAllow.emplace());
      }
    }
    if (d.section(*doc, "monitor_server", s)) {
      d.text(s, "ip", c.MonitorServer.IP);
      d.text(s, "port", c.MonitorServer.Port);
      d.text(s, "rules_dir", c.MonitorServer.RulesDir);
      d.duration(s, "pull_period", c.MonitorServer.PullPeriod);
      d.duration(s, "command_timeout", c.MonitorServer.CommandTimeout);
      d.duration(s, "peer_timeout", c.MonitorServer.PeerTimeout);
      d.text(s, "apply", c.MonitorServer.Apply);
    }
    if (d.section(*doc, "psql_pool", s)) {
      d.integer(s, "max_conns", c.PsqlPool.MaxConns);
      d.duration(s, "connect_timeout", c.PsqlPool.ConnectTimeout);
      d.duration(s, "statement_timeout", c.PsqlPool.StatementTimeout);
      d.boolean(s, "alert_counts", c.PsqlPool.AlertCounts);
    }
    if (d.section(*doc, "redis_pool", s)) {
      d.integer(s, "max_conns", c.RedisPool.MaxConns);
      d.duration(s, "wait_timeout", c.RedisPool.WaitTimeout);
    }
    if (d.section(*doc, "gateway", s)) {
      d.duration(s, "timeout", c.Gateway.Timeout);
      d.duration(s, "instance_refresh", c.Gateway.InstanceRefresh);
      d.integer(s, "breaker_after", c.Gateway.BreakerAfter);
      d.duration(s, "breaker_open", c.Gateway.BreakerOpen);
      d.duration(s, "breaker_open_max", c.Gateway.BreakerOpenMax);
    }
    if (d.section(*doc, "web_terminal", s)) {
      d.textList(s, "allowed_origins", c.WebTerminal.AllowedOrigins);
      d.text(s, "known_hosts", c.WebTerminal.KnownHosts);
      d.duration(s, "login_timeout", c.WebTerminal.LoginTimeout);
      d.duration(s, "idle_timeout", c.WebTerminal.IdleTimeout);
    }
    if (d.section(*doc, "alertmanager", s)) {
      d.text(s, "url", c.Alertmanager.URL);
      d.duration(s, "silence_max", c.Alertmanager.SilenceMax);
    }
    if (d.section(*doc, "install", s)) {
      d.text(s, "default_db_password", c.Install.DefaultDBPassword);
      d.text(s, "default_redis_password", c.Install.DefaultRedisPassword);
    }
    d.text(*doc, "test_control", c.TestControl);
  }
  if (auto err = d.result()) return err;
  out = std::move(c);
  return {};
}

// Stops at the first rule broken, unlike the decoder, which gathers its errors. Neither
// ParseLocalConfig nor load calls it, so whoever loads a configuration has to run it before
// relying on these ranges.
Error CheckSettings(const LocalConfig& c) {
  if (c.HttpServer.MetricsAllow) {
    if (auto allow = utils::CidrList::Parse(*c.HttpServer.MetricsAllow); !allow) {
      return Error("http_server.metrics_allow: " + allow.error().text());
    }
  }
  const auto& apply = c.MonitorServer.Apply;
  if (!apply.empty() && apply != "restart" && apply != "reload") {
    return Error("monitor_server.apply: unknown mode " + utils::Quoted(apply) + " (restart or reload)");
  }
  const auto& idle = c.WebTerminal.IdleTimeout;
  // Unset passes, and so does 0, which has its own meaning; only a value below 0 is refused.
  if (idle && idle->count() < 0) {
    return Error("web_terminal.idle_timeout: negative time-out " + utils::GoDuration(*idle) +
                 " (0 turns the limit off)");
  }
  if (const auto& url = c.Alertmanager.URL; !url.empty()) {
    if (auto base = utils::url::ParseBaseURL(url); !base) return Error("alertmanager.url: " + base.error().text());
  }
  if (c.Gateway.InstanceRefresh.count() < 0) {
    return Error("gateway.instance_refresh: negative period " + utils::GoDuration(c.Gateway.InstanceRefresh) +
                 " (0 keeps no list)");
  }
  if (c.Gateway.BreakerAfter < 0) {
    return Error("gateway.breaker_after: negative count " + std::to_string(c.Gateway.BreakerAfter) + " (0 means 3)");
  }
  for (const auto& [key, d] : {std::pair{"gateway.breaker_open", c.Gateway.BreakerOpen},
                               std::pair{"gateway.breaker_open_max", c.Gateway.BreakerOpenMax}}) {
    if (d.count() < 0) return Error(std::string(key) + ": negative duration " + utils::GoDuration(d));
  }
  if (c.Alertmanager.SilenceMax.count() < 0) {
    return Error("alertmanager.silence_max: negative duration " + utils::GoDuration(c.Alertmanager.SilenceMax));
  }
  return {};
}

Error ParseRemoteConfig(std::string_view text, RemoteConfig& out) {
  auto doc = parseDocument(text);
  if (!doc) return doc.error();
  RemoteConfig c;
  Decoder d;
  YAML::Node s;
  if (doc->IsMap()) {
    if (d.section(*doc, "log", s)) {
      d.text(s, "level", c.Log.Level);
      d.text(s, "driver", c.Log.Driver);
      d.text(s, "path", c.Log.Path);
      d.integer(s, "max_file", c.Log.MaxFile);
      d.integer(s, "max_size", c.Log.MaxSize);
    }
    if (d.section(*doc, "http_server", s)) {
      d.text(s, "server_name", c.HttpServer.ServerName);
    }
    if (d.section(*doc, "psql_server", s)) {
      d.text(s, "db_addr", c.DBServer.DBAddr);
      d.text(s, "port", c.DBServer.Port);
      d.text(s, "user_name", c.DBServer.UserName);
      d.text(s, "password", c.DBServer.Password);
      d.text(s, "data_base", c.DBServer.DataBase);
    }
    if (d.section(*doc, "redis_server", s)) {
      d.text(s, "deploy_mode", c.RedisServer.Mode);
      d.text(s, "host", c.RedisServer.Host);
      d.text(s, "sentinel_hosts", c.RedisServer.SentinelHosts);
      d.text(s, "master_name", c.RedisServer.MasterName);
      d.text(s, "password", c.RedisServer.Password);
      // This key and dialTimeout are in camel case, unlike the others, and lookup is
      // case-sensitive: default_db would be ignored.
      d.integer(s, "defaultDB", c.RedisServer.DefaultDB);
      d.duration(s, "dialTimeout", c.RedisServer.DialTimeout);
    }
  }
  if (auto err = d.result()) return err;
  out = std::move(c);
  return {};
}

Error load(const std::string& path, LocalConfig& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is saved before the strings below are built, since building them may change it; ENOENT
    // fills in when it was left at 0.
    int err = errno;
    std::string text = "open " + path + ": " + utils::ErrnoText(err ? err : ENOENT);
    logger::Stdout("open " + path + " failed! err = " + text + "\n");
    return Error(text);
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) {
    std::string text = "read " + path + ": " + utils::ErrnoText(errno);
    logger::Stdout("open " + path + " failed! err = " + text + "\n");
    return Error(text);
  }
  if (auto err = ParseLocalConfig(buf.str(), out)) {
    // Only the path goes to standard output; the reason is in the returned error.
    logger::Stdout("yaml Unmarshal " + path + " failed!\n");
    return err;
  }
  return {};
}

// Each call takes the snapshot current at that moment, and its shared_ptr keeps it alive after a
// later SetLocalConf; read related values through one pointer, not through repeated calls.
std::shared_ptr<const LocalConfig> LocalConf() { return global::Shared().localConf.load(); }
void SetLocalConf(std::shared_ptr<const LocalConfig> conf) { global::Shared().localConf.store(std::move(conf)); }
std::shared_ptr<const RemoteConfig> RemoteConf() { return global::Shared().remoteConf.load(); }
void SetRemoteConf(std::shared_ptr<const RemoteConfig> conf) { global::Shared().remoteConf.store(std::move(conf)); }

}  // namespace vorn::config
