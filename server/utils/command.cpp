#include "server/utils/command.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "server/logger/logger.hpp"
#include "server/utils/strings.hpp"
#include "server/utils/timeutil.hpp"

extern char** environ;

namespace vorn::utils {
namespace {

void trimLineFeeds(std::string& s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
}

void printFailure(const std::string& text) { logger::Stdout(text + "\n"); }

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

void SetCloseOnExec(int fd) {
  if (fd < 0) return;
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

namespace {

using clock = std::chrono::steady_clock;

// Starts /bin/bash -c on the script with standard input from /dev/null and its output into the
// two pipes' write ends, in a process group of its own; posix_spawn's error number on failure.
int spawnShell(const std::string& command, int outW, int errW, pid_t& pid) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outW, 1);
  posix_spawn_file_actions_adddup2(&fa, errW, 2);
  // Whatever a library opened without close-on-exec (or in the instant before it could set
  // the flag) stays in the service: a restarted server must not hold its sockets.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  // The service blocks its termination signals and ignores SIGPIPE; the command gets a
  // clean signal state, and a process group of its own so that a time-out ends all of it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::string script = "export LANG=en_US.utf8 ;  " + command;
  char arg0[] = "/bin/bash";
  char arg1[] = "-c";
  char* argv[] = {arg0, arg1, script.data(), nullptr};
  int rc = posix_spawn(&pid, "/bin/bash", &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}

// What the command wrote, and how reading it ended.
struct Drained {
  std::string out, err;
  int readErr = 0;
  bool timedOut = false;
};

// Drains both pipes together so that neither can fill up and stall the command. At the time
// limit the whole group is killed; a descendant that left the group may still hold a pipe, so
// reading stops a moment later whatever happens.
Drained drainOutput(pid_t pid, int outR, int errR, clock::time_point deadline) {
  Drained d;
  auto stopReading = clock::time_point::max();
  struct pollfd fds[2] = {{outR, POLLIN, 0}, {errR, POLLIN, 0}};
  std::string* bufs[2] = {&d.out, &d.err};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    auto now = clock::now();
    if (!d.timedOut && now >= deadline) {
      d.timedOut = true;
      ::kill(-pid, SIGKILL);
      stopReading = now + std::chrono::seconds(1);
    }
    if (d.timedOut && now >= stopReading) break;
    auto until = d.timedOut ? stopReading : deadline;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(wait, 60000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      d.readErr = errno;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        bufs[i]->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) {
        if (r < 0) d.readErr = errno;
        fds[i].fd = -1;
        --open;
      }
    }
  }
  if (d.readErr != 0 && !d.timedOut) ::kill(-pid, SIGKILL);  // nobody reads its output any more
  return d;
}

// Reaps the command; the time limit bounds the wait too (output closed early does not mean the
// command ended): past it the group is killed and timedOut set. waitpid's result.
pid_t reap(pid_t pid, clock::time_point deadline, bool& timedOut, int& status) {
  pid_t w = 0;
  if (!timedOut) {
    Fd pidFd{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
    for (auto pause = std::chrono::milliseconds(1);;) {
      w = ::waitpid(pid, &status, WNOHANG);
      if (w < 0 && errno == EINTR) continue;
      if (w != 0) break;
      auto now = clock::now();
      if (now >= deadline) {
        timedOut = true;
        ::kill(-pid, SIGKILL);
        break;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
      if (pidFd.fd >= 0) {
        struct pollfd p = {pidFd.fd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
      } else {
        std::this_thread::sleep_for(std::min(pause, left));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
      }
    }
  }
  if (timedOut) {
    do {
      w = ::waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
  }
  return w;
}

CommandResult failed(const std::string& what, int err) {
  CommandResult res;
  res.ExitCode = -1;
  res.Err = vorn::Error(what + ": " + ErrnoText(err));
  return res;
}

// The result of a command that ended by itself: its output, and its exit status or signal.
CommandResult ended(Drained d, int status) {
  CommandResult res;
  trimLineFeeds(d.out);
  trimLineFeeds(d.err);
  res.Stdout = std::move(d.out);
  res.Stderr = std::move(d.err);
  if (WIFEXITED(status)) {
    res.ExitCode = WEXITSTATUS(status);
    if (res.ExitCode != 0) printFailure("exit status " + std::to_string(res.ExitCode));
  } else if (WIFSIGNALED(status)) {
    const char* desc = strsignal(WTERMSIG(status));
    printFailure("signal: " + ToLower(desc ? desc : "unknown"));
    res.ExitCode = -1;
  }
  return res;
}

}  // namespace

CommandResult RunCommand(const std::string& command, std::chrono::milliseconds limit) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return failed("pipe", errno);
  Fd outR{outPipe[0]}, outW{outPipe[1]};
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return failed("pipe", errno);
  Fd errR{errPipe[0]}, errW{errPipe[1]};

  pid_t pid = -1;
  if (int rc = spawnShell(command, outW.fd, errW.fd, pid); rc != 0) return failed("fork/exec /bin/bash", rc);
  outW.reset();
  errW.reset();

  const auto deadline = clock::now() + limit;
  Drained drained = drainOutput(pid, outR.fd, errR.fd, deadline);
  int status = 0;
  pid_t w = reap(pid, deadline, drained.timedOut, status);
  if (w < 0) {
    int e = errno;
    printFailure("wait: " + ErrnoText(e));
    return failed("wait", e);
  }
  if (drained.timedOut) {
    CommandResult res;
    res.ExitCode = -1;
    res.Err = vorn::Error("command timed out after " + GoDuration(limit) + " and was killed: " + command);
    printFailure(res.Err.text());
    return res;
  }
  if (drained.readErr != 0) return failed("read", drained.readErr);
  return ended(std::move(drained), status);
}

Result<std::vector<NetInterface>> GetNetInterfaceAt(const std::string& sysClassNet) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(sysClassNet.c_str());
  if (!dir) return vorn::Error("open " + sysClassNet + ": " + ErrnoText(errno));
  while (struct dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = sysClassNet + "/" + name;
    char target[4096];
    ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    std::string link = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
    if (link.find("/devices/virtual") != std::string::npos) continue;  // lo, bridges, veth, tunnels
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());

  // First IPv4 address per interface, in the kernel's order.
  std::map<std::string, std::string> ipv4;
  struct ifaddrs* addrs = nullptr;
  if (::getifaddrs(&addrs) == 0) {
    for (auto* a = addrs; a; a = a->ifa_next) {
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
      if (ipv4.count(a->ifa_name)) continue;
      char buf[INET_ADDRSTRLEN];
      auto* sin = reinterpret_cast<struct sockaddr_in*>(a->ifa_addr);
      if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) ipv4[a->ifa_name] = buf;
    }
    ::freeifaddrs(addrs);
  }

  std::vector<NetInterface> out;
  for (const auto& name : names) {
    std::ifstream in(sysClassNet + "/" + name + "/address");
    std::string mac;
    std::getline(in, mac);
    NetInterface ni{name, std::string(TrimSpace(mac)), ""};
    if (auto it = ipv4.find(name); it != ipv4.end()) ni.Ipv4 = it->second;
    out.push_back(std::move(ni));
  }
  return out;
}

Result<std::vector<NetInterface>> GetNetInterface() { return GetNetInterfaceAt("/sys/class/net"); }

}  // namespace vorn::utils
