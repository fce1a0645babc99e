/*
 * Checks how load_or_create gets the host's secret from a store kept in memory. With nothing
 * stored it makes a 32-byte secret and writes it, a stored value of that size is used without a
 * write, and a value of another size or a failing store gives an error. The put_calls() counts
 * matter as much as the results, because they show whether the store was written to.
 */
#include "keltopc_host_core/identity.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "keltopc_host_core/platform.hpp"
#include "testing/fake_platform.hpp"

namespace {

using keltopc_host_core::HostError;
using keltopc_host_core::identity::kSecretName;
using keltopc_host_core::identity::load_or_create;

support::Bytes secret_bytes(const sarvin_wire::identity::Identity& identity) {
  const auto span = identity.secret().span();
  return support::Bytes(span.begin(), span.end());
}

TEST(HostIdentity, IsCreatedOnceAndThenReused) {
  testing::MemorySecretStore secrets;
  const auto first = load_or_create(secrets);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(secrets.put_calls(), 1U);
  EXPECT_EQ(secrets.stored(kSecretName), secret_bytes(*first));
  EXPECT_EQ(secrets.stored(kSecretName)->size(), 32U);

  // put_calls() must still be 1 afterwards, so this call has to take the secret from the store.
  const auto second = load_or_create(secrets);
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(secrets.put_calls(), 1U);
  EXPECT_EQ(secret_bytes(*second), secret_bytes(*first));
  EXPECT_EQ(second->public_key(), first->public_key());
}

TEST(HostIdentity, StoredSecretIsUsedAsItIs) {
  testing::MemorySecretStore secrets;
  support::Bytes stored(32);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    // The cast wraps at i = 16: the bytes run 0xF0 to 0xFF, then 0x00 to 0x0F. Any bit changed on
    // loading would break the comparison below.
    stored[i] = static_cast<std::uint8_t>(0xF0 + i);  // unclamped on purpose
  }
  secrets.set_stored(kSecretName, stored);
  const auto identity = load_or_create(secrets);
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(secret_bytes(*identity), stored);
  EXPECT_EQ(secrets.put_calls(), 0U);
}

TEST(HostIdentity, DamagedValueIsReportedAndNeverReplaced) {
  // Size 0 is a value that is present but empty, which must not count as absent and trigger
  // creation. 31 and 33 sit on either side of the valid 32.
  for (const std::size_t size : {0U, 1U, 31U, 33U, 64U}) {
    testing::MemorySecretStore secrets;
    const support::Bytes damaged(size, 0x5A);
    secrets.set_stored(kSecretName, damaged);
    const auto identity = load_or_create(secrets);
    ASSERT_FALSE(identity.has_value()) << size;
    EXPECT_EQ(identity.error(),
              HostError::failed("the stored identity is damaged; delete it to start over"));
    EXPECT_EQ(secrets.stored(kSecretName), damaged) << size;
    EXPECT_EQ(secrets.put_calls(), 0U) << size;
  }
}

TEST(HostIdentity, SecretStoreErrorsComeBackUnchanged) {
  testing::MemorySecretStore secrets;
  const HostError read_error{HostError::NotFound, "CredReadW(x): odd"};
  secrets.fail_get(read_error);
  EXPECT_EQ(load_or_create(secrets).error(), read_error);
  EXPECT_EQ(secrets.put_calls(), 0U);

  // A failed write keeps nothing; the next start makes a fresh secret and stores it.
  const HostError write_error = HostError::failed("CredWriteW(x): Access is denied.");
  // The set read failure applied to one call only; the next call gets past reading and reaches the
  // write.
  secrets.fail_put(write_error);
  EXPECT_EQ(load_or_create(secrets).error(), write_error);
  EXPECT_FALSE(secrets.stored(kSecretName).has_value());

  const auto identity = load_or_create(secrets);
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(secrets.stored(kSecretName), secret_bytes(*identity));
}

}  // namespace
