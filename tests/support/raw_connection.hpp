#pragma once
// A raw TCP connection to a loopback server, for tests that send exactly the bytes they choose.
#include <string>

namespace tallyglow::testing {

// A connected TCP socket to 127.0.0.1:port, closed on destruction.
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  // Sends all of `data`; false when the connection refused it.
  bool send(const std::string& data);
  // Everything the server writes until it closes the connection (10 s at most).
  std::string read_all();
  // True when the server has written nothing (and not closed) so far.
  bool nothing_received();
  // True when the server has closed the connection (a read finds the end or a reset).
  bool closed_by_peer();

 private:
  int fd_;
  bool connected_ = false;
};

}  // namespace tallyglow::testing
