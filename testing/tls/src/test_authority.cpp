/*
 * Builds an in-memory certificate authority with OpenSSL and issues server certificates signed by
 * it. The constructor makes a key and a self-signed certificate and keeps both; each later call to
 * issue makes a fresh key and signs its certificate with the kept one. Both paths fill in a
 * certificate through the same helpers and sign last, because the signature covers the names,
 * dates and extensions set before it. A failed OpenSSL call that is checked ends the process, so
 * callers get no error to handle.
 */
#include "testing/tls/test_authority.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace testing {

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "test authority: %s failed\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) {
    broken(what);
  }
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

Key new_key() {
  Key key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  check(key != nullptr, "making a key");
  return key;
}

// Turns OpenSSL's text form of an extension value into an extension and appends it. The context
// supplies the certificates that values such as "hash" and "keyid" are computed from, so the keys
// must be set before this is called.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "adding an extension");
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// Leaves the issuer, extensions and signature to the caller.
Certificate new_certificate(EVP_PKEY* subject_key, const std::string& common_name) {
  // Shared by all authorities in the process, so no two certificates made here get the same
  // serial; atomic because tests may make them on several threads.
  static std::atomic<long> serial{1};
  Certificate cert(X509_new(), &X509_free);
  check(cert != nullptr, "making a certificate");
  check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "setting the version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++) == 1, "setting the serial");
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600) != nullptr,
        "setting the start");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600) != nullptr,
        "setting the end");
  // Points into the certificate, which keeps ownership, so it is not freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                   -1, 0) == 1,
        "naming the subject");
  check(X509_set_pubkey(cert.get(), subject_key) == 1, "setting the key");
  return cert;
}

std::string pem_of(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "writing a certificate");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // The data belongs to the BIO, so it is copied out before the BIO is freed on return.
  return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  // The null cipher leaves the key unencrypted, so it loads without a password.
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "writing a key");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

struct TestAuthority::Keys {
  // A function-pointer deleter has to be given even while the pointer is null.
  Key key{nullptr, &EVP_PKEY_free};
  Certificate certificate{nullptr, &X509_free};
};

TestAuthority::TestAuthority(const std::string& common_name) : keys_(std::make_unique<Keys>()) {
  keys_->key = new_key();
  keys_->certificate = new_certificate(keys_->key.get(), common_name);
  X509* cert = keys_->certificate.get();
  check(X509_set_issuer_name(cert, X509_get_subject_name(cert)) == 1, "naming the issuer");
  add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Issued certificates copy this identifier for their "keyid" extension, so it must be present
  // here.
  add_extension(cert, cert, NID_subject_key_identifier, "hash");
  check(X509_sign(cert, keys_->key.get(), EVP_sha256()) > 0, "signing the authority");
  certificate_pem_ = pem_of(cert);
}

// Defined here, where Keys is complete, as unique_ptr needs to delete it.
TestAuthority::~TestAuthority() = default;

ServerIdentity TestAuthority::issue(const std::vector<std::string>& dns_names,
                                    const std::vector<std::string>& addresses) const {
  Key key = new_key();
  const std::string common_name = dns_names.empty() ? "test server" : dns_names.front();
  Certificate cert = new_certificate(key.get(), common_name);
  X509* issuer = keys_->certificate.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)) == 1, "naming the issuer");
  std::string alt_names;
  for (const auto& name : dns_names) {
    alt_names += (alt_names.empty() ? "DNS:" : ",DNS:") + name;
  }
  for (const auto& address : addresses) {
    alt_names += (alt_names.empty() ? "IP:" : ",IP:") + address;
  }
  add_extension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature");
  add_extension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), issuer, NID_authority_key_identifier, "keyid");
  if (!alt_names.empty()) {
    add_extension(cert.get(), issuer, NID_subject_alt_name, alt_names);
  }
  // Signed with the authority's key, not the new one; X509_sign returns the signature's size,
  // hence the test for more than zero.
  check(X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) > 0, "signing a certificate");
  return ServerIdentity{pem_of(cert.get()), pem_of(key.get())};
}

}  // namespace testing
