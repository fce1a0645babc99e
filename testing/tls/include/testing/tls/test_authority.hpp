// A certificate authority made in memory for tests (EC P-256, SHA-256), and server
// certificates it issues for given DNS names and addresses. Test TLS servers present these;
// clients are told to trust the authority's certificate. Nothing touches the disk.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace testing {

// A server certificate and its private key, both in PEM.
struct ServerIdentity {
  std::string certificate_pem;
  std::string key_pem;
};

class TestAuthority {
 public:
  // A new authority whose certificate names `common_name`. Aborts the test program when the
  // TLS library fails, which only a broken installation does.
  explicit TestAuthority(const std::string& common_name = "Kelto Test Authority");
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  [[nodiscard]] const std::string& certificate_pem() const { return certificate_pem_; }

  // A certificate for `dns_names` and `addresses` (IPv4 or IPv6 literals), valid from a day ago
  // for a year.
  [[nodiscard]] ServerIdentity issue(const std::vector<std::string>& dns_names,
                                     const std::vector<std::string>& addresses) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string certificate_pem_;
};

}  // namespace testing
