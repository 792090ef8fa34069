// Outgoing connections waiting for an answer acknowledge what arrives at once.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace vorn::http {

// Puts the socket in quick-ack mode before a read of an awaited answer. On a kept connection
// Linux delays its acknowledgements (it expects to carry them on the next request), and a peer
// that writes an answer's header and body in two sends with Nagle's algorithm on holds the body
// until the header is acknowledged: each call would wait out the delayed-ACK timer (40 ms). The
// kernel leaves quick-ack mode by itself (on data sent soon after data came in, and once its
// quota of quick acknowledgements is spent), so it is set again before every read. A failure
// changes nothing but the timing: it is ignored.
template <class Socket>
void AckPromptly(Socket& socket) {
  if (!socket.is_open()) return;
  int on = 1;
  (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

}  // namespace vorn::http
