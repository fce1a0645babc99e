#include "sarvinmac_agent/host.hpp"

#include <fmt/format.h>

#include <exception>
#include <string>
#include <utility>

namespace sarvinmac_agent::host {

namespace {

constexpr std::string_view kCaught = "{}: internal error (a panic was caught): {}";
constexpr std::string_view kNoMessage = "no message";

}  // namespace

std::int32_t start(const std::shared_ptr<run::RunHandle>& handle, const run::RunRequest& request,
                   const support::SecretBytes& api_key,
                   std::shared_ptr<agent_core::agent::Emitter> emitter,
                   std::shared_ptr<agent_core::backend::ComputerBackend> backend,
                   const RunEnvironment& environment) {
  if (handle->mark_started()) {
    return run::kRcBadRequest;
  }
  std::string message;
  try {
    return start_run(handle, request, api_key, std::move(emitter), false, std::move(backend),
                     environment);
  } catch (const std::exception& fault) {
    const std::string_view what = fault.what();
    message = fmt::format(kCaught, "host::start", what.empty() ? kNoMessage : what);
  } catch (...) {
    message = fmt::format(kCaught, "host::start", kNoMessage);
  }
  return handle->finish_early(run::kRcInternal, std::move(message));
}

bool respond(run::RunHandle& handle, std::string_view id, agent_core::policy::Decision decision) {
  return handle.respond(id, std::move(decision));
}

}  // namespace sarvinmac_agent::host
