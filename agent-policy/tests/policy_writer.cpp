// Grants apps "<prefix>.<n>" for n below `count` on the policy store in `home`, revoking every
// other one right after its grant, the way the host and a second front door would. Exit code 0
// when every change was stored.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent_policy/store.hpp"

int main(int argc, char** argv) {
  namespace store = agent_policy::store;
  if (argc != 4) {
    std::fputs("usage: policy_writer <home> <prefix> <count>\n", stderr);
    return 2;
  }
  store::FsPolicyStore policies(argv[1]);
  const int count = std::atoi(argv[3]);
  for (int n = 0; n < count; ++n) {
    const store::GrantSubject subject{store::GrantKind::App,
                                      std::string(argv[2]) + "." + std::to_string(n)};
    const auto granted =
        policies.grant(subject, store::ApprovalClass::NewApp, std::nullopt, argv[2]);
    if (!granted) {
      std::fprintf(stderr, "policy_writer: %s\n", granted.error().c_str());
      return 1;
    }
    if (n % 2 != 0) {
      continue;
    }
    const auto approvals = policies.read_approvals();
    if (!approvals) {
      std::fprintf(stderr, "policy_writer: %s\n", approvals.error().c_str());
      return 1;
    }
    const auto entry = std::find_if(approvals->entries.begin(), approvals->entries.end(),
                                    [&](const store::Approval& e) { return e.subject == subject; });
    if (entry == approvals->entries.end()) {
      std::fprintf(stderr, "policy_writer: the grant of %s is gone\n", subject.id.c_str());
      return 1;
    }
    const auto revoked = policies.update(store::Update{store::update::Revoke{entry->id}});
    if (!revoked) {
      std::fprintf(stderr, "policy_writer: %s\n", revoked.error().text.c_str());
      return 1;
    }
  }
  return 0;
}
