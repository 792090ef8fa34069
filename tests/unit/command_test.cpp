#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "server/utils/command.hpp"

namespace fs = std::filesystem;
using namespace vorn::utils;

TEST(RunCommandTest, Cases) {
  struct Case {
    const char* cmd;
    int code;
    const char* out;
    const char* err;
    const char* printed;
  } cases[] = {
      {"exit 3", 3, "", "", "exit status 3\n"},
      {"printf 'a\\n\\n'", 0, "a", "", ""},
      {"printf 'a \\n'; printf 'e\\n' >&2", 0, "a ", "e", ""},
      {"echo $LANG", 0, "en_US.utf8", "", ""},
      {"kill -9 $$", -1, "", "", "signal: killed\n"},
      {"read x; echo \"[$x]\"", 0, "[]", "", ""},  // standard input is empty
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    auto r = RunCommand(c.cmd);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(r.Err) << c.cmd << ": " << r.Err.text();
    EXPECT_EQ(r.ExitCode, c.code) << c.cmd;
    EXPECT_EQ(r.Stdout, c.out) << c.cmd;
    EXPECT_EQ(r.Stderr, c.err) << c.cmd;
    EXPECT_EQ(printed, c.printed) << c.cmd;
  }
}

TEST(RunCommandTest, LargeOutputOnBothStreamsDoesNotStall) {
  // Far more than a pipe holds, on both streams at once.
  auto r = RunCommand("head -c 1000000 /dev/zero | tr '\\0' a; head -c 1000000 /dev/zero | tr '\\0' b >&2");
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Stdout.size(), 1000000u);
  EXPECT_EQ(r.Stderr.size(), 1000000u);
}

TEST(NetInterfaceTest, SkipsVirtualDevicesAndKeepsNameOrder) {
  auto dir = fs::temp_directory_path() / ("vorn-net-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto devices = dir / "devices";
  auto net = dir / "class-net";
  fs::create_directories(net);
  auto makeDev = [&](const std::string& name, const std::string& under, const std::string& mac) {
    auto target = devices / under / "net" / name;
    fs::create_directories(target);
    std::ofstream(target / "address") << mac << "\n";
    fs::create_directory_symlink(target, net / name);
  };
  makeDev("lo", "virtual", "00:00:00:00:00:00");
  makeDev("veth1", "virtual", "aa:aa:aa:aa:aa:aa");
  makeDev("eth1", "pci0000:00/0000:00:04.0", "52:54:00:00:00:02");
  makeDev("eth0", "pci0000:00/0000:00:03.0", "52:54:00:00:00:01");
  std::ofstream(net / "bonding_masters") << "\n";

  auto list = GetNetInterfaceAt(net.string());
  ASSERT_TRUE(list.ok()) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "eth0");
  EXPECT_EQ((*list)[0].Mac, "52:54:00:00:00:01");
  EXPECT_EQ((*list)[1].Name, "eth1");
  EXPECT_EQ((*list)[1].Ipv4, "") << "no such interface on this host, so no address";

  fs::remove_all(net);
  fs::create_directories(net);
  fs::create_directory_symlink(devices / "virtual" / "net" / "lo", net / "lo");
  list = GetNetInterfaceAt(net.string());
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty()) << "a host with only virtual interfaces has none";
  EXPECT_FALSE(GetNetInterfaceAt((dir / "absent").string()).ok());
  fs::remove_all(dir);
}

// The command sees only the three standard streams, whatever the service holds open without
// close-on-exec.
TEST(RunCommandTest, InheritsOnlyTheStandardStreams) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  // The descriptors of a child the command's shell starts (ls on its own would list its own
  // directory handle, and a pipeline's ends are held by the shell for a moment), read once the
  // child runs sleep: before its exec the shell's copy briefly holds the /dev/null it puts on a
  // background command's input.
  auto r = RunCommand(
      "sleep 1 & until case $(readlink /proc/$!/exe) in */sleep) true ;; *) false ;; esac; do :; done; "
      "ls /proc/$!/fd; kill $!");
  ::close(leaked);
  EXPECT_FALSE(r.Err) << r.Err.text();
  EXPECT_EQ(r.Stdout, "0\n1\n2");
}

// Past its time limit the command and everything it started in its group are killed, and the
// call fails with a message naming the limit and the command.
TEST(RunCommandTest, TimeLimitKillsTheGroup) {
  auto marker = fs::temp_directory_path() / ("vorn-cmd-" + std::to_string(::getpid()));
  fs::remove(marker);
  testing::internal::CaptureStdout();
  auto start = std::chrono::steady_clock::now();
  auto r = RunCommand("(sleep 2; touch " + marker.string() + ") & sleep 30", std::chrono::milliseconds(300));
  auto took = std::chrono::steady_clock::now() - start;
  std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_NE(r.Err.text().find("timed out after 300ms"), std::string::npos) << r.Err.text();
  EXPECT_NE(r.Err.text().find("sleep 30"), std::string::npos) << r.Err.text();
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_NE(printed.find("timed out"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_FALSE(fs::exists(marker)) << "the background child of the command outlived the time limit";
  fs::remove(marker);

  // A command that closes its output early still counts against the limit.
  r = RunCommand("exec >/dev/null 2>&1; sleep 30", std::chrono::milliseconds(300));
  ASSERT_TRUE(r.Err);
  EXPECT_NE(r.Err.text().find("timed out"), std::string::npos);
  EXPECT_FALSE(RunCommand("true", std::chrono::milliseconds(300)).Err);
}
