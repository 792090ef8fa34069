/*
 * Checks how a node address is split into host and port, which server addresses the nacos client
 * accepts, how the registration back-off grows, and which texts are built for configuration,
 * permissions and metadata. The default configuration is parsed back and compared field by field,
 * because its values matter more than its layout, while the permission document is compared byte
 * for byte. Errors convert to true, so EXPECT_FALSE on a call that returns one means that it
 * succeeded.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "server/config/config.hpp"
#include "server/http/webservice.hpp"
#include "server/nacosregistry/nacos_client.hpp"
#include "server/nacosregistry/permission.hpp"
#include "server/nacosregistry/registry.hpp"
#include "server/nacosregistry/remote_config.hpp"
#include "server/utils/escape.hpp"

using namespace vorn;
using namespace vorn::nacosregistry;

TEST(RegistryTest, NodeAddressParsing) {
  // A service with no nodes fails alike in all three calls, even on a client that NewNacosClient
  // has not set up.
  http::Service none{"svc", "latest", {}, {}};
  EXPECT_EQ(getNodeIPPort(none).error().text(), "you must deregister at least one node");
  NacosClient client;
  EXPECT_EQ(client.Register(none, http::RegisterOptions{}).text(), "you must deregister at least one node");
  EXPECT_EQ(client.Deregister(none).text(), "you must deregister at least one node");

  // The port is not a number. Only a fragment of the error is compared here, and Register has to
  // report the same input as a failure too.
  http::Service bad{"svc", "latest", {}, {http::Node{"id", "10.0.0.1:abc", {}}}};
  auto r = getNodeIPPort(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("invalid syntax"), std::string::npos) << r.error().text();
  EXPECT_FALSE(client.Register(bad, http::RegisterOptions{}).text().empty());

  http::Service good{"svc", "latest", {}, {http::Node{"id", "10.0.0.1:8080", {}}}};
  r = getNodeIPPort(good);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->first, "10.0.0.1");
  EXPECT_EQ(r->second, 8080u);
  // An IPv6 host contains colons itself, so brackets separate it from the port; they are stripped
  // from the result.
  http::Service v6{"svc", "latest", {}, {http::Node{"id", "[::1]:9", {}}}};
  EXPECT_EQ(getNodeIPPort(v6)->first, "::1");
  EXPECT_EQ(client.String(), "nacos");
}

// A colon promises a port, so an empty or negative one after it is refused, while an address with
// no colon falls back to 8848.
TEST(RegistryTest, ServerListFromAddresses) {
  NacosClient client;
  // Without a usable server the client cannot be created.
  EXPECT_TRUE(NewNacosClient(client, RegistryOptions{{"127.0.0.1:"}, {}, false}));
  EXPECT_TRUE(NewNacosClient(client, RegistryOptions{{"127.0.0.1:-1"}, {}, false}));
  EXPECT_FALSE(NewNacosClient(client, RegistryOptions{{"127.0.0.1"}, {}, false})) << "no port: 8848";
  // Reads the options back from the client, so this has to follow the one creation that succeeds.
  EXPECT_EQ(client.Options().Timeout, std::chrono::seconds(1)) << "a zero time-out becomes one second";
}

// The wait grows by 500 ms from 1 to 2 and by 1300 ms from 2 to 3, so the steps are not even.
TEST(RegistryTest, RegistrationBackoff) {
  EXPECT_EQ(http::RegisterBackoff(1), std::chrono::milliseconds(100));
  EXPECT_EQ(http::RegisterBackoff(2), std::chrono::milliseconds(600));
  EXPECT_EQ(http::RegisterBackoff(3), std::chrono::milliseconds(1900));
}

TEST(RemoteConfigTest, DefaultDocumentParsesToTheDefaults) {
  // Both passwords hold characters that matter in YAML: quotes, a colon before a blank, a # that
  // could start a comment, and a backslash. They must come back unchanged below, so the document
  // has to quote or escape them where needed.
  config::Install install{"db \"pw\" #1: x", "redis\\pw"};
  std::string doc = DefaultServerConfig(install);
  EXPECT_EQ(doc.front(), '\n');
  // The raw text is searched because parsing drops the comments, and a lost one would otherwise go
  // unnoticed.
  EXPECT_NE(doc.find("  driver: file  #可选stdout和file。"), std::string::npos);
  EXPECT_NE(doc.find("  port: 5432  #postgresql默认端口是5432\n"), std::string::npos);
  EXPECT_NE(doc.find("  server_name: vorn-plugin-monitor #微服务组件名字\n"), std::string::npos);
  config::RemoteConfig c;
  ASSERT_FALSE(config::ParseRemoteConfig(doc, c));
  EXPECT_EQ(c.Log.Level, "debug");
  EXPECT_EQ(c.Log.Driver, "file");
  EXPECT_EQ(c.Log.Path, "./log/vorn-monitor.log");
  EXPECT_EQ(c.Log.MaxFile, 3);
  EXPECT_EQ(c.Log.MaxSize, 10485760);
  EXPECT_EQ(c.HttpServer.ServerName, "vorn-plugin-monitor");
  EXPECT_EQ(c.DBServer.DBAddr, "localhost");
  // The port is kept as text although the document writes it as a bare number.
  EXPECT_EQ(c.DBServer.Port, "5432");
  EXPECT_EQ(c.DBServer.UserName, "zelta");
  EXPECT_EQ(c.DBServer.Password, install.DefaultDBPassword);
  EXPECT_EQ(c.DBServer.DataBase, "vorn_plugin_monitor");
  EXPECT_EQ(c.RedisServer.Mode, "standalone");
  EXPECT_EQ(c.RedisServer.Host, "127.0.0.1:6379");
  EXPECT_EQ(c.RedisServer.MasterName, "mymaster");
  EXPECT_EQ(c.RedisServer.Password, install.DefaultRedisPassword);
  EXPECT_EQ(c.RedisServer.DefaultDB, 0);
  EXPECT_EQ(c.RedisServer.DialTimeout, std::chrono::seconds(5));
}

TEST(RemoteConfigTest, YamlScalarsReadBackUnchanged) {
  // Beside ordinary texts, these are samples that bare YAML would read as something else: true and
  // 123 as other types, an empty text and ~ as null, "a: b" as a mapping, and "x #y" as x followed
  // by a comment.
  for (std::string s : {"plain", "with space", "a: b", "#hash", "x #y", "true", "123", "1e5", "", "-dash", "'q'",
                        "tab\there", "new\nline", "中文密码", "null", "~", "a\\b", "\"dq\""}) {
    config::RemoteConfig c;
    // The document holds this one key, so parsing must also succeed when the other settings are
    // absent.
    ASSERT_FALSE(config::ParseRemoteConfig("psql_server:\n  password: " + utils::YamlScalar(s) + "\n", c)) << s;
    EXPECT_EQ(c.DBServer.Password, s) << utils::YamlScalar(s);
  }
}

TEST(PermissionTest, DocumentBytes) {
  // Members in this order, one per line with a tab per level, a blank after each colon.
  const std::string doc = PermissionDocument();
  // Comparing bytes also pins the member order and the white space, which a comparison of parsed
  // JSON would let pass. No newline follows the last brace, and the webterminal route stands
  // before the general one, whose path pattern covers it too.
  EXPECT_EQ(doc,
            "{\n\t\"version\": \"2.3.0\",\n\t\"permissions\": {\n\t\t\"menu_permissions\": [\n\t\t\t{\n"
            "\t\t\t\t\"name\": \"plugin-monitor\",\n\t\t\t\t\"description\": \"监控主机管理\",\n"
            "\t\t\t\t\"type\": \"menu\",\n\t\t\t\t\"operation_permissions\": [\n\t\t\t\t\t{\n"
            "\t\t\t\t\t\t\"name\": \"plugin-monitor:operation\",\n"
            "\t\t\t\t\t\t\"description\": \"监控组件操作\",\n\t\t\t\t\t\t\"type\": \"operation\"\n"
            "\t\t\t\t\t}\n\t\t\t\t]\n\t\t\t}\n\t\t],\n\t\t\"add_permissions_to_roles\": true\n\t},\n"
            "\t\"gateway\": {\n\t\t\"routes\": [\n\t\t\t{\n\t\t\t\t\"id\": \"webterminal\",\n"
            "\t\t\t\t\"uri\": \"lb://vorn-plugin-monitor\",\n"
            "\t\t\t\t\"predicates\": \"Path=/api/vorn-plugin-monitor/webterminal/**\",\n"
            "\t\t\t\t\"filters\": [\n\t\t\t\t\t\"StripPrefix=0\"\n\t\t\t\t]\n\t\t\t},\n"
            "\t\t\t{\n\t\t\t\t\"id\": \"vorn-plugin-monitor\",\n"
            "\t\t\t\t\"uri\": \"lb://vorn-plugin-monitor\",\n"
            "\t\t\t\t\"predicates\": \"Path=/api/vorn-plugin-monitor/**\",\n"
            "\t\t\t\t\"filters\": [\n\t\t\t\t\t\"StripPrefix=0\",\n\t\t\t\t\t\"AuthenticationFilter\"\n"
            "\t\t\t\t]\n\t\t\t}\n\t\t]\n\t}\n}");
}

TEST(NacosClientTest, MetadataText) {
  struct Case {
    std::map<std::string, std::string> metadata;
    const char* want;
  } cases[] = {
      {{}, "{}"},
      {{{"version", "latest"}}, R"({"version":"latest"})"},
      {{{"version", "1.0"}, {"b", "2"}, {"a", ""}}, R"({"a":"","b":"2","version":"1.0"})"},
      {{{"k", "<&>\"\\\n\b中文"}}, R"({"k":"\u003c\u0026\u003e\"\\\n\u0008中文"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(nacos::MetadataJSON(c.metadata), c.want);
}

// The digest is lower-case hex over the bytes of the text, and an empty text has a digest like any
// other.
TEST(NacosClientTest, MD5MatchesTheServersDigest) {
  EXPECT_EQ(nacos::MD5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(nacos::MD5Hex("中文"), "a7bac2239fcdcb3a067903d8077c4a07");
}
