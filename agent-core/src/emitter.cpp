#include "agent_core/emitter.hpp"

namespace agent_core::agent {

boost::asio::awaitable<void> Ctx::emit(types::EventKind kind, std::string text) {
  types::TaskEvent event{kind, std::move(text)};
  // A record that cannot take the event must not keep the owner from seeing it.
  [[maybe_unused]] auto appended = co_await store_.append(task_id_, event);
  co_await emitter_.emit(std::move(event));
}

}  // namespace agent_core::agent
