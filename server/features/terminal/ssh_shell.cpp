#include "server/features/terminal/ssh_shell.hpp"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "server/utils/strings.hpp"
#include "server/utils/timeouts.hpp"
#include "server/utils/url.hpp"

namespace vorn::terminal {
namespace {

// Host keys recorded at first contact: one writer of the store at a time.
std::mutex gKnownHostsMu;

// A TCP connection to host:port within the connect time-out, close-on-exec.
Result<int> dial(const std::string& host, int64_t port) {
  const std::string where = utils::url::JoinHostPort(host, std::to_string(port));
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
    int n = ::poll(&p, 1, static_cast<int>(timeouts::kSshConnect.count()));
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

}  // namespace

class SshShell::Impl {
 public:
  ~Impl() {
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

  // The output available now (stdout and stderr alike), appended to out until it holds about
  // `max` bytes; nothing appended when there is none. False when the shell's output has ended.
  // The library takes the socket in small reads, each giving a few kB: the loop gathers what
  // has already arrived so that the browser gets it in few large messages.
  bool ReadAvailable(std::string& out, size_t max) {
    char buf[32768];
    for (;;) {
      const size_t before = out.size();
      for (int stream : {0, 1}) {
        int n = ssh_channel_read_nonblocking(channel_, buf, sizeof buf, stream);
        if (n > 0) out.append(buf, static_cast<size_t>(n));
        if (n == SSH_ERROR) return false;
      }
      if (out.size() == before || out.size() >= max) break;
      out.reserve(max + sizeof buf);  // output is flowing: one allocation for the message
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
        return vorn::Error("ssh: handshake failed: host key mismatch: the key of " +
                           utils::url::JoinHostPort(c.IpAddress, std::to_string(c.Port)) + " differs from the one recorded in " + settings.KnownHosts +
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

SshShell::SshShell() : impl_(std::make_unique<Impl>()) {}
SshShell::~SshShell() = default;
vorn::Error SshShell::Connect(const SSHClient& c, const Settings& settings) { return impl_->Connect(c, settings); }
vorn::Error SshShell::OpenShell() { return impl_->OpenShell(); }
int SshShell::Fd() const { return impl_->Fd(); }
bool SshShell::ReadAvailable(std::string& out, size_t max) { return impl_->ReadAvailable(out, max); }
vorn::Error SshShell::WriteStdin(const std::string& data) { return impl_->WriteStdin(data); }
vorn::Error SshShell::ResizePty(int64_t cols, int64_t rows) { return impl_->ResizePty(cols, rows); }
vorn::Error SshShell::ExitError() { return impl_->ExitError(); }

}  // namespace vorn::terminal
