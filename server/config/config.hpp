// Configuration records: the local file ./config.yaml and the remote document kept in Nacos.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/utils/result.hpp"

namespace vorn::config {

struct Nacos {
  std::string UserName;  // user_name
  std::string Password;  // password
  std::string IP;        // ip
  std::string Port;      // port
};

struct HttpServerPort {
  std::string Port;  // port
  // Optional: this instance's address. When set it replaces the interface lookup, so that a
  // local run or a test can keep the service on loopback.
  std::string IP;  // ip
  // Optional: threads for requests that use only the database and Redis (0 = default).
  int64_t Workers = 0;  // workers
  // Optional: threads for requests that call the gateway, other instances or Prometheus
  // (0 = default).
  int64_t RemoteWorkers = 0;  // remote_workers
  // Optional: threads that do the socket I/O (0 = one per two cores, at most four).
  int64_t IOThreads = 0;  // io_threads
  // Optional limits of client connections (0 = the default of each).
  int64_t MaxHeaderBytes = 0;                      // max_header_bytes
  int64_t MaxBodyBytes = 0;                        // max_body_bytes
  std::chrono::nanoseconds ReadHeaderTimeout{0};   // read_header_timeout
  std::chrono::nanoseconds ReadTimeout{0};         // read_timeout
  std::chrono::nanoseconds IdleTimeout{0};         // idle_timeout
  std::chrono::nanoseconds WriteTimeout{0};        // write_timeout
  int64_t MaxConnections = 0;                      // max_connections
  int64_t MaxQueuedRequests = 0;                   // max_queued_requests
  std::chrono::nanoseconds ShutdownTimeout{0};     // shutdown_timeout
  // Optional: the addresses (CIDR) that /healthz and /readyz answer; absent: this host only.
  std::optional<std::vector<std::string>> MetricsAllow;  // metrics_allow
};

struct MonitorServer {
  std::string IP;    // ip
  std::string Port;  // port
  // Optional: the directory of the Prometheus configuration and rule files (default /etc/prometheus).
  std::string RulesDir;  // rules_dir
  // Optional: the period of the alert pull (default 30s).
  std::chrono::nanoseconds PullPeriod{0};  // pull_period
  // Optional: the time limit of each command the service runs (default 60s).
  std::chrono::nanoseconds CommandTimeout{0};  // command_timeout
  // Optional: how long another instance may take to rebuild when told to (default 120s).
  std::chrono::nanoseconds PeerTimeout{0};  // peer_timeout
  // Optional: how a new rules file is applied: "restart" (stop and start, the default) or
  // "reload" (Prometheus's /-/reload, which keeps the pending and firing alerts' clocks).
  std::string Apply;  // apply
};

// Installation settings: the two passwords written into the default remote document when
// the configuration center has none yet.
struct Install {
  std::string DefaultDBPassword;     // default_db_password
  std::string DefaultRedisPassword;  // default_redis_password
};

// Optional: the PostgreSQL connection pool.
struct PgPoolSettings {
  int64_t MaxConns = 0;                        // max_conns (0 = default)
  std::chrono::nanoseconds ConnectTimeout{0};  // connect_timeout (0 = default)
  std::chrono::nanoseconds StatementTimeout{0};  // statement_timeout (0 = default 60s)
  // The database keeps the alert counts per address and state (a table kept by triggers), so
  // that counting a caller's alert list does not read every one of its rows.
  bool AlertCounts = false;  // alert_counts
};

// Optional: the Redis connection pool.
struct RedisPoolSettings {
  int64_t MaxConns = 0;                     // max_conns (0 = default 32)
  std::chrono::nanoseconds WaitTimeout{0};  // wait_timeout (0 = default 4s)
};

// Optional: calls to the platform gateway.
struct GatewaySettings {
  std::chrono::nanoseconds Timeout{0};  // timeout (0 = 10s)
  // How often the kept list of the gateway's instances is read again from the center; 0 keeps
  // no list, every call asks the center where the gateway is.
  std::chrono::nanoseconds InstanceRefresh{0};  // instance_refresh
  // After this many time-outs in a row the calls fail at once for breaker_open, doubled after
  // each trial call that gets no answer, up to breaker_open_max.
  int64_t BreakerAfter = 0;                    // breaker_after (0 = 3)
  std::chrono::nanoseconds BreakerOpen{0};     // breaker_open (0 = 1s)
  std::chrono::nanoseconds BreakerOpenMax{0};  // breaker_open_max (0 = 30s)
};

// Optional: the web terminal.
struct WebTerminalSettings {
  std::vector<std::string> AllowedOrigins;  // allowed_origins
  std::string KnownHosts;                   // known_hosts (empty = ./known_hosts)
  std::chrono::nanoseconds LoginTimeout{0};  // login_timeout (0 = 15s)
  // A session without input from the browser for this long is closed; absent = 30m, 0 = no
  // limit (so absent and 0 differ).
  std::optional<std::chrono::nanoseconds> IdleTimeout;  // idle_timeout
};

// Optional: the Alertmanager that notifies people. With a URL, confirming an alert silences it
// there until the alert ends or is completed.
struct AlertmanagerSettings {
  std::string URL;                           // url: base URL without a path (empty = none)
  std::chrono::nanoseconds SilenceMax{0};    // silence_max (0 = 24h)
};

struct LocalConfig {
  config::Nacos NacosServer;            // nacos
  config::HttpServerPort HttpServer;    // http_server
  config::MonitorServer MonitorServer;  // monitor_server
  config::Install Install;              // install
  PgPoolSettings PsqlPool;              // psql_pool
  RedisPoolSettings RedisPool;          // redis_pool
  GatewaySettings Gateway;              // gateway
  WebTerminalSettings WebTerminal;      // web_terminal
  AlertmanagerSettings Alertmanager;    // alertmanager
  // Test runs only: "true" adds the routes that run an alert pull or a rules rebuild on demand.
  std::string TestControl;  // test_control
};

struct LogOptions {
  std::string Level;    // level
  std::string Driver;   // driver
  std::string Path;     // path
  int64_t MaxFile = 0;  // max_file
  int64_t MaxSize = 0;  // max_size
  bool operator==(const LogOptions&) const = default;
};

struct HttpServerName {
  std::string ServerName;  // server_name
  bool operator==(const HttpServerName&) const = default;
};

struct DBServer {
  std::string DBAddr;    // db_addr
  std::string Port;      // port
  std::string UserName;  // user_name
  std::string Password;  // password
  std::string DataBase;  // data_base
  bool operator==(const DBServer&) const = default;
};

struct RedisServer {
  std::string Mode;           // deploy_mode
  std::string Host;           // host
  std::string SentinelHosts;  // sentinel_hosts
  std::string MasterName;     // master_name
  std::string Password;       // password
  int64_t DefaultDB = 0;      // defaultDB
  std::chrono::nanoseconds DialTimeout{0};  // dialTimeout
  bool operator==(const RedisServer&) const = default;
};

struct RemoteConfig {
  LogOptions Log;                   // log
  HttpServerName HttpServer;        // http_server
  config::DBServer DBServer;        // psql_server
  config::RedisServer RedisServer;  // redis_server
  bool operator==(const RemoteConfig&) const = default;
};

// Reads the file at path and parses it into out. Writes its failures to standard output
// (the logger is not configured yet when it runs).
Error load(const std::string& path, LocalConfig& out);

// The values a parse accepts but the service refuses to start with (an unknown mode, a negative
// time-out, an address list that does not parse): the error's text starts with the whole key.
Error CheckSettings(const LocalConfig& conf);

// Parses YAML text into a record; the whole document fails on any type error.
Error ParseLocalConfig(std::string_view text, LocalConfig& out);
Error ParseRemoteConfig(std::string_view text, RemoteConfig& out);

// Process-wide configuration. LocalConf is set once at start; RemoteConf is replaced whole
// on every reload. Load once per use.
std::shared_ptr<const LocalConfig> LocalConf();
void SetLocalConf(std::shared_ptr<const LocalConfig> conf);
std::shared_ptr<const RemoteConfig> RemoteConf();
void SetRemoteConf(std::shared_ptr<const RemoteConfig> conf);

}  // namespace vorn::config
