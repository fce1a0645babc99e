#include "agent_core/agent.hpp"


namespace agent_core::agent {

std::chrono::seconds AgentConfig::approval_wait_from_secs(std::uint64_t seconds) {
  // The most whole seconds a nanosecond clock duration holds, so that a deadline of now plus
  // the wait stays computable.
  constexpr auto kMax =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count();
  if (seconds > static_cast<std::uint64_t>(kMax)) {
    return std::chrono::seconds(kMax);
  }
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

bounds::Bounds AgentConfig::bounds() const {
  bounds::Bounds base{allowed_tools, headless, std::nullopt};
  if (!reach) {
    return base;
  }
  bounds::Bounds result = bounds::Bounds::for_reach(*reach).narrowed_by(base);
  result.reach = reach;
  return result;
}

}  // namespace agent_core::agent
