#include "server/features/terminal/terminal.hpp"

#include "server/features/terminal/ssh_shell.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "server/logger/logger.hpp"
#include "server/model/json.hpp"
#include "server/utils/base64.hpp"
#include "server/utils/escape.hpp"
#include "server/utils/strings.hpp"

namespace vorn::webterminal {
namespace {


// Output waiting for a slow browser: past this much, the shell's output is not read until the
// browser has taken most of it (SSH's own flow control then holds the host back).
constexpr size_t kOutputHigh = 512 * 1024;
constexpr size_t kOutputLow = 128 * 1024;
// Input a client may queue before the session is ended as a flood.
constexpr size_t kInputMax = 4 << 20;


// One terminal connection: the WebSocket side queues input and the end; the SSH side runs on a
// thread of its own and owns the Shell.
class TerminalSession final : public http::WsHandler, public std::enable_shared_from_this<TerminalSession> {
 public:
  TerminalSession(std::string msg, Settings settings) : msg_(std::move(msg)), settings_(std::move(settings)) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~TerminalSession() override {
    if (wake_ >= 0) ::close(wake_);
  }

  void OnOpen(std::shared_ptr<http::WsConn> conn) override {
    conn_ = conn;
    std::thread([self = shared_from_this()] {
      self->run();
      // The connection holds this handler until it ends; holding the connection past this
      // thread would keep both alive for ever.
      self->conn_.reset();
    }).detach();
  }

  void OnMessage(std::string data, bool) override {
    {
      std::lock_guard lock(mu_);
      inputBytes_ += data.size();
      if (inputBytes_ > kInputMax) {
        end_ = "reading webSocket message err:input flood";
      } else {
        input_.push_back(std::move(data));
      }
    }
    signal();
  }

  void OnClose(const std::string& reason) override {
    {
      std::lock_guard lock(mu_);
      if (end_.empty()) end_ = "reading webSocket message err:" + reason;
    }
    signal();
  }

 private:
  void signal() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  // Setup failures go to the browser as one text message, then the connection closes. A text
  // message must be UTF-8 (a browser fails the connection otherwise), and a reason may quote
  // bytes from the peer or the request that are not.
  void fail(const std::string& text) {
    conn_->Send(utils::ValidUTF8(text), false);
    conn_->Close();
  }

  void run() {
    auto client = DecodedMsg(msg_);
    msg_.clear();  // holds the password
    if (!client) return fail(client.error().text());
    SshShell shell;
    if (auto err = shell.Connect(*client, settings_)) return fail(err.text());
    client->Password.clear();
    if (auto err = shell.OpenShell()) return fail(err.text());
    relay(shell);
    conn_->Close();
  }

  // The two directions until one ends: input from the browser (LoopRead) and the shell's end
  // (SessionWait), with the output written to the browser as it comes.
  void relay(SshShell& shell) {
    std::string out;
    for (;;) {
      // Output first: everything the SSH library has already taken in.
      out.clear();
      bool open = shell.ReadAvailable(out);
      if (!out.empty()) {
        if (!conn_->Send(std::move(out), true)) return logLoopRead("LoopRead exit");
        // A browser that reads slowly holds the shell's output back, not the service's memory.
        while (conn_->Queued() > kOutputHigh && !conn_->WaitQueuedAtMost(kOutputLow, std::chrono::milliseconds(100))) {
          bool worked = false;
          if (auto why = takeInput(shell, worked); !why.empty()) return logLoopRead(why);
        }
        continue;
      }
      if (!open) {
        if (auto err = shell.ExitError()) logger::Error("SessionWait 退出: %s", err.text().c_str());
        return;
      }
      bool worked = false;
      if (auto why = takeInput(shell, worked); !why.empty()) return logLoopRead(why);
      if (worked) continue;  // writing may have taken in output: read it before waiting
      pollfd fds[2] = {{shell.Fd(), POLLIN, 0}, {wake_, POLLIN, 0}};
      ::poll(fds, 2, 1000);
      if (fds[1].revents & POLLIN) {
        uint64_t n;
        [[maybe_unused]] auto r = ::read(wake_, &n, sizeof n);
      }
    }
  }

  void logLoopRead(const std::string& why) { logger::Error("LoopRead 退出: %s", ErrorDetail(why).c_str()); }

  // Acts on the browser's queued messages; the reason the input side ended, or empty. worked
  // tells whether anything went to the shell.
  std::string takeInput(SshShell& shell, bool& worked) {
    std::deque<std::string> batch;
    std::string end;
    {
      std::lock_guard lock(mu_);
      batch.swap(input_);
      inputBytes_ = 0;
      end = end_;
    }
    for (auto& m : batch) {
      if (m.empty()) continue;  // no type byte: nothing to do
      const char type = m[0];
      if (type != '1' && type != '2') continue;
      auto decoded = utils::DecodeBase64(std::string_view(m).substr(1));
      if (!decoded.Ok) logger::Error("webSocket message decode err:%s", decoded.Error().c_str());
      worked = true;
      if (type == '1') {
        if (auto err = shell.WriteStdin(decoded.Bytes)) return "StdinPipe write err:" + err.text();
      } else {
        auto size = DecodeResize(decoded.Bytes);
        if (!size) return "ssh pty resize windows err:" + size.error().text();
        if (size->Columns > 0 && size->Rows > 0) {
          if (auto err = shell.ResizePty(size->Columns, size->Rows)) return "ssh pty resize windows err:" + err.text();
        }
      }
    }
    return end;
  }

  std::string msg_;
  const Settings settings_;
  std::shared_ptr<http::WsConn> conn_;  // set by OnOpen; used and let go by the session's thread
  int wake_ = -1;
  std::mutex mu_;
  std::deque<std::string> input_;
  size_t inputBytes_ = 0;
  std::string end_;
};

}  // namespace

Result<SSHClient> DecodedMsg(std::string_view msg) {
  auto bytes = utils::DecodeBase64(msg);
  if (!bytes.Ok) return vorn::Error(bytes.Error());
  SSHClient c;
  if (auto err = model::Unmarshal(bytes.Bytes, c)) return err;
  if (c.IpAddress.empty() || c.Password.empty()) return vorn::Error("IP地址或密码不能为空");
  return c;
}

Result<Resize> DecodeResize(std::string_view json) {
  Resize r;
  if (auto err = model::Unmarshal(json, r)) return err;
  return r;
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

std::shared_ptr<http::WsHandler> NewTerminalHandler(std::string msg, Settings settings) {
  return std::make_shared<TerminalSession>(std::move(msg), std::move(settings));
}

std::string ErrorDetail(const std::string& text) { return "&errors.errorString{s:" + utils::Quoted(text) + "}"; }

}  // namespace vorn::webterminal
