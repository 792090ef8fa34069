// One I/O thread of the HTTP server: an io_context run by that thread alone, and what the
// thread owns. A connection lives on one loop for its whole life, so that its handlers need no
// strand and its upstream connections no lock.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <optional>
#include <thread>

#include "server/http/deadline_sweep.hpp"
#include "server/http/http_session.hpp"
#include "server/http/proxy.hpp"

namespace vorn::http::wire {

struct IoLoop {
  // How often the loop's client connections are checked against their deadlines: the
  // resolution of the header, body, idle and write time-outs.
  static constexpr std::chrono::milliseconds kSessionPassEvery{250};

  IoLoop() : proxy(ioc), sessions(kSessionPassEvery, &CheckSessionDeadline, ioc) {}
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  boost::asio::io_context ioc{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  ProxyState proxy;
  // The client connections of this thread.
  DeadlineSweep<HttpSession, boost::asio::steady_timer> sessions;
  std::thread thread;
};

}  // namespace vorn::http::wire
