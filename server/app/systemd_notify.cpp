#include "server/app/systemd_notify.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "server/logger/logger.hpp"

namespace vorn::app {

// The notice protocol is one datagram of "KEY=VALUE" lines on a Unix socket, with the sender's
// credentials taken by the kernel; two notices do not need the manager's client library and the
// six libraries it loads (about 1 MB of the idle service's resident memory).
int SendManagerNotice(const char* address, std::string_view state) {
  if (address == nullptr || *address == '\0') return 0;
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::size_t length = std::strlen(address);
  socklen_t toLength;
  if (address[0] == '/') {
    if (length >= sizeof to.sun_path) return EINVAL;
    std::memcpy(to.sun_path, address, length);
    toLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + 1);
  } else if (address[0] == '@') {
    if (length > sizeof to.sun_path) return EINVAL;
    // An abstract name: a leading NUL, then the name's bytes with no terminator.
    std::memcpy(to.sun_path + 1, address + 1, length - 1);
    toLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  } else {
    return EAFNOSUPPORT;
  }
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int failure = 0;
  if (::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
               toLength) < 0)
    failure = errno;
  ::close(fd);
  return failure;
}

namespace {

void notify(const char* state) {
  // The variable stays in the environment: the manager accepts notices from the main process
  // only, and the second notice needs it as well.
  int failure = SendManagerNotice(std::getenv("NOTIFY_SOCKET"), state);
  if (failure != 0) logger::Error("systemd notification %s failed: %s", state, std::strerror(failure));
}

}  // namespace

void NotifyReady() { notify("READY=1"); }

void NotifyStopping() { notify("STOPPING=1"); }

}  // namespace vorn::app
