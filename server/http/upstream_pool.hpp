// Idle keep-alive connections to upstream servers, for proxied exchanges of one I/O thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vorn::http::wire {

// Kept connections by host:port, at most 64 each. A kept connection stays registered with its
// thread's reactor and is handed to the next exchange as it is; used on that thread only.
class UpstreamPool {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  static constexpr size_t kKeptPerUpstream = 64;

  // A kept connection to key, or null.
  std::unique_ptr<Socket> Take(const std::string& key) {
    auto it = idle_.find(key);
    if (it == idle_.end() || it->second.empty()) return nullptr;
    auto s = std::move(it->second.back());
    it->second.pop_back();
    return s;
  }
  // Keeps the connection for the next exchange with key (or closes it when enough are kept).
  void Give(const std::string& key, std::unique_ptr<Socket> s) {
    auto& list = idle_[key];
    if (list.size() >= kKeptPerUpstream) return;  // closed as it goes
    list.push_back(std::move(s));
  }

 private:
  std::map<std::string, std::vector<std::unique_ptr<Socket>>> idle_;
};

}  // namespace vorn::http::wire
