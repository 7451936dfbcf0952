#pragma once
// A local HTTPS update server for one test: a throwaway certificate authority and server
// certificates made with the openssl command, a small Python server on ephemeral loopback ports,
// and SSL_CERT_FILE pointing at the authority while the object lives. TMPDIR points into the
// test's own directory, so the update directory is private to the test.
#include <filesystem>
#include <memory>
#include <string>

#include "support/child_process.hpp"
#include "support/scoped_env.hpp"

namespace tallyglow::testing {

class UpdateServer {
 public:
  UpdateServer();
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // Writes a file the server serves at "/<name>".
  void put(const std::string& name, const std::string& content) const;
  // "https://localhost:<port><path>" (`other_host`: the port whose certificate names another host).
  std::string url(const std::string& path, bool other_host = false) const;
  // The authority's certificate (SSL_CERT_FILE for a child process).
  std::filesystem::path ca_file() const { return root_ / "ca.pem"; }
  // Removes a served file.
  void remove(const std::string& name) const { std::filesystem::remove(files_ / name); }
  // The directory TMPDIR points to during the test.
  const std::filesystem::path& temp_dir() const { return temp_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path files_;
  std::filesystem::path temp_;
  ScopedEnv env_;
  std::unique_ptr<ChildProcess> server_;
  int port_ = 0;
  int other_port_ = 0;
};

}  // namespace tallyglow::testing
