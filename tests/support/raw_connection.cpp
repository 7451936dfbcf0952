/*
 * Wraps one loopback TCP socket whose blocking receives are bounded by a 10 s SO_RCVTIMEO.
 * read_all and closed_by_peer rely on that bound to return when the server stays silent.
 */
#include "support/raw_connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tallyglow::testing {

RawConnection::RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  timeval timeout{10, 0};  // safety net only
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

RawConnection::~RawConnection() {
  ::close(fd_);
}

bool RawConnection::send(const std::string& data) {
  // MSG_NOSIGNAL turns a send on a reset connection into an error instead of SIGPIPE. A partial
  // send counts as failure.
  return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

std::string RawConnection::read_all() {
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, n);
  return out;
}

bool RawConnection::nothing_received() {
  char byte;
  // MSG_PEEK leaves any byte in place for later reads. A return of 0, meaning the peer closed,
  // also gives false.
  return ::recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN;
}

bool RawConnection::closed_by_peer() {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    // Data already sent is read and discarded. EAGAIN here is the receive time-out, which means
    // the connection is still open.
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

}  // namespace tallyglow::testing
