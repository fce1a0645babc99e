// Builds approval questions from arbitrary bytes (app name and bundle, tool name, evidence,
// class, expiry, any of them broken UTF-8) and writes their cards. Every card must read back
// with the strict reader as one object whose nine members come in name order, with the
// question's own values (broken sequences replaced) and evidence of at most 200 characters.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "agent_core/policy.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace {

namespace policy = agent_core::policy;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "approval_card_fuzz: %s\n", what);
  __builtin_trap();
}

void check(bool ok, const char* what) {
  if (!ok) {
    fail(what);
  }
}

constexpr std::array<std::string_view, 9> kMembers{
    "app", "bundle", "class", "evidence", "expires", "id", "rememberable", "tool", "v"};

nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(support::utf8::replace_invalid(*text)) : nlohmann::json(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto c = static_cast<policy::ApprovalClass>(
      in.ConsumeIntegralInRange<std::uint8_t>(0, policy::kApprovalClassCount - 1));
  const auto expires = in.ConsumeIntegral<std::uint64_t>();
  std::optional<policy::AppIdentity> app;
  if (in.ConsumeBool()) {
    app = policy::AppIdentity{in.ConsumeRandomLengthString(300),
                              in.ConsumeRandomLengthString(300)};
  }
  std::optional<std::string> tool;
  if (in.ConsumeBool()) {
    tool = in.ConsumeRandomLengthString(300);
  }
  const std::string evidence = in.ConsumeRemainingBytesAsString();

  const auto request = policy::ApprovalRequest::new_(c, app, tool, evidence);
  check(support::utf8::is_valid(request.evidence), "evidence is not UTF-8");
  check(support::utf8::first_chars(request.evidence, 200).size() == request.evidence.size(),
        "evidence longer than 200 characters");

  const std::string card = request.card_json(expires);
  check(card.find('\n') == std::string::npos, "card spans lines");
  auto strict = support::parse_strict(card);
  check(strict.has_value(), "card does not read back");

  const auto ordered = nlohmann::ordered_json::parse(card);
  check(ordered.is_object() && ordered.size() == kMembers.size(), "card members");
  std::size_t i = 0;
  for (const auto& [key, value] : ordered.items()) {
    check(key == kMembers[i++], "card member order");
  }
  const nlohmann::json& v = *strict;
  check(v["app"] == (app ? text_or_null(app->name) : nullptr), "app");
  check(v["bundle"] == (app ? text_or_null(app->bundle) : nullptr), "bundle");
  check(v["class"] == policy::json_name(c), "class");
  check(v["evidence"] == request.evidence, "evidence");
  check(v["expires"].is_number_unsigned() && v["expires"].get<std::uint64_t>() == expires,
        "expires");
  check(v["id"] == request.id, "id");
  check(v["rememberable"] == policy::is_rememberable(c), "rememberable");
  check(v["tool"] == text_or_null(tool), "tool");
  check(v["v"] == 2, "v");
  return 0;
}
