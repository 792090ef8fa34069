// A loopback server for one connection, for tests of what crosses the wire.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace vorn::testing {

// A listening socket on a free loopback port (set in port) for the test servers here.
inline int ListenOnLoopback(int backlog, int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, backlog);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A loopback server for one connection: it records the request (head and Content-Length body)
// and writes a canned answer, or none, then closes.
class OneShotServer {
 public:
  explicit OneShotServer(std::string answer, bool answer_at_all = true) {
    fd_ = ListenOnLoopback(1, port_);
    thread_ = std::thread([this, answer = std::move(answer), answer_at_all] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      size_t need = std::string::npos;
      while (need == std::string::npos || request_.size() < need) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request_.append(buf, static_cast<size_t>(n));
        auto end = request_.find("\r\n\r\n");
        if (end != std::string::npos && need == std::string::npos) {
          size_t body = 0;
          auto cl = request_.find("Content-Length: ");
          if (cl != std::string::npos && cl < end) body = std::stoul(request_.substr(cl + 16));
          need = end + 4 + body;
        }
      }
      if (answer_at_all) {
        ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      } else {
        while (::recv(c, buf, sizeof buf, 0) > 0) {
        }
      }
      ::close(c);
    });
  }
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int Port() const { return port_; }
  // What the one connection sent; waits until the connection is over (the peer closed it).
  const std::string& Request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

}  // namespace vorn::testing
