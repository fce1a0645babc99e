// The TLS client set-up every outgoing TLS connection uses: the built-in web-PKI roots (no system
// store), TLS 1.2 and 1.3 only, the peer's certificate chain always verified, the server name
// sent as SNI and checked against the certificate (an address literal against its addresses).
// There is no way to turn verification off. A configuration is immutable once built and may be
// shared by any number of connections on any threads.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace boost::asio::ssl {
class context;
}

namespace support::tls {

class ClientConfig {
 public:
  ClientConfig(const ClientConfig&) = delete;
  ClientConfig& operator=(const ClientConfig&) = delete;
  ~ClientConfig();

  // The context that TLS streams are built on.
  [[nodiscard]] boost::asio::ssl::context& context() { return *context_; }

 private:
  friend struct ConfigBuilder;
  ClientConfig();

  std::unique_ptr<boost::asio::ssl::context> context_;
};

// Built once and shared by every client in the process; the TLS library's error text if it
// cannot be built.
[[nodiscard]] std::expected<std::shared_ptr<ClientConfig>, std::string> client_config();

// The number of roots a configuration trusts out of the box.
[[nodiscard]] std::size_t builtin_root_count();

// Tests only: a configuration of its own that trusts the PEM certificate `extra_root` besides
// the built-in roots, for the one client it is handed to; the shared configuration is untouched.
[[nodiscard]] std::expected<std::shared_ptr<ClientConfig>, std::string> client_config_trusting(
    std::string_view extra_root);

// Readies one connection's `ssl` for the server named `host` (a DNS name or an address literal,
// without brackets): SNI for a name, and the name or address the certificate must carry.
[[nodiscard]] std::expected<void, std::string> prepare(SSL* ssl, const std::string& host);

// The text of the TLS library's oldest queued error after `what`, and the queue cleared.
[[nodiscard]] std::string error_text(std::string_view what);

}  // namespace support::tls
