// A loopback server that keeps its connections open, for tests of kept connections.
#pragma once

#include <netinet/tcp.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "oneshot_server.hpp"

namespace vorn::testing {

// A loopback server that keeps connections open: each connection is served on a thread of its
// own, and what it does with each request is told by the test (by the connection's number and
// the request's number on it, both from 0).
class KeepingServer {
 public:
  // SplitAnswer: the header and the body in two sends, Nagle's algorithm on, as many small
  // servers write (the second send waits for the acknowledgement of the first); before it the
  // server notes whether the client's socket waits for it in quick-ack mode.
  enum class Reply { Answer, AnswerAndClose, AnswerThenCloseSoon, Drop, Hold, SplitAnswer };
  using Plan = std::function<Reply(int connection, int request)>;

  explicit KeepingServer(Plan plan) : plan_(std::move(plan)) {
    fd_ = ListenOnLoopback(8, port_);
    acceptor_ = std::thread([this] {
      for (int n = 0;; ++n) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        open_.push_back(c);
        served_.emplace_back([this, c, n] { serve(c, n); });
      }
    });
  }
  ~KeepingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : served_) t.join();
    for (int c : open_) ::close(c);
    ::close(fd_);
  }
  int Port() const { return port_; }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Each request's connection number and head, in the order they arrived.
  std::vector<std::pair<int, std::string>> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // For each SplitAnswer, in order: the client's socket was in quick-ack mode as it waited.
  std::vector<bool> QuickAcks() {
    std::lock_guard lock(mu_);
    return quickAcks_;
  }

 private:
  void serve(int c, int connection) {
    std::string in;
    char buf[4096];
    for (int request = 0;; ++request) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      std::string head = in.substr(0, end);
      in.erase(0, end + 4);  // the tests send no bodies to be kept apart
      {
        std::lock_guard lock(mu_);
        requests_.emplace_back(connection, head);
      }
      const Reply reply = plan_(connection, request);
      const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
      if (reply == Reply::Drop) return (void)::shutdown(c, SHUT_RDWR);
      if (reply == Reply::Hold) {
        while (::recv(c, buf, sizeof buf, 0) > 0) {
        }
        return;
      }
      if (reply == Reply::SplitAnswer) {
        const bool quick = clientInQuickAckMode(c);
        {
          std::lock_guard lock(mu_);
          quickAcks_.push_back(quick);
        }
        const std::string head = ok + "\r\n";
        ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
        ::send(c, "ok", 2, MSG_NOSIGNAL);
        continue;
      }
      const std::string answer = ok + (reply == Reply::AnswerAndClose ? "Connection: close\r\n" : "") + "\r\nok";
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      if (reply == Reply::AnswerAndClose) return (void)::shutdown(c, SHUT_RDWR);
      if (reply == Reply::AnswerThenCloseSoon) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return (void)::shutdown(c, SHUT_RDWR);
      }
    }
  }

  // The client (the outgoing client, or the proxy) runs in this process: its end of the
  // connection is the socket whose own address is the peer address of the server's end. Its TCP_QUICKACK reads 1 unless the kernel would
  // delay acknowledgements. The client sets the mode just after its request went out, which may
  // be just after the request arrived here: it is looked at for up to 2 s until it shows.
  static bool clientInQuickAckMode(int serverEnd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(serverEnd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
    int client = -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      int fd = std::stoi(entry.path().filename().string());
      sockaddr_in own{};
      len = sizeof own;
      if (fd != serverEnd && ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) == 0 &&
          own.sin_family == AF_INET && own.sin_port == peer.sin_port && own.sin_addr.s_addr == peer.sin_addr.s_addr) {
        client = fd;
      }
    }
    if (client < 0) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
      int on = 0;
      len = sizeof on;
      if (::getsockopt(client, IPPROTO_TCP, TCP_QUICKACK, &on, &len) == 0 && on) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  Plan plan_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> served_;
  std::vector<std::pair<int, std::string>> requests_;
  std::vector<bool> quickAcks_;
  std::thread acceptor_;
};

}  // namespace vorn::testing
