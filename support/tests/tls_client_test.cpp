/*
 * Checks that repeated requests for the default client configuration give equal values, while one
 * trusting a given PEM root is distinct from it. Failures arrive as error texts.
 */
#include "support/tls_client.hpp"

#include <gtest/gtest.h>

#include "testing/tls/test_authority.hpp"

namespace support::tls {
namespace {

TEST(TlsClient, TheSharedConfigurationIsBuiltOnceWithTheBuiltInRoots) {
  auto config = client_config();
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(client_config().value(), *config);
  EXPECT_GT(builtin_root_count(), 100u);
}

TEST(TlsClient, ATestingConfigurationIsItsOwnAndRefusesWhatIsNotACertificate) {
  ::testing::TestAuthority authority;
  auto trusting = client_config_trusting(authority.certificate_pem());
  ASSERT_TRUE(trusting.has_value()) << trusting.error();
  EXPECT_NE(*trusting, client_config().value());
  // Empty text, plain text and a PEM header without a usable body must fail alike; only the start
  // of the message is fixed.
  for (const char* pem : {"", "not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n"}) {
    auto refused = client_config_trusting(pem);
    ASSERT_FALSE(refused.has_value()) << pem;
    EXPECT_TRUE(refused.error().starts_with("cannot add the root certificate")) << refused.error();
  }
}

}  // namespace
}  // namespace support::tls
