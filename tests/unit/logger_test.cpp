/*
 * Exercises the logger from the layout of one line to the files on disk. The first two tests call
 * the formatting functions directly; the others use a fixture that builds a configuration, passes
 * it to LogInit and reads back what was written. The logger's setup is shared by the whole
 * process, so each of those tests makes its own LogInit call and the fixture points the output
 * back to stdout afterwards. Threads write their lines themselves or, after
 * HandOffLinesOfThisThread, pass them on, in which case Flush must come before the files are read.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "server/config/config.hpp"
#include "server/logger/logger.hpp"

namespace fs = std::filesystem;
using namespace vorn;

namespace {

// A file that cannot be opened gives an empty string and no failure, so a check that some text is
// missing also passes when the file was never created.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run side by side out of each other's files.
    dir_ = fs::temp_directory_path() /
           ("vorn-logger-" + std::to_string(::getpid()) + "-" + testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a directory left by an earlier run may have the same name.
    fs::remove_all(dir_);
  }
  // The logger outlives the test, so it is moved to stdout before its directory is removed; the
  // next test then does not start with a writer aimed at a deleted path.
  void TearDown() override {
    config::RemoteConfig c;
    c.Log = {"info", "stdout", "", 0, 0};
    (void)logger::LogInit(c);
    fs::remove_all(dir_);
  }
  // The positional values are level, driver, path, number of rotated files and size limit. A limit
  // of 0 means no rotation by size. Nothing in the fixture creates the sub directory, so the
  // logger has to do it.
  config::RemoteConfig fileConf(const std::string& level, int64_t maxSize = 0) {
    config::RemoteConfig c;
    c.Log = {level, "file", (dir_ / "sub" / "app.log").string(), 3, maxSize};
    return c;
  }
  fs::path dir_;
};

}  // namespace

TEST(LogfmtTest, ValuesAreQuotedOnlyWhenNeeded) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"abc-1.2_x/y@z^w+v", "abc-1.2_x/y@z^w+v"},
      {"log init", "\"log init\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"tab\there", "\"tab\\there\""},
      {"远程yaml加载更新成功", "\"远程yaml加载更新成功\""},
      {"", "\"\""},
  };
  // Letters, digits and the punctuation of the first case stand bare. A blank, an equals sign, a
  // quote, a backslash, a control character or text outside ASCII brings quotes, and so does an
  // empty value.
  for (const auto& c : cases) EXPECT_EQ(logger::QuoteValue(c.in), c.want) << c.in;
}

TEST(LogfmtTest, LineLayout) {
  EXPECT_EQ(logger::FormatLine("2024-01-02 03:04:05", logger::Level::Warn, "disk full"),
            "time=\"2024-01-02 03:04:05\" level=warning msg=\"disk full\"\n");
  // An empty message drops the whole msg field, although QuoteValue by itself turns an empty value
  // into a pair of quotes.
  EXPECT_EQ(logger::FormatLine("2024-01-02 03:04:05", logger::Level::Debug, ""),
            "time=\"2024-01-02 03:04:05\" level=debug\n");
  EXPECT_EQ(logger::FormatLine("2024-01-02 03:04:05", logger::Level::Error, "x"),
            "time=\"2024-01-02 03:04:05\" level=error msg=x\n");
}

TEST_F(LoggerTest, FileDriverWritesLinesAtOrAboveTheLevel) {
  // The returned error converts to true when there is one, so ASSERT_FALSE means that the setup
  // worked.
  ASSERT_FALSE(logger::LogInit(fileConf("info")));
  EXPECT_FALSE(fs::exists(dir_ / "sub" / "app.log")) << "opened at the first write, not before";
  logger::Debug("hidden %d", 1);
  logger::Info("shown %d", 2);
  logger::Error("%s", "");
  std::string text = readFile(dir_ / "sub" / "app.log");
  std::regex line(R"re(time="\d{4}-\d\d-\d\d \d\d:\d\d:\d\d" level=info msg="shown 2"\n)re"
                  R"re(time="\d{4}-\d\d-\d\d \d\d:\d\d:\d\d" level=error\n)re");
  // The whole file has to match, so the hidden debug line or any other extra line makes this fail.
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST_F(LoggerTest, LevelNamesAreExactAndUnknownOnesKeepTheThreshold) {
  ASSERT_FALSE(logger::LogInit(fileConf("error")));
  auto c = fileConf("WARN");
  // The level is refused because of its capitals and the threshold stays at error. LogInit below
  // still succeeds with the same configuration, and the warning after it remains hidden.
  EXPECT_EQ(logger::SetLogLevel(&c).text(), "invalid log level");
  ASSERT_FALSE(logger::LogInit(c));
  logger::Warn("still hidden");
  logger::Error("visible");
  std::string text = readFile(dir_ / "sub" / "app.log");
  EXPECT_EQ(text.find("still hidden"), std::string::npos) << text;
  EXPECT_NE(text.find("visible"), std::string::npos);
  EXPECT_EQ(logger::SetLogLevel(nullptr).text(), "logopts is nil");
  EXPECT_EQ(logger::SetLogDriver(nullptr).text(), "logopts is nil");
}

TEST_F(LoggerTest, RotatesToTheFirstFreeNumberedName) {
  ASSERT_FALSE(logger::LogInit(fileConf("debug", 100)));
  const fs::path base = dir_ / "sub" / "app.log";
  std::string payload(60, 'x');
  // With its time, level and msg fields this line is 103 bytes long, past the limit of 100. The
  // size is looked at before a write and not after it, so the line stays whole in the base file
  // and the next one opens a new file.
  logger::Info("%s", payload.c_str());  // ~100 bytes: reaches the limit
  EXPECT_FALSE(fs::exists(base.string() + ".1"));
  logger::Info("second");
  ASSERT_TRUE(fs::exists(base.string() + ".1"));
  // Rotation does not rename anything: the base file stays where it is and writing goes on in the
  // numbered file, so the newest lines are found under the highest number here.
  EXPECT_NE(readFile(base.string() + ".1").find("second"), std::string::npos);
  logger::Info("%s", payload.c_str());
  logger::Info("third");
  ASSERT_TRUE(fs::exists(base.string() + ".2"));
  EXPECT_NE(readFile(base.string() + ".2").find("third"), std::string::npos);
  EXPECT_EQ(readFile(base).find("second"), std::string::npos);

  // A restart appends to the full base file and moves on past the existing generations.
  ASSERT_FALSE(logger::LogInit(fileConf("debug", 100)));
  logger::Info("fourth");
  EXPECT_NE(readFile(base.string() + ".3").find("fourth"), std::string::npos);
}

TEST_F(LoggerTest, BadPatternFailsAndKeepsTheOldWriter) {
  ASSERT_FALSE(logger::LogInit(fileConf("debug")));
  auto bad = fileConf("debug");
  // %Q is not a strftime conversion. The pattern is checked during LogInit, before the writer is
  // replaced, so the earlier file goes on receiving lines.
  bad.Log.Path = (dir_ / "x-%Q.log").string();
  auto err = logger::LogInit(bad);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("%Q"), std::string::npos);
  logger::Info("after failed init");
  EXPECT_NE(readFile(dir_ / "sub" / "app.log").find("after failed init"), std::string::npos);
}

TEST_F(LoggerTest, StrftimeConversionsAreExpanded) {
  auto c = fileConf("debug");
  c.Log.Path = (dir_ / "app-%Y.log").string();
  ASSERT_FALSE(logger::LogInit(c));
  logger::Info("dated");
  bool found = false;
  // The prefix app-20 fits every year from 2000 to 2099 and cannot match while %Y is left
  // unexpanded.
  for (auto& e : fs::directory_iterator(dir_)) found |= e.path().filename().string().rfind("app-20", 0) == 0;
  EXPECT_TRUE(found);
}

TEST_F(LoggerTest, UnknownDriverFallsBackToStdoutWithAWarning) {
  config::RemoteConfig c;
  c.Log = {"debug", "syslog", "", 0, 0};
  // The capture has to begin before LogInit, because the warning about the driver is written
  // during that call.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(logger::LogInit(c));
  logger::Info("to stdout");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("level=warning msg=\"!!! invalid log output, use stdout !!!\""), std::string::npos) << out;
  EXPECT_NE(out.find("to stdout"), std::string::npos);
}

// The lines that must reach standard output go there as written, whatever the driver.
TEST_F(LoggerTest, StdoutWritesTheTextAsItIs) {
  config::RemoteConfig c;
  c.Log = {"error", "file", (dir_ / "app.log").string(), 0, 0};
  ASSERT_FALSE(logger::LogInit(c));
  testing::internal::CaptureStdout();
  // The threshold is error and the driver is a file, yet neither applies to this text. Stdout also
  // adds no line end, so the stamped line further down follows directly after "true", while
  // StdoutStamped puts the time in front and ends the line itself.
  logger::Stdout("exit status 3\n");
  logger::Stdout("no line end: true");
  logger::StdoutStamped("Received signal terminated");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::regex_match(
      out, std::regex("exit status 3\nno line end: true\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "
                      "Received signal terminated\n")))
      << out;
  EXPECT_EQ(readFile(dir_ / "app.log"), "") << "the log file is not one of its destinations";
}

TEST_F(LoggerTest, ReconfigurationWhileOtherThreadsLogKeepsLinesWhole) {
  ASSERT_FALSE(logger::LogInit(fileConf("debug")));
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) logger::Info("writer %d line %d padding-padding-padding", t, i);
    });
  }
  auto other = fileConf("debug");
  other.Log.Path = (dir_ / "other.log").string();
  // Even rounds switch to other.log and odd rounds back to app.log, so both files are reopened
  // many times while the four threads write.
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(logger::LogInit(i % 2 ? fileConf("debug") : other));
  // The writers loop until they see this flag, so it has to be set before the joins.
  stop = true;
  for (auto& w : writers) w.join();
  // LogInit writes a "log init" line of its own at debug level, so that text is allowed next to
  // the writers' lines. A line that was cut or mixed with another matches neither form.
  std::regex line(R"re(time="[^"]+" level=(info|debug) msg="(writer \d line \d+ padding-padding-padding|log init)")re");
  for (const auto& p : {dir_ / "sub" / "app.log", dir_ / "other.log"}) {
    std::ifstream in(p);
    std::string l;
    int n = 0;
    while (std::getline(in, l)) {
      ASSERT_TRUE(std::regex_match(l, line)) << p << ": " << l;
      ++n;
    }
    EXPECT_GT(n, 0) << p;
  }
}

// Only max_file rotated files are kept besides the one being written; the oldest go first, and
// a reused name does not make a file look old.
TEST_F(LoggerTest, KeepsAtMostMaxFileGenerations) {
  auto conf = fileConf("debug", 100);
  conf.Log.MaxFile = 2;
  ASSERT_FALSE(logger::LogInit(conf));
  const fs::path dir = dir_ / "sub";
  std::string payload(90, 'x');
  for (int i = 0; i < 8; ++i) {
    // A line of more than 100 bytes fills a file by itself, so the eight lines need eight files,
    // of which the last three must remain.
    logger::Info("line-%d %s", i, payload.c_str());  // each line fills a file
    // The pause keeps the files' modification times apart, so that the oldest one is not left to a
    // tie.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<std::string> contents;
  // The files are recognised by their contents and not by their names, since a number freed by the
  // removal of an old file can be given out again.
  for (const auto& e : fs::directory_iterator(dir)) contents.push_back(readFile(e.path()));
  ASSERT_EQ(contents.size(), 3u) << "two rotated files and the current one";
  std::string all;
  for (const auto& c : contents) all += c;
  for (int i = 5; i < 8; ++i) EXPECT_NE(all.find("line-" + std::to_string(i)), std::string::npos) << i;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(all.find("line-" + std::to_string(i) + " "), std::string::npos) << i;
}

// Lines of threads that hand them over reach the file whole, each thread's in its order, with
// the level applied, once Flush returns; the lines other threads write themselves are kept too.
TEST_F(LoggerTest, HandedOverLinesAreAllWrittenInEachThreadsOrderByFlush) {
  ASSERT_FALSE(logger::LogInit(fileConf("info")));
  constexpr int kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([t] {
      // The hand-off holds for the calling thread alone, so each thread has to ask for it itself;
      // the main thread goes on writing directly.
      logger::HandOffLinesOfThisThread();
      for (int i = 0; i < kLines; ++i) {
        logger::Info("handed %d line %d", t, i);
        logger::Debug("hidden %d", i);
      }
    });
  }
  for (int i = 0; i < kLines; ++i) logger::Info("direct line %d", i);
  for (auto& th : threads) th.join();
  // The joins come first: only when both threads are done has every line been handed over, and
  // Flush then waits until they are in the file.
  logger::Flush();

  std::regex handed(R"re(time="[^"]+" level=info msg="handed (\d) line (\d+)")re");
  std::regex direct(R"re(time="[^"]+" level=info msg="direct line \d+")re");
  std::vector<int> next(2, 0);
  int directLines = 0;
  std::ifstream in(dir_ / "sub" / "app.log");
  std::string l;
  std::smatch m;
  while (std::getline(in, l)) {
    if (std::regex_match(l, m, handed)) {
      const int t = std::stoi(m[1]);
      // next holds the number each thread's next line must have. A lost, repeated or swapped line
      // breaks the match at once, and the final count of 2000 shows that none is missing at the
      // end. How the threads' lines mix with each other is left open.
      ASSERT_EQ(std::stoi(m[2]), next[t]) << "thread " << t << " out of order: " << l;
      ++next[t];
    } else {
      ASSERT_TRUE(std::regex_match(l, direct)) << l;
      ++directLines;
    }
  }
  EXPECT_EQ(next, std::vector<int>(2, kLines));
  EXPECT_EQ(directLines, kLines);
}

// Handed-over lines go out joined, yet the files rotate before the same lines as when each line
// is written by itself.
TEST_F(LoggerTest, HandedOverLinesRotateWhereLinesWrittenOneByOneDo) {
  const std::string payload(60, 'x');
  auto logAll = [&] {
    for (const char* m : {"first", "second", "third", "fourth"}) {
      logger::Info("%s", payload.c_str());  // ~100 bytes: reaches the limit
      logger::Info("%s", m);
    }
  };
  auto files = [](const fs::path& dir) {
    std::map<std::string, std::string> out;  // file name -> its lines without their time
    for (const auto& e : fs::directory_iterator(dir)) {
      // The two runs may fall in different seconds, so the time is cut out before their files are
      // compared.
      out[e.path().filename().string()] = std::regex_replace(readFile(e.path()), std::regex("time=\"[^\"]+\" "), "");
    }
    return out;
  };
  std::map<std::string, std::map<std::string, std::string>> byMode;
  for (const std::string mode : {"direct", "handed"}) {
    config::RemoteConfig c;
    // A file count of 0 removes nothing, so all the rotated files are still there to be compared.
    c.Log = {"info", "file", (dir_ / mode / "app.log").string(), 0, 100};
    ASSERT_FALSE(logger::LogInit(c));
    if (mode == "direct") {
      logAll();
    } else {
      // A thread of its own takes the hand-off mode with it when it ends, and the main thread
      // stays in direct mode.
      std::thread([&] {
        logger::HandOffLinesOfThisThread();
        logAll();
      }).join();
      logger::Flush();
    }
    byMode[mode] = files(dir_ / mode);
  }
  EXPECT_EQ(byMode["direct"].size(), 5u);  // app.log, then .1 to .4 each from a short line on
  // Comparing names together with contents shows that each line lies in the same file in both
  // modes. A joined write that looked at the size just once would put a short line in the file
  // before its own.
  EXPECT_EQ(byMode["handed"], byMode["direct"]);
}
