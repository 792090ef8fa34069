// Access to the real PostgreSQL and Redis the test script started (scripts/stack.sh).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "server/config/config.hpp"
#include "server/logger/logger.hpp"
#include "server/utils/command.hpp"

namespace vorn::testing {

// A required environment value: a missing server is a failure, never a skip.
inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) {
    ADD_FAILURE() << "environment variable " << name << " is not set: run the tests through scripts/test.sh";
    return {};
  }
  return v;
}

inline config::DBServer AdminDB() {
  return config::DBServer{Env("VORN_PG_HOST"), Env("VORN_PG_PORT"), Env("VORN_PG_USER"), Env("VORN_PG_PASSWORD"),
                          "postgres"};
}

// Runs SQL as the administrator through psql on the server's socket directory.
inline utils::CommandResult AdminSQL(const std::string& sql, const std::string& db = "postgres") {
  std::string cmd = "runuser -u postgres -- psql -h '" + Env("VORN_PG_SOCKET_DIR") + "' -p " + Env("VORN_PG_PORT") +
                    " -U postgres -d " + db + " -v ON_ERROR_STOP=1 -qAt <<'SQL_EOF'\n" + sql + "\nSQL_EOF";
  return utils::RunCommand(cmd);
}

// A fresh database for one test suite.
inline config::DBServer FreshDB(const std::string& name) {
  AdminSQL("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
  auto r = AdminSQL("CREATE DATABASE " + name);
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  auto db = AdminDB();
  db.DataBase = name;
  return db;
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sends the logger to a file of the test's own at debug level.
class LogCapture {
 public:
  explicit LogCapture(const std::string& name, const char* level = "debug") {
    path_ = std::filesystem::temp_directory_path() / ("vorn-" + name + "-" + std::to_string(::getpid()) + ".log");
    std::filesystem::remove(path_);
    config::RemoteConfig c;
    c.Log = {level, "file", path_.string(), 1, 0};
    EXPECT_FALSE(logger::LogInit(c));
  }
  ~LogCapture() {
    config::RemoteConfig c;
    c.Log = {"info", "stdout", "", 0, 0};
    (void)logger::LogInit(c);
    std::filesystem::remove(path_);
  }
  std::string Text() const { return ReadFile(path_); }
  void Clear() { std::ofstream(path_, std::ios::trunc); }

 private:
  std::filesystem::path path_;
};

}  // namespace vorn::testing
