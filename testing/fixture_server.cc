#include "testing/fixture_server.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "testing/loopback_server.h"

namespace norva::testing {

namespace {

template <class T, void (*Free)(T*)>
struct OpenSslDeleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO, BIO_free_all>>;

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string content_type_for(const std::filesystem::path& path) {
  const std::string ext = path.extension().string();
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".mp4") return "video/mp4";
  return "application/octet-stream";
}

}  // namespace

SelfSignedCertificate make_self_signed_certificate(const std::vector<std::string>& dns_names,
                                                   const std::vector<std::string>& ip_addresses) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) throw std::runtime_error("EC key generation failed");
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(std::random_device{}() & 0x7fffffff));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("norva test"), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), name);

  std::string san;
  for (const auto& dns : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + dns;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  const auto add_extension = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) throw std::runtime_error("certificate extension failed: " + value);
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (!san.empty()) add_extension(NID_subject_alt_name, san);
  add_extension(NID_basic_constraints, "critical,CA:TRUE");
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("certificate signing failed");

  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cert_bio.get(), cert.get());
  PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return {bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

std::vector<std::string> default_fixture_certificate_names() {
  return {"localhost", "*.com", "*.cn", "*.net", "*.org"};
}

FixtureServer::FixtureServer(Tls tls, const std::vector<std::string>& dns_names) : tls_(tls) {
  if (tls == Tls::Yes) {
    const SelfSignedCertificate cert = make_self_signed_certificate(dns_names, {"127.0.0.1"});
    certificate_file_ = dir_.path() / "cert.pem";
    const auto key_file = dir_.path() / "key.pem";
    std::ofstream(certificate_file_) << cert.certificate_pem;
    std::ofstream(key_file) << cert.private_key_pem;
    server_ = std::make_unique<httplib::SSLServer>(certificate_file_.c_str(), key_file.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("fixture server could not be set up");
  auto dispatch = [this](const httplib::Request& request, httplib::Response& response) { handle(request, response); };
  server_->Get(".*", dispatch);
  server_->Post(".*", dispatch);
  server_->Put(".*", dispatch);
  server_->Delete(".*", dispatch);
  server_->Patch(".*", dispatch);
  server_->Options(".*", dispatch);
  const int port = bind_loopback(*server_);
  if (port <= 0) throw std::runtime_error("fixture server could not bind 127.0.0.1");
  port_ = static_cast<std::uint16_t>(port);
  // The socket already listens: connections made before the accept loop runs wait in the backlog.
  thread_ = std::jthread([this] {
    server_->listen_after_bind();
    stopped_ = true;
  });
}

FixtureServer::~FixtureServer() {
  // stop() does nothing until the accept loop runs, so repeat it until the loop has ended.
  while (!stopped_) {
    stop_loopback(*server_, port_);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (thread_.joinable()) thread_.join();
}

void FixtureServer::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

void FixtureServer::route(std::string method, std::string path, int status, std::string content_type,
                          std::string body) {
  route(std::move(method), std::move(path),
        [status, content_type = std::move(content_type), body = std::move(body)](const httplib::Request&,
                                                                                 httplib::Response& response) {
          response.status = status;
          response.set_content(body, content_type.c_str());
        });
}

void FixtureServer::mount(std::string url_prefix, std::filesystem::path folder) {
  std::lock_guard lock(mutex_);
  mounts_.emplace_back(std::move(url_prefix), std::move(folder));
}

std::string FixtureServer::url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", tls_ == Tls::Yes ? "https" : "http", port_, path);
}

std::vector<FixtureRequest> FixtureServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FixtureServer::handle(const httplib::Request& request, httplib::Response& response) {
  FixtureRequest record{request.method, request.path, {}, {}, request.body};
  if (const auto q = request.target.find('?'); q != std::string::npos) record.query = request.target.substr(q + 1);
  for (const auto& [name, value] : request.headers) record.headers.emplace_back(name, value);

  Handler handler;
  std::optional<std::filesystem::path> file;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(record));
    if (auto it = routes_.find({request.method, request.path}); it != routes_.end()) {
      handler = it->second;
    } else {
      for (const auto& [prefix, folder] : mounts_) {
        if (request.path.rfind(prefix, 0) != 0) continue;
        const std::filesystem::path relative = std::filesystem::path(request.path.substr(prefix.size())).relative_path();
        // Refuse ".." so a test page can't read outside its folder.
        bool escapes = false;
        for (const auto& part : relative) escapes = escapes || part == "..";
        if (!escapes) file = folder / relative;
        break;
      }
    }
  }
  if (handler) {
    handler(request, response);
    return;
  }
  std::error_code ec;
  if (file && std::filesystem::is_regular_file(*file, ec)) {
    std::ifstream in(*file, std::ios::binary);
    std::stringstream body;
    body << in.rdbuf();
    response.status = 200;
    response.set_content(body.str(), content_type_for(*file).c_str());
    return;
  }
  response.status = 404;
  response.set_content("not found", "text/plain");
}

}  // namespace norva::testing
