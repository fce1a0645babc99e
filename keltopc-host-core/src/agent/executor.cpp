/*
 * Starts agent runs by handing the request, key, emitter and stored environment to
 * sarvinmac_agent, along with a computer backend requested from the factory for each run.
 */
#include <utility>

#include "keltopc_host_core/agent/coordinator.hpp"
#include "sarvinmac_agent/host.hpp"

namespace keltopc_host_core::agent::coordinator {

std::int32_t FfiExecutor::run(std::shared_ptr<RunHandle> handle, RunRequest request,
                              support::SecretBytes api_key,
                              std::unique_ptr<agent_core::agent::Emitter> emitter) {
  std::shared_ptr<agent_core::backend::ComputerBackend> backend;
  // The factory may be empty; the backend then stays null and is passed on as such.
  if (factory_) {
    backend = factory_();
  }
  return sarvinmac_agent::host::start(handle, request, api_key, std::move(emitter),
                                      std::move(backend), environment_);
}

std::shared_ptr<RunExecutor> default_executor(BackendFactory factory) {
  return std::make_shared<FfiExecutor>(std::move(factory));
}

}  // namespace keltopc_host_core::agent::coordinator
