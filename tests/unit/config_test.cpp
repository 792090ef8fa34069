/*
 * Checks how YAML text becomes a LocalConfig or RemoteConfig, and which values that parsed well
 * CheckSettings then refuses. Most tests walk a table of documents and parse each into a fresh
 * config, so no row can leave values behind for the next. A returned error converts to true on
 * failure, so ASSERT_FALSE on it demands success. Parsing and checking are separate steps: a
 * negative duration passes the first and is stopped by the second. One test goes through load with
 * real files and also fixes what is printed to standard output.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include "server/config/config.hpp"

using namespace vorn::config;

// Port is held as text, so the spelling in the document has to survive: 08848 keeps its leading
// zero and 1.50 its trailing one, which a trip through a number would lose. A null, written as ~
// or as nothing at all, gives the empty string and no error.
TEST(ConfigTest, ScalarsKeepTheirTextWhateverTheirYamlType) {
  struct Case {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"nacos: {port: 8848}", "8848"},
      {"nacos: {port: \"8848\"}", "8848"},
      {"nacos: {port: '08848'}", "08848"},
      {"nacos: {port: 08848}", "08848"},
      {"nacos: {port: 1.50}", "1.50"},
      {"nacos: {port: true}", "true"},
      {"nacos: {port: ~}", ""},
      {"nacos: {port: }", ""},
  };
  for (const auto& c : cases) {
    LocalConfig conf;
    // ASSERT ends the whole test at the first row that does not parse, while the EXPECT below
    // records a wrong value and lets the later rows run.
    ASSERT_FALSE(ParseLocalConfig(c.yaml, conf)) << c.yaml;
    EXPECT_EQ(conf.NacosServer.Port, c.want) << c.yaml;
  }
}

// Keys and sections the config does not know, even one holding a list, must not fail the parse.
// The password shows that quotes are taken off while the space and colon inside them stay.
TEST(ConfigTest, LocalDocumentWithUnknownKeysAndMissingSections) {
  LocalConfig conf;
  auto err = ParseLocalConfig(R"(
nacos:
  user_name: nacos
  password: "p a:ss"
  ip: 10.0.0.1
  port: 8848
  extra: [1, 2]
http_server:
  port: 8080
unknown_section:
  key: value
)",
                              conf);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(conf.NacosServer.UserName, "nacos");
  EXPECT_EQ(conf.NacosServer.Password, "p a:ss");
  EXPECT_EQ(conf.NacosServer.IP, "10.0.0.1");
  EXPECT_EQ(conf.HttpServer.Port, "8080");
  EXPECT_EQ(conf.HttpServer.IP, "");
  // No monitor_server section: empty host and port.
  EXPECT_EQ(conf.MonitorServer.IP, "");
  EXPECT_EQ(conf.MonitorServer.Port, "");
}

// The same kind of scalar lands in different field types here: max_size becomes an integer, while
// port stays text. The comment after the driver must not become part of its value, and a section
// in braces reads like an indented one.
TEST(ConfigTest, RemoteDocumentIntegersAndDurations) {
  RemoteConfig conf;
  auto err = ParseRemoteConfig(R"(
log:
  level: debug
  driver: file  # a comment
  path: ./log/x.log
  max_file: 3
  max_size: 10485760
psql_server: {db_addr: localhost, port: 5432, user_name: u, password: p, data_base: d}
redis_server:
  deploy_mode: sentinel
  defaultDB: 2
  dialTimeout: 5s
)",
                               conf);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(conf.Log.MaxSize, 10485760);
  EXPECT_EQ(conf.Log.MaxFile, 3);
  EXPECT_EQ(conf.Log.Driver, "file");
  EXPECT_EQ(conf.DBServer.Port, "5432");
  EXPECT_EQ(conf.RedisServer.DefaultDB, 2);
  // Chrono compares durations by length whatever their units, so this holds without naming the
  // field's tick.
  EXPECT_EQ(conf.RedisServer.DialTimeout, std::chrono::seconds(5));
}

// A bare number counts nanoseconds, so 1500 gives 1500. Parts with units add up: 1m30s is 60 + 30
// = 90 seconds, or 90'000'000'000. Fractions are allowed, 1.5h being 5400 seconds, and a quoted
// duration reads like a plain one.
TEST(ConfigTest, DurationForms) {
  struct Case {
    const char* text;
    int64_t ns;
  } cases[] = {{"5s", 5'000'000'000}, {"1m30s", 90'000'000'000}, {"250ms", 250'000'000},
               {"1500", 1500},        {"\"2s\"", 2'000'000'000}, {"1.5h", 5'400'000'000'000}};
  for (const auto& c : cases) {
    RemoteConfig conf;
    // The text is pasted in as it stands, so the quotes of the "2s" row reach the parser as YAML
    // quotes.
    auto err = ParseRemoteConfig(std::string("redis_server: {dialTimeout: ") + c.text + "}", conf);
    ASSERT_FALSE(err) << c.text << ": " << err.text();
    // Comparing raw counts also fixes the field's tick at one nanosecond.
    EXPECT_EQ(conf.RedisServer.DialTimeout.count(), c.ns) << c.text;
  }
}

// The terminal's idle limit: absent and 0 must stay apart (the default against no limit), and
// a negative one parses but refuses the start, naming the whole key.
TEST(ConfigTest, TerminalIdleTimeoutAbsentZeroAndNegative) {
  struct Case {
    const char* yaml;
    // A null value counts as absent too, unlike 0 and 0s, which are present with a count of zero.
    std::optional<int64_t> ns;  // nullopt: absent after the parse
    bool refused;               // by CheckSettings
  } cases[] = {
      {"", std::nullopt, false},
      {"web_terminal: {login_timeout: 5s}", std::nullopt, false},
      {"web_terminal: {idle_timeout: ~}", std::nullopt, false},
      {"web_terminal: {idle_timeout: 0}", 0, false},
      {"web_terminal: {idle_timeout: 0s}", 0, false},
      {"web_terminal: {idle_timeout: 90s}", 90'000'000'000, false},
      {"web_terminal: {idle_timeout: 30m}", 1'800'000'000'000, false},
      {"web_terminal: {idle_timeout: -1s}", -1'000'000'000, true},
      {"web_terminal: {idle_timeout: -1}", -1, true},
  };
  for (const auto& c : cases) {
    LocalConfig conf;
    auto err = ParseLocalConfig(c.yaml, conf);
    ASSERT_FALSE(err) << c.yaml << ": " << err.text();
    // This must be an ASSERT: the next check dereferences the field whenever the row expects a
    // value.
    ASSERT_EQ(conf.WebTerminal.IdleTimeout.has_value(), c.ns.has_value()) << c.yaml;
    if (c.ns) {
      EXPECT_EQ(conf.WebTerminal.IdleTimeout->count(), *c.ns) << c.yaml;
    }
    auto refused = CheckSettings(conf);
    EXPECT_EQ(static_cast<bool>(refused), c.refused) << c.yaml;
    if (c.refused) {
      // Searching backwards from position 0 can match only at the very start, so a result of 0
      // means the message begins with the key; a key found further on would give npos.
      EXPECT_EQ(refused.text().rfind("web_terminal.idle_timeout: ", 0), 0u) << refused.text();
    }
  }
  LocalConfig conf;
  // The field is set before the parse, so a failed document that overwrote or cleared it would
  // show.
  conf.WebTerminal.IdleTimeout = std::chrono::seconds(1);
  EXPECT_TRUE(ParseLocalConfig("web_terminal: {idle_timeout: soon}", conf));
  EXPECT_EQ(conf.WebTerminal.IdleTimeout, std::chrono::seconds(1)) << "nothing of a failed document is used";
}

// The period of the gateway's kept instance list: absent and 0 both keep none, and the key is
// read next to the gateway's time-out without taking its value.
TEST(ConfigTest, GatewayInstanceRefresh) {
  // Both fields are checked in each row, and the row that sets both uses different values, 2s and
  // 3s, so a mix-up of the two keys cannot pass unnoticed.
  struct Case {
    const char* yaml;
    int64_t refreshNs;
    int64_t timeoutNs;
  } cases[] = {
      {"", 0, 0},
      {"gateway: {timeout: 3s}", 0, 3'000'000'000},
      {"gateway: {instance_refresh: 0}", 0, 0},
      {"gateway: {instance_refresh: 2s, timeout: 3s}", 2'000'000'000, 3'000'000'000},
      {"gateway: {instance_refresh: 1m30s}", 90'000'000'000, 0},
      {"gateway: {instance_refresh: 250ms}", 250'000'000, 0},
  };
  for (const auto& c : cases) {
    LocalConfig conf;
    auto err = ParseLocalConfig(c.yaml, conf);
    ASSERT_FALSE(err) << c.yaml << ": " << err.text();
    EXPECT_EQ(conf.Gateway.InstanceRefresh.count(), c.refreshNs) << c.yaml;
    EXPECT_EQ(conf.Gateway.Timeout.count(), c.timeoutNs) << c.yaml;
  }
  LocalConfig conf;
  // One config serves both failures because only the returned error is looked at. The second
  // document has a valid duration, but wrapped in a list, which is an error of its own.
  EXPECT_TRUE(ParseLocalConfig("gateway: {instance_refresh: often}", conf));
  EXPECT_TRUE(ParseLocalConfig("gateway: {instance_refresh: [1s]}", conf));
}

// The kept alert counts: off unless the key says yes in one of YAML's words for it.
TEST(ConfigTest, AlertCountsSwitch) {
  struct Case {
    const char* yaml;
    bool on;
  } cases[] = {
      {"", false},
      {"psql_pool: {max_conns: 4}", false},
      {"psql_pool: {alert_counts: true}", true},
      {"psql_pool: {alert_counts: yes}", true},
      {"psql_pool: {alert_counts: false}", false},
      {"psql_pool: {alert_counts: ~}", false},
  };
  for (const auto& c : cases) {
    LocalConfig conf;
    auto err = ParseLocalConfig(c.yaml, conf);
    ASSERT_FALSE(err) << c.yaml << ": " << err.text();
    EXPECT_EQ(conf.PsqlPool.AlertCounts, c.on) << c.yaml;
  }
  // Only a plain YAML boolean will do: a quoted 'true' is a text and 1 is a number, and both are
  // errors instead of counting as on or off.
  for (const char* bad : {"psql_pool: {alert_counts: maybe}", "psql_pool: {alert_counts: 'true'}",
                          "psql_pool: {alert_counts: [true]}", "psql_pool: {alert_counts: 1}"}) {
    LocalConfig conf;
    EXPECT_TRUE(ParseLocalConfig(bad, conf)) << bad;
  }
}

TEST(ConfigTest, TypeErrorsFailTheWholeDocument) {
  // The rows go from a wrong value in one field, through a section or root of the wrong shape, to
  // text that is not YAML. A quoted '3' is refused for an integer field, although a quoted port is
  // accepted, since that field is text.
  const char* bad[] = {
      "redis_server: {defaultDB: abc}",
      "redis_server: {defaultDB: '3'}",
      "redis_server: {defaultDB: 1.5}",
      "redis_server: {dialTimeout: soon}",
      "log: {max_size: [1]}",
      "log: {level: {a: b}}",
      "log: plain",
      "- a list",
      "log: [",
  };
  for (const char* yaml : bad) {
    RemoteConfig conf;
    // Set beforehand to show that a failure leaves the target alone, including in the rows where
    // the fault lies in redis_server and not in log.
    conf.Log.Level = "untouched";
    auto err = ParseRemoteConfig(yaml, conf);
    EXPECT_TRUE(err) << yaml;
    EXPECT_EQ(conf.Log.Level, "untouched") << "nothing of a failed document is used: " << yaml;
  }
}

TEST(ConfigTest, LoadReportsMissingAndBrokenFiles) {
  namespace fs = std::filesystem;
  // The process id in the name keeps test runs going on at the same time out of each other's
  // directory.
  auto dir = fs::temp_directory_path() / ("vorn-config-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  LocalConfig conf;
  // The capture has to begin before load and be collected before the checks, so that it holds what
  // load printed and nothing else.
  testing::internal::CaptureStdout();
  auto err = load((dir / "missing.yaml").string(), conf);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("no such file or directory"), std::string::npos) << err.text();
  // The whole output is compared, so the path, the error text and the single newline at the end
  // are all fixed.
  EXPECT_EQ(out, "open " + (dir / "missing.yaml").string() + " failed! err = " + err.text() + "\n");

  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before load opens it.
  std::ofstream(dir / "bad.yaml") << "nacos: [\n";
  testing::internal::CaptureStdout();
  err = load((dir / "bad.yaml").string(), conf);
  out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err);
  // A file that opens but does not parse gets another message, with the path but without the error
  // text.
  EXPECT_EQ(out, "yaml Unmarshal " + (dir / "bad.yaml").string() + " failed!\n");

  std::ofstream(dir / "good.yaml") << "http_server:\n  port: 9000\n";
  // The config that went through both failures is used again and must still take the values of a
  // good file.
  ASSERT_FALSE(load((dir / "good.yaml").string(), conf));
  EXPECT_EQ(conf.HttpServer.Port, "9000");
  fs::remove_all(dir);
}

// Both quote styles are tried with the text running out inside the scalar. The last document
// differs from the first only in its closing quote, which shows that the quote decides the
// outcome.
TEST(ConfigTest, UnclosedQuoteAtTheEndIsAnError) {
  LocalConfig conf;
  EXPECT_TRUE(ParseLocalConfig("monitor_server:\n  ip: \"127.0.0.1\n", conf));
  EXPECT_TRUE(ParseLocalConfig("monitor_server:\n  ip: '127.0.0.1\n\n", conf));
  EXPECT_FALSE(ParseLocalConfig("monitor_server:\n  ip: \"127.0.0.1\"\n", conf));
}

// Values that parse but that the service refuses to start with name their whole key first.
TEST(ConfigTest, SettingsRefusedAtStartNameTheirKey) {
  struct Case {
    const char* yaml;
    // Only the start of the message is fixed. Durations appear there in a normal form, not as
    // written: -1h is told as -1h0m0s and -1m as -1m0s.
    const char* wantPrefix;  // empty: accepted
  } cases[] = {
      {"", ""},
      {"http_server:\n  metrics_allow: [\"127.0.0.0/8\", \"::1\"]\n", ""},
      {"http_server:\n  metrics_allow: []\n", ""},
      {"http_server:\n  metrics_allow: [\"10.0.0.0/33\"]\n", "http_server.metrics_allow: invalid CIDR \"10.0.0.0/33\""},
      {"monitor_server:\n  apply: reload\n", ""},
      {"monitor_server:\n  apply: restart\n", ""},
      {"monitor_server:\n  apply: hot\n", "monitor_server.apply: unknown mode \"hot\""},
      {"alertmanager:\n  url: http://127.0.0.1:9093\n  silence_max: 2h\n", ""},
      {"alertmanager:\n  url: http://[::1]:9093/\n", ""},
      {"alertmanager:\n  url: http://am.example:9093/alertmanager\n", "alertmanager.url: \"http://am.example:9093/alertmanager\": a base URL"},
      {"alertmanager:\n  url: https://127.0.0.1:9093\n", "alertmanager.url: \"https://127.0.0.1:9093\": only http"},
      {"alertmanager:\n  url: http://127.0.0.1\n", "alertmanager.url: \"http://127.0.0.1\": host and port"},
      {"alertmanager:\n  url: http://u:p@127.0.0.1:9093\n", "alertmanager.url: \"http://u:p@127.0.0.1:9093\": no user"},
      {"alertmanager:\n  url: 127.0.0.1:9093\n", "alertmanager.url: "},
      {"alertmanager:\n  silence_max: -1h\n", "alertmanager.silence_max: negative duration -1h0m0s"},
      {"gateway:\n  instance_refresh: 0\n", ""},
      {"gateway:\n  instance_refresh: 10s\n", ""},
      {"gateway:\n  instance_refresh: -10s\n", "gateway.instance_refresh: negative period -10s"},
      {"gateway:\n  breaker_after: 5\n  breaker_open: 500ms\n  breaker_open_max: 1m\n", ""},
      {"gateway:\n  breaker_after: 0\n  breaker_open: 0\n", ""},
      {"gateway:\n  breaker_after: -1\n", "gateway.breaker_after: negative count -1"},
      {"gateway:\n  breaker_open: -2s\n", "gateway.breaker_open: negative duration -2s"},
      {"gateway:\n  breaker_open_max: -1m\n", "gateway.breaker_open_max: negative duration -1m0s"},
  };
  for (const auto& c : cases) {
    LocalConfig conf;
    ASSERT_FALSE(ParseLocalConfig(c.yaml, conf)) << c.yaml;
    auto err = CheckSettings(conf);
    // The message is cut to the length of the wanted prefix before comparing, so whatever follows
    // is free to differ.
    EXPECT_EQ(err ? err.text().substr(0, std::string(c.wantPrefix).size()) : std::string(), c.wantPrefix) << c.yaml;
    // Needed for the accepted rows: with an empty prefix the line above cuts any error down to
    // nothing and would pass even when the setting was refused.
    EXPECT_EQ(!err, std::string(c.wantPrefix).empty()) << c.yaml;
  }
  // A missing list and an empty one must stay distinguishable, so the field is an optional: the
  // first leaves it unset, the second sets it to a list without entries.
  LocalConfig absent, empty;
  ASSERT_FALSE(ParseLocalConfig("http_server:\n  port: \"1\"\n", absent));
  EXPECT_FALSE(absent.HttpServer.MetricsAllow.has_value()) << "absent: this host only";
  ASSERT_FALSE(ParseLocalConfig("http_server:\n  metrics_allow: []\n", empty));
  ASSERT_TRUE(empty.HttpServer.MetricsAllow.has_value());
  EXPECT_TRUE(empty.HttpServer.MetricsAllow->empty());
}
