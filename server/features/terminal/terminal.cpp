#include "server/features/terminal/terminal.hpp"

#include "server/features/terminal/ssh_shell.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "server/logger/logger.hpp"
#include "server/model/json.hpp"
#include "server/utils/base64.hpp"
#include "server/utils/escape.hpp"
#include "server/utils/strings.hpp"
#include "server/utils/timeutil.hpp"
#include "server/metrics/metrics.hpp"

namespace vorn::terminal {
namespace {


// Output waiting for a slow browser: past this much, the shell's output is not read until the
// browser has taken most of it (SSH's own flow control then holds the host back).
constexpr size_t kOutputHigh = 256 * 1024;
constexpr size_t kOutputLow = 64 * 1024;
// The shell's output goes to the browser in messages of up to about this much: what has
// arrived by the time of a read, gathered, so that a fast shell costs few writes and hand-overs
// to the I/O thread while a keystroke's echo still goes out at once.
constexpr size_t kOutputMessage = 64 * 1024;
// Input a client may queue before the session is ended as a flood.
constexpr size_t kInputMax = 4 << 20;


using Clock = std::chrono::steady_clock;

// Why the relay ended: the reason the audit line names, the text the LoopRead line logs, and
// whether it was the browser's normal close (no fault to report).
struct Ending {
  EndReason reason = EndReason::Error;
  std::string why;
  bool normal = false;
};

// One terminal connection: the WebSocket side queues input and the end; the SSH side runs on a
// thread of its own, owns the Shell and writes the session's audit line when it ends.
class TerminalSession final : public http::WsHandler, public std::enable_shared_from_this<TerminalSession> {
 public:
  TerminalSession(std::string msg, Caller caller, Settings settings)
      : msg_(std::move(msg)), settings_(std::move(settings)) {
    audit_.Who = std::move(caller);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (settings_.Metrics) settings_.Metrics->TerminalOpened();
  }
  ~TerminalSession() override {
    if (wake_ >= 0) ::close(wake_);
    if (settings_.Metrics) settings_.Metrics->TerminalClosed();
  }

  void OnOpen(std::shared_ptr<http::WsConn> conn) override {
    conn_ = conn;
    wakeConn_ = conn.get();
    started_ = Clock::now();
    audit_.Start = utils::LocalNowText();
    std::thread([self = shared_from_this()] {
      self->audit_.End = self->run();
      self->audit_.Duration = Clock::now() - self->started_;
      logger::Info("%s", AuditLine(self->audit_).c_str());
      // The connection holds this handler until it ends; holding the connection past this
      // thread would keep both alive for ever.
      self->conn_.reset();
    }).detach();
  }

  void OnMessage(std::string data, bool) override {
    {
      std::lock_guard lock(mu_);
      // Only keystroke messages count as someone at the terminal: the page sends window sizes
      // by itself (on load, when its layout changes), so a tab left open is still idle.
      if (!data.empty() && data[0] == '1') lastInput_ = Clock::now();
      inputBytes_ += data.size();
      if (inputBytes_ > kInputMax) {
        if (!ending_) ending_ = Ending{EndReason::BadInput, "reading webSocket message err:input flood"};
      } else {
        input_.push_back(std::move(data));
      }
    }
    signal();
  }

  void OnShutdown() override {
    {
      std::lock_guard lock(mu_);
      if (!ending_) ending_ = Ending{EndReason::Shutdown, {}};
    }
    signal();
  }

  void OnClose(const std::string& reason, bool normal) override {
    {
      std::lock_guard lock(mu_);
      if (!ending_) ending_ = Ending{EndReason::ClientClosed, "reading webSocket message err:" + reason, normal};
      closeSeen_ = true;
    }
    closed_.notify_all();
    signal();
  }

 private:
  void signal() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    if (wakeConn_) wakeConn_->Wake();  // a wait for a slow browser ends too
  }

  // Setup failures go to the browser as one text message, then the connection closes. A text
  // message must be UTF-8 (a browser fails the connection otherwise), and a reason may quote
  // bytes from the peer or the request that are not.
  EndReason fail(EndReason reason, const std::string& text) {
    conn_->Send(utils::ValidUTF8(text), false);
    conn_->Close();
    return reason;
  }

  EndReason run() {
    auto client = DecodedMsg(msg_);
    msg_.clear();  // holds the password
    if (!client) return fail(EndReason::BadRequest, client.error().text());
    audit_.Host = client->IpAddress;
    audit_.Port = std::to_string(client->Port);
    SshShell shell;
    if (auto err = shell.Connect(*client, settings_)) return fail(EndReason::LoginFailed, err.text());
    client->Password.clear();
    if (auto err = shell.OpenShell()) return fail(EndReason::ShellFailed, err.text());
    const EndReason end = relay(shell);
    // The notice goes after the output already queued, and before the close.
    if (end == EndReason::IdleTimeout) conn_->Send(IdleNotice(settings_.IdleTimeout), false);
    if (end == EndReason::Shutdown) conn_->Send(ShutdownNotice(), false);
    conn_->Close();
    return end;
  }

  // The two directions until one ends: input from the browser (LoopRead) and the shell's end
  // (SessionWait), with the output written to the browser as it comes.
  EndReason relay(SshShell& shell) {
    {
      std::lock_guard lock(mu_);
      lastInput_ = Clock::now();  // the idle time counts from the shell's start
    }
    std::string out;
    for (;;) {
      // Output first: everything the SSH library has already taken in.
      out.clear();
      bool open = shell.ReadAvailable(out, kOutputMessage);
      if (!out.empty()) {
        const size_t n = out.size();
        // Only the browser's side closes the connection while the relay runs.
        if (!conn_->Send(std::move(out), true)) return ended(closedEnding());
        audit_.BytesToBrowser += n;
        // A browser that reads slowly holds the shell's output back, not the service's memory.
        // Input (Ctrl-C, say) still goes to the shell at once: a message wakes the wait.
        while (conn_->Queued() > kOutputHigh && !conn_->WaitQueuedAtMost(kOutputLow, std::chrono::milliseconds(pollWait()))) {
          bool worked = false;
          if (auto end = takeInput(shell, worked)) return ended(*end);
        }
        continue;
      }
      if (!open) {
        if (auto err = shell.ExitError()) logger::Error("SessionWait 退出: %s", err.text().c_str());
        return EndReason::SshEnded;
      }
      bool worked = false;
      if (auto end = takeInput(shell, worked)) return ended(*end);
      if (worked) continue;  // writing may have taken in output: read it before waiting
      pollfd fds[2] = {{shell.Fd(), POLLIN, 0}, {wake_, POLLIN, 0}};
      ::poll(fds, 2, pollWait());
      if (fds[1].revents & POLLIN) {
        uint64_t n;
        [[maybe_unused]] auto r = ::read(wake_, &n, sizeof n);
      }
    }
  }

  // The input side's end is logged as LoopRead's: a fault at error level; the browser's normal
  // close at debug; the idle limit and the service's stop not at all.
  EndReason ended(const Ending& end) {
    if (end.reason == EndReason::IdleTimeout || end.reason == EndReason::Shutdown) return end.reason;
    logger::Log(end.normal ? logger::Level::Debug : logger::Level::Error, "LoopRead 退出: " + ErrorDetail(end.why));
    return end.reason;
  }

  // How the connection ended when a send found it closed: the browser's side is the only one
  // that closes it while the relay runs, and the close it tells of follows at once.
  Ending closedEnding() {
    std::unique_lock lock(mu_);
    closed_.wait_for(lock, std::chrono::seconds(1), [&] { return closeSeen_; });
    return ending_ ? *ending_ : Ending{EndReason::ClientClosed, "LoopRead exit"};
  }

  bool idleLimit() const { return settings_.IdleTimeout.count() > 0; }

  // How long a wait for output may last: a second, or less when the idle limit comes sooner.
  int pollWait() {
    constexpr std::chrono::milliseconds kMax{1000};
    if (!idleLimit()) return static_cast<int>(kMax.count());
    Clock::time_point last;
    {
      std::lock_guard lock(mu_);
      last = lastInput_;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(last + settings_.IdleTimeout - Clock::now());
    return static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), kMax).count());
  }

  // Acts on the browser's queued messages; how the input side ended, if it did. worked tells
  // whether anything went to the shell.
  std::optional<Ending> takeInput(SshShell& shell, bool& worked) {
    std::deque<std::string> batch;
    std::optional<Ending> end;
    Clock::time_point last;
    {
      std::lock_guard lock(mu_);
      batch.swap(input_);
      inputBytes_ = 0;
      end = ending_;
      last = lastInput_;
    }
    for (auto& m : batch) {
      if (m.empty()) continue;  // no type byte: nothing to do
      const char type = m[0];
      if (type != '1' && type != '2') continue;
      auto decoded = utils::DecodeBase64(std::string_view(m).substr(1));
      if (!decoded.Ok) logger::Error("webSocket message decode err:%s", decoded.Error().c_str());
      worked = true;
      if (type == '1') {
        if (auto err = shell.WriteStdin(decoded.Bytes)) {
          return Ending{EndReason::Error, "StdinPipe write err:" + err.text()};
        }
        audit_.BytesToHost += decoded.Bytes.size();
      } else {
        auto size = DecodeResize(decoded.Bytes);
        if (!size) return Ending{EndReason::BadInput, "ssh pty resize windows err:" + size.error().text()};
        if (size->Columns > 0 && size->Rows > 0) {
          if (auto err = shell.ResizePty(size->Columns, size->Rows)) {
            return Ending{EndReason::Error, "ssh pty resize windows err:" + err.text()};
          }
        }
      }
    }
    if (end) return end;
    if (idleLimit() && Clock::now() - last >= settings_.IdleTimeout) return Ending{EndReason::IdleTimeout, {}};
    return std::nullopt;
  }

  std::string msg_;
  const Settings settings_;
  std::shared_ptr<http::WsConn> conn_;  // set by OnOpen; used and let go by the session's thread
  // The same connection for the I/O thread's calls, which come from that connection itself
  // (so it lives); set by OnOpen before the session's thread starts.
  http::WsConn* wakeConn_ = nullptr;
  int wake_ = -1;
  // The session's thread only (Who from the constructor).
  SessionAudit audit_;
  Clock::time_point started_;
  // Shared with the I/O thread.
  std::mutex mu_;
  std::deque<std::string> input_;
  size_t inputBytes_ = 0;
  std::optional<Ending> ending_;
  bool closeSeen_ = false;  // OnClose came
  std::condition_variable closed_;
  Clock::time_point lastInput_ = Clock::now();
};

// "1小时30分钟", "30分钟", "1.5秒": the idle limit as the notice states it.
std::string ChineseDuration(std::chrono::milliseconds d) {
  const int64_t ms = d.count();
  const int64_t h = ms / 3'600'000, m = ms / 60'000 % 60, s = ms / 1000 % 60, frac = ms % 1000;
  std::string out;
  if (h) out += std::to_string(h) + "小时";
  if (m) out += std::to_string(m) + "分钟";
  if (s || frac || out.empty()) {
    out += std::to_string(s);
    if (frac) {
      std::string f = std::to_string(1000 + frac).substr(1);
      while (f.back() == '0') f.pop_back();
      out += "." + f;
    }
    out += "秒";
  }
  return out;
}

}  // namespace

Result<SSHClient> DecodedMsg(std::string_view msg) {
  auto bytes = utils::DecodeBase64(msg);
  if (!bytes.Ok) return vorn::Error(bytes.Error());
  auto c = model::Unmarshal<SSHClient>(bytes.Bytes);
  if (c && (c->IpAddress.empty() || c->Password.empty())) return vorn::Error("IP地址或密码不能为空");
  return c;
}

Result<Resize> DecodeResize(std::string_view json) {
  return model::Unmarshal<Resize>(json);
}

bool OriginAllowed(std::string_view origin, std::string_view host, const std::vector<std::string>& allowed) {
  if (origin.empty()) return true;  // not a browser
  if (!allowed.empty()) {
    for (const auto& a : allowed)
      if (origin == a) return true;
    return false;
  }
  // The origin's host (and port) must be the request's Host.
  auto scheme = origin.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = origin.substr(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  return !rest.empty() && utils::EqualFold(rest, host);
}

std::shared_ptr<http::WsHandler> NewTerminalHandler(std::string msg, Caller caller, Settings settings) {
  return std::make_shared<TerminalSession>(std::move(msg), std::move(caller), std::move(settings));
}

const char* EndReasonName(EndReason reason) {
  switch (reason) {
    case EndReason::BadRequest: return "bad_request";
    case EndReason::LoginFailed: return "login_failed";
    case EndReason::ShellFailed: return "shell_failed";
    case EndReason::ClientClosed: return "client_closed";
    case EndReason::IdleTimeout: return "idle_timeout";
    case EndReason::SshEnded: return "ssh_ended";
    case EndReason::BadInput: return "bad_input";
    case EndReason::Error: return "error";
    case EndReason::Shutdown: return "shutdown";
  }
  return "error";
}

std::string AuditLine(const SessionAudit& a) {
  using logger::QuoteValue;
  const auto duration = std::chrono::round<std::chrono::milliseconds>(a.Duration);
  return "terminal session user=" + QuoteValue(a.Who.User) + " host=" + QuoteValue(a.Host) +
         " port=" + QuoteValue(a.Port) + " client_ip=" + QuoteValue(a.Who.ClientIP) +
         (a.Who.ForwardedFor.empty() ? "" : " forwarded_for=" + QuoteValue(a.Who.ForwardedFor)) +
         " start=" + QuoteValue(a.Start) +
         " duration=" + QuoteValue(utils::GoDuration(duration)) + " bytes_to_host=" + std::to_string(a.BytesToHost) +
         " bytes_to_browser=" + std::to_string(a.BytesToBrowser) + " end=" + EndReasonName(a.End);
}

std::string IdleNotice(std::chrono::milliseconds limit) {
  return "终端已空闲" + ChineseDuration(limit) + "，连接已断开";
}

std::string ShutdownNotice() { return "服务正在停止，连接已断开"; }

std::string ErrorDetail(const std::string& text) { return "&errors.errorString{s:" + utils::Quoted(text) + "}"; }

}  // namespace vorn::terminal
