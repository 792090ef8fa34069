// The SSH side of a terminal: one connection with a shell on a pseudo-terminal. Used by one
// thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "server/features/terminal/terminal.hpp"
#include "server/utils/result.hpp"

namespace vorn::terminal {

class SshShell {
 public:
  SshShell();
  ~SshShell();
  SshShell(const SshShell&) = delete;
  SshShell& operator=(const SshShell&) = delete;

  // NewSSHClient: TCP within 5 s, the handshake, the host key against the store (recorded at
  // first contact, a changed key refused), the password.
  vorn::Error Connect(const SSHClient& c, const Settings& settings);
  // NewTerminal: a session with an xterm pseudo-terminal of 150 rows by 30 columns and a shell.
  vorn::Error OpenShell();
  // The connection's descriptor, to wait for output on.
  int Fd() const;
  // The output available now (stdout and stderr alike), appended to out until it holds about
  // `max` bytes; nothing appended when there is none. False when the shell's output has ended.
  bool ReadAvailable(std::string& out, size_t max);
  vorn::Error WriteStdin(const std::string& data);
  vorn::Error ResizePty(int64_t cols, int64_t rows);
  // SessionWait's result once the output has ended: none for exit status 0.
  vorn::Error ExitError();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::terminal
