#include "support/update_fixture.hpp"

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "support/temp_home.hpp"

#ifndef TALLYGLOW_UPDATE_SERVER_SCRIPT
#define TALLYGLOW_UPDATE_SERVER_SCRIPT ""
#endif

namespace tallyglow::testing {
namespace {

namespace fs = std::filesystem;

void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("fixture command failed: " + command);
}

// A key and a certificate for `san`, signed by the authority in `dir`.
void issue(const fs::path& dir, const std::string& name, const std::string& san) {
  const std::string d = dir.string() + "/";
  run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d + name +
      ".key -out " + d + name + ".csr -subj /CN=" + name);
  write_text(dir / (name + ".ext"), "subjectAltName=" + san + "\n");
  run("openssl x509 -req -in " + d + name + ".csr -CA " + d + "ca.pem -CAkey " + d +
      "ca.key -CAcreateserial -days 2 -out " + d + name + ".pem -extfile " + d + name + ".ext");
}

}  // namespace

UpdateServer::UpdateServer() {
  std::string pattern = (fs::temp_directory_path() / "tallyglow-update-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  files_ = root_ / "files";
  temp_ = root_ / "tmp";
  fs::create_directories(files_);
  fs::create_directories(temp_);
  const std::string d = root_.string() + "/";
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout " +
      d + "ca.key -out " + d + "ca.pem -subj /CN=TallyGlow-Test-CA" +
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
  issue(root_, "localhost", "DNS:localhost,IP:127.0.0.1");
  issue(root_, "elsewhere", "DNS:elsewhere.test");
  env_.set("SSL_CERT_FILE", (root_ / "ca.pem").string());
  env_.set("SSL_CERT_DIR", (root_ / "no-certs").string());
  env_.set("TMPDIR", temp_.string());
  server_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/python3", TALLYGLOW_UPDATE_SERVER_SCRIPT, files_.string(),
                               d + "localhost.pem", d + "localhost.key", d + "elsewhere.pem",
                               d + "elsewhere.key"},
      common::Env{{"PATH", "/usr/bin:/bin"}}, root_ / "server");
  if (!eventually([&] { return server_->out().find('\n') != std::string::npos; }))
    throw std::runtime_error("update server did not start: " + server_->err());
  std::istringstream ports(server_->out());
  ports >> port_ >> other_port_;
}

UpdateServer::~UpdateServer() {
  server_.reset();
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

void UpdateServer::put(const std::string& name, const std::string& content) const {
  write_text(files_ / name, content);
}

std::string UpdateServer::url(const std::string& path, bool other_host) const {
  return "https://localhost:" + std::to_string(other_host ? other_port_ : port_) + path;
}

}  // namespace tallyglow::testing
