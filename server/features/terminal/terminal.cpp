#include "server/features/terminal/terminal.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

std::mutex gSettingsMu;
Settings gSettings;
// Host keys recorded at first contact: one writer of the store at a time.
std::mutex gKnownHostsMu;

constexpr auto kConnectTimeout = std::chrono::seconds(5);
// Output waiting for a slow browser: past this much, the shell's output is not read until the
// browser has taken most of it (SSH's own flow control then holds the host back).
constexpr size_t kOutputHigh = 512 * 1024;
constexpr size_t kOutputLow = 128 * 1024;
// Input a client may queue before the session is ended as a flood.
constexpr size_t kInputMax = 4 << 20;


// A TCP connection to host:port within the connect time-out, close-on-exec.
Result<int> dial(const std::string& host, int64_t port) {
  const std::string where = host + ":" + std::to_string(port);
  if (port < 0 || port > 65535) return vorn::Error("dial tcp " + where + ": invalid port");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) return vorn::Error("dial tcp " + where + ": lookup " + host + ": " + ::gai_strerror(rc));
  std::string lastError = "no address";
  int fd = -1;
  for (auto* a = res; a && fd < 0; a = a->ai_next) {
    int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (s < 0) {
      lastError = utils::ErrnoText(errno);
      continue;
    }
    if (::connect(s, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      lastError = "connect: " + utils::ErrnoText(errno);
      ::close(s);
      continue;
    }
    pollfd p{s, POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kConnectTimeout).count()));
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (n == 0) {
      lastError = "i/o timeout";
    } else if (n < 0 || ::getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0) {
      lastError = "connect: " + utils::ErrnoText(n < 0 ? errno : soerr);
    } else {
      int flags = ::fcntl(s, F_GETFL);
      ::fcntl(s, F_SETFL, flags & ~O_NONBLOCK);
      fd = s;
      break;
    }
    ::close(s);
  }
  ::freeaddrinfo(res);
  if (fd < 0) return vorn::Error("dial tcp " + where + ": " + lastError);
  return fd;
}

// One SSH connection with a shell on a pseudo-terminal. Used by one thread only.
class Shell {
 public:
  ~Shell() {
    if (channel_) {
      ssh_channel_close(channel_);
      ssh_channel_free(channel_);
    }
    if (session_) {
      ssh_disconnect(session_);
      ssh_free(session_);
    }
    // The library leaves a socket it was handed open: closed here, unless the descriptor no
    // longer is that socket.
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == fdInode_) ::close(fd_);
  }

  // NewSSHClient: TCP within 5 s, the handshake, the host key against the store, the password.
  vorn::Error Connect(const SSHClient& c, const Settings& settings) {
    static std::once_flag init;
    std::call_once(init, [] { ssh_init(); });
    auto fd = dial(c.IpAddress, c.Port);
    if (!fd) return fd.error();
    fd_ = *fd;
    struct stat st {};
    if (::fstat(fd_, &st) == 0) fdInode_ = st.st_ino;
    session_ = ssh_new();
    if (!session_) return vorn::Error("ssh: cannot allocate a session");
    const long timeout = std::max<long>(1, static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                                                 settings.LoginTimeout).count()));
    int no = 0;
    unsigned port = static_cast<unsigned>(c.Port);
    std::string ciphers;
    for (const auto& name : OfferedCiphers()) ciphers += (ciphers.empty() ? "" : ",") + name;
    ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(session_, SSH_OPTIONS_HOST, c.IpAddress.c_str());
    ssh_options_set(session_, SSH_OPTIONS_PORT, &port);
    ssh_options_set(session_, SSH_OPTIONS_USER, c.Username.c_str());
    ssh_options_set(session_, SSH_OPTIONS_FD, &fd_);
    ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
    ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, settings.KnownHosts.c_str());
    ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, settings.KnownHosts.c_str());
    ssh_options_set(session_, SSH_OPTIONS_CIPHERS_C_S, ciphers.c_str());
    ssh_options_set(session_, SSH_OPTIONS_CIPHERS_S_C, ciphers.c_str());
    if (ssh_connect(session_) != SSH_OK) return failure("ssh: handshake failed");
    if (auto err = checkHostKey(c, settings)) return err;
    if (ssh_userauth_password(session_, nullptr, c.Password.c_str()) != SSH_AUTH_SUCCESS) {
      return failure("ssh: unable to authenticate, attempted methods [none password], no supported methods remain");
    }
    return {};
  }

  // NewTerminal: a session with an xterm pseudo-terminal of 150 rows by 30 columns and a shell.
  vorn::Error OpenShell() {
    channel_ = ssh_channel_new(session_);
    if (!channel_ || ssh_channel_open_session(channel_) != SSH_OK) return failure("ssh: cannot open a session");
    if (ssh_channel_request_pty_size(channel_, "xterm", 30, 150) != SSH_OK) return failure("ssh: pty request failed");
    if (ssh_channel_request_shell(channel_) != SSH_OK) return failure("ssh: shell request failed");
    return {};
  }

  int Fd() const { return ssh_get_fd(session_); }
  ssh_channel Channel() const { return channel_; }

  // The output available now (stdout and stderr alike); an empty text when there is none.
  // False when the shell's output has ended.
  bool ReadAvailable(std::string& out) {
    char buf[32768];
    for (int stream : {0, 1}) {
      int n = ssh_channel_read_nonblocking(channel_, buf, sizeof buf, stream);
      if (n > 0) out.append(buf, static_cast<size_t>(n));
      if (n == SSH_ERROR) return false;
    }
    if (!out.empty()) return true;
    return !(ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_));
  }

  vorn::Error WriteStdin(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      int n = ssh_channel_write(channel_, data.data() + off, static_cast<uint32_t>(data.size() - off));
      if (n < 0) return vorn::Error(ssh_get_error(session_));
      off += static_cast<size_t>(n);
    }
    return {};
  }

  vorn::Error ResizePty(int64_t cols, int64_t rows) {
    if (ssh_channel_change_pty_size(channel_, static_cast<int>(cols), static_cast<int>(rows)) != SSH_OK) {
      return vorn::Error(ssh_get_error(session_));
    }
    return {};
  }

  // SessionWait's result once the output has ended: none for exit status 0.
  vorn::Error ExitError() {
    int status = ssh_channel_get_exit_status(channel_);
    if (status == 0) return {};
    if (status < 0) {
      return vorn::Error(ErrorDetail("wait: remote command exited without exit status or exit signal"));
    }
    return vorn::Error("&ssh.ExitError{Waitmsg:ssh.Waitmsg{status:" + std::to_string(status) +
                       ", signal:\"\", msg:\"\", lang:\"\"}}");
  }

 private:
  vorn::Error failure(const std::string& what) {
    const char* detail = session_ ? ssh_get_error(session_) : "";
    return vorn::Error(what + (detail && *detail ? std::string(": ") + detail : std::string()));
  }

  vorn::Error checkHostKey(const SSHClient& c, const Settings& settings) {
    std::lock_guard lock(gKnownHostsMu);
    switch (ssh_session_is_known_server(session_)) {
      case SSH_KNOWN_HOSTS_OK:
        return {};
      case SSH_KNOWN_HOSTS_CHANGED:
      case SSH_KNOWN_HOSTS_OTHER:
        return vorn::Error("ssh: handshake failed: host key mismatch: the key of " + c.IpAddress + ":" +
                           std::to_string(c.Port) + " differs from the one recorded in " + settings.KnownHosts +
                           "; login refused");
      case SSH_KNOWN_HOSTS_UNKNOWN:
      case SSH_KNOWN_HOSTS_NOT_FOUND:
        // First contact: the key is recorded, later logins are held to it.
        if (ssh_session_update_known_hosts(session_) != SSH_OK) {
          return failure("ssh: cannot record the host key in " + settings.KnownHosts);
        }
        return {};
      default:
        return failure("ssh: cannot check the host key");
    }
  }

  int fd_ = -1;
  ino_t fdInode_ = 0;
  ssh_session session_ = nullptr;
  ssh_channel channel_ = nullptr;
};

// One terminal connection: the WebSocket side queues input and the end; the SSH side runs on a
// thread of its own and owns the Shell.
class TerminalSession final : public http::WsHandler, public std::enable_shared_from_this<TerminalSession> {
 public:
  explicit TerminalSession(std::string msg) : msg_(std::move(msg)) {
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
    const Settings settings = CurrentSettings();
    Shell shell;
    if (auto err = shell.Connect(*client, settings)) return fail(err.text());
    client->Password.clear();
    if (auto err = shell.OpenShell()) return fail(err.text());
    relay(shell);
    conn_->Close();
  }

  // The two directions until one ends: input from the browser (LoopRead) and the shell's end
  // (SessionWait), with the output written to the browser as it comes.
  void relay(Shell& shell) {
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
  std::string takeInput(Shell& shell, bool& worked) {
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
  std::shared_ptr<http::WsConn> conn_;  // set by OnOpen; used and let go by the session's thread
  int wake_ = -1;
  std::mutex mu_;
  std::deque<std::string> input_;
  size_t inputBytes_ = 0;
  std::string end_;
};

}  // namespace

void SetSettings(Settings s) {
  std::lock_guard lock(gSettingsMu);
  gSettings = std::move(s);
}

Settings CurrentSettings() {
  std::lock_guard lock(gSettingsMu);
  return gSettings;
}

const std::vector<std::string>& OfferedCiphers() {
  static const std::vector<std::string> offered = [] {
    // The order the platform asks for; the library leaves out what it does not implement.
    const char* wanted[] = {"aes128-ctr", "aes192-ctr",  "aes256-ctr", "aes128-gcm@openssh.com", "arcfour256",
                            "arcfour128", "aes128-cbc", "3des-cbc",   "aes192-cbc",             "aes256-cbc"};
    std::vector<std::string> out;
    ssh_session probe = ssh_new();
    for (const char* name : wanted) {
      if (probe && ssh_options_set(probe, SSH_OPTIONS_CIPHERS_C_S, name) == SSH_OK) out.emplace_back(name);
    }
    if (probe) ssh_free(probe);
    return out;
  }();
  return offered;
}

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

std::shared_ptr<http::WsHandler> NewTerminalHandler(std::string msg) {
  return std::make_shared<TerminalSession>(std::move(msg));
}

std::string ErrorDetail(const std::string& text) { return "&errors.errorString{s:" + utils::Quoted(text) + "}"; }

}  // namespace vorn::webterminal
