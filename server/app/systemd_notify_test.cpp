#include "server/app/systemd_notify.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

namespace vorn::app {
namespace {

// A manager's end: a datagram socket bound to ADDRESS ("/path" or "@abstract") that reads one
// notice with the sender's process id as the kernel gives it.
class ManagerSocket {
 public:
  explicit ManagerSocket(const std::string& address) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::memcpy(at.sun_path, address.data(), address.size());
    if (address[0] == '@') at.sun_path[0] = '\0';
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() +
                                              (address[0] == '@' ? 0 : 1));
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&at), length) == 0;
  }
  ~ManagerSocket() { ::close(fd_); }
  bool bound() const { return bound_; }

  // The notice and its sender's pid, or ("", 0) when none came within a second.
  std::pair<std::string, pid_t> Receive() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) return {"", 0};
    char data[256];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec io{data, sizeof data};
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &m, 0);
    if (n < 0) return {"", 0};
    pid_t sender = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS)
        sender = reinterpret_cast<ucred*>(CMSG_DATA(c))->pid;
    return {std::string(data, static_cast<size_t>(n)), sender};
  }

 private:
  int fd_;
  bool bound_ = false;
};

TEST(ManagerNoticeTest, ReachesAPathOrAnAbstractSocketWithTheSendersCredentials) {
  char dir[] = "/tmp/vorn-notify-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/notify";
  std::string abstract = "@vorn-notify-test-" + std::to_string(::getpid());
  for (const std::string& address : {path, abstract}) {
    ManagerSocket manager(address);
    ASSERT_TRUE(manager.bound()) << address;
    EXPECT_EQ(SendManagerNotice(address.c_str(), "READY=1"), 0) << address;
    EXPECT_EQ(manager.Receive(), std::make_pair(std::string("READY=1"), ::getpid())) << address;
  }
  ::unlink(path.c_str());
  // Nobody listens there any more.
  EXPECT_EQ(SendManagerNotice(path.c_str(), "STOPPING=1"), ENOENT);
  ::rmdir(dir);
}

TEST(ManagerNoticeTest, NoAddressSendsNothingAndOddAddressesAreRefused) {
  EXPECT_EQ(SendManagerNotice(nullptr, "READY=1"), 0);
  EXPECT_EQ(SendManagerNotice("", "READY=1"), 0);
  struct Case {
    std::string address;
    int failure;
  } cases[] = {
      {"run/notify", EAFNOSUPPORT},           // relative paths are not the protocol's
      {"vsock:2:9999", EAFNOSUPPORT},         // nor is any other family
      {"/" + std::string(107, 'a'), EINVAL},  // no room for the terminator
      {"@" + std::string(108, 'a'), EINVAL},  // longer than any socket name
  };
  for (const Case& c : cases) EXPECT_EQ(SendManagerNotice(c.address.c_str(), "READY=1"), c.failure) << c.address;
}

}  // namespace
}  // namespace vorn::app
