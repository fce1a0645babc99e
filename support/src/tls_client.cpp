#include "support/tls_client.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <mutex>

#include "tls_roots.hpp"

namespace support::tls {

namespace asio = boost::asio;

namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

Certificate read_pem(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  return Certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr,
                     &X509_free);
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code error;
  (void)asio::ip::make_address(host, error);
  return !error;
}

struct Shared {
  std::mutex mutex;
  std::shared_ptr<ClientConfig> config;
};

Shared& shared() {
  static Shared instance;
  return instance;
}

}  // namespace

ClientConfig::ClientConfig()
    : context_(std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client)) {}

ClientConfig::~ClientConfig() = default;

std::string error_text(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) {
    return std::string(what);
  }
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return std::string(what) + ": " + text;
}

struct ConfigBuilder {
  static std::shared_ptr<ClientConfig> make() { return std::shared_ptr<ClientConfig>(new ClientConfig()); }
};

namespace {

// A configuration trusting the built-in roots and, when not empty, `extra_root`.
std::expected<std::shared_ptr<ClientConfig>, std::string> build(std::string_view extra_root) {
  std::shared_ptr<ClientConfig> config;
  try {
    config = ConfigBuilder::make();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  SSL_CTX* ctx = config->context().native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return std::unexpected(error_text("cannot limit the TLS versions"));
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (std::string_view pem : detail::builtin_roots()) {
    Certificate cert = read_pem(pem);
    if (!cert || X509_STORE_add_cert(store, cert.get()) != 1) {
      return std::unexpected(error_text("cannot load a built-in root certificate"));
    }
  }
  if (!extra_root.empty()) {
    Certificate cert = read_pem(extra_root);
    if (!cert || X509_STORE_add_cert(store, cert.get()) != 1) {
      return std::unexpected(error_text("cannot add the root certificate"));
    }
  }
  return config;
}

}  // namespace

std::expected<std::shared_ptr<ClientConfig>, std::string> client_config() {
  Shared& state = shared();
  std::lock_guard lock(state.mutex);
  if (!state.config) {
    auto built = build({});
    if (!built) {
      return built;
    }
    state.config = std::move(*built);
  }
  return state.config;
}

std::size_t builtin_root_count() {
  return detail::builtin_roots().size();
}

std::expected<std::shared_ptr<ClientConfig>, std::string> client_config_trusting(
    std::string_view extra_root) {
  if (extra_root.empty()) {
    return std::unexpected(std::string("cannot add the root certificate: it is empty"));
  }
  return build(extra_root);
}

std::expected<void, std::string> prepare(SSL* ssl, const std::string& host) {
  // SNI carries names only; an address literal is checked against the certificate's
  // addresses instead.
  if (!is_ip_literal(host) && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    return std::unexpected(error_text("cannot set the server name"));
  }
  if (SSL_set1_host(ssl, host.c_str()) != 1) {
    return std::unexpected(error_text("cannot set the expected host name"));
  }
  return {};
}

}  // namespace support::tls
