#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testing/test_env.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace norva::testing {

// A certificate and its key, PEM-encoded.
struct SelfSignedCertificate {
  std::string certificate_pem;
  std::string private_key_pem;
};

// A fresh self-signed certificate (EC P-256, valid a day) whose subject alternative
// names are the given DNS names and IP addresses.
SelfSignedCertificate make_self_signed_certificate(const std::vector<std::string>& dns_names = {"localhost"},
                                                   const std::vector<std::string>& ip_addresses = {"127.0.0.1"});

// One request as a fixture server received it.
struct FixtureRequest {
  std::string method;
  std::string path;
  std::string query;  // without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

enum class Tls : bool { No, Yes };

// The DNS names of a fixture server's certificate unless a test gives its own.
std::vector<std::string> default_fixture_certificate_names();

// A loopback HTTP or HTTPS server on a free port of 127.0.0.1 answering the
// routes a test registers (exact path match), then files under a mounted folder,
// else 404. HTTPS uses a certificate made at start for the given DNS names
// (default: localhost and a few wildcard names) and 127.0.0.1. Chromium in
// tests ignores certificate errors; an HTTP client that verifies reaches a
// named host through connect-to entries and certificate_file() as its CA file.
class FixtureServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit FixtureServer(Tls tls = Tls::No,
                         const std::vector<std::string>& dns_names = default_fixture_certificate_names());
  ~FixtureServer();
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  // method: "GET", "POST", ...; registering the same route again replaces it.
  void route(std::string method, std::string path, Handler handler);
  // A fixed answer.
  void route(std::string method, std::string path, int status, std::string content_type, std::string body);
  // Serves files under `folder` (default: testing/fixtures) below `url_prefix`.
  void mount(std::string url_prefix, std::filesystem::path folder = NORVA_FIXTURES_DIR);

  std::uint16_t port() const { return port_; }
  // "http(s)://127.0.0.1:<port>" + path.
  std::string url(std::string_view path = "/") const;
  std::vector<FixtureRequest> requests() const;
  // The server's certificate as a PEM file (HTTPS only; empty path
  // otherwise); self-signed, so it also serves as a client's CA file.
  const std::filesystem::path& certificate_file() const { return certificate_file_; }

 private:
  void handle(const httplib::Request& request, httplib::Response& response);

  Tls tls_;
  TempDir dir_;
  std::filesystem::path certificate_file_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;   // guarded by mutex_
  std::vector<std::pair<std::string, std::filesystem::path>> mounts_;  // guarded by mutex_
  std::vector<FixtureRequest> requests_;                             // guarded by mutex_
  std::unique_ptr<httplib::Server> server_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopped_{false};
  std::jthread thread_;  // last: joined (after stop) before the server goes away
};

}  // namespace norva::testing
