// The settings of one agent task: the model and how to call it, step and screenshot limits,
// how long an approval question waits, and what the task may touch. One per task, read-only
// while it runs; it owns all its texts and lists.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/bounds.hpp"
#include "agent_core/memory.hpp"

namespace agent_core::agent {

struct AgentConfig {
  std::string model = "claude-opus-4-8";
  std::string beta = "computer-use-2025-11-24";  // the provider feature flag of each request
  std::uint32_t max_tokens = 4096;               // output-token limit of each model call
  std::size_t max_steps = 60;                    // the most model calls one task may make
  std::size_t keep_images = 3;                   // screenshots kept when old ones are pruned
  std::chrono::seconds approval_wait{120};
  std::optional<std::uint64_t> max_input_tokens;
  std::optional<std::string> persona;  // placed before the rules in the system prompt
  std::optional<memory::Environment> environment;  // none: the loop detects it
  std::optional<std::vector<std::string>> allowed_tools;
  std::optional<std::string> scope;    // the task's workspace
  std::optional<std::string> task_id;  // none: the task store makes a new id
  bool headless = false;               // the task runs without the screen
  bool attended = false;               // a person is there to answer approval questions
  std::optional<bounds::Reach> reach;

  [[nodiscard]] static AgentConfig default_() { return AgentConfig{}; }

  // A number of seconds as an approval wait. Values beyond what a nanosecond duration holds
  // (about 292 years) saturate there.
  [[nodiscard]] static std::chrono::seconds approval_wait_from_secs(std::uint64_t seconds);

  // The task's bounds: the allowed list and headless flag, narrowed by the reach's preset.
  [[nodiscard]] bounds::Bounds bounds() const;

  friend bool operator==(const AgentConfig&, const AgentConfig&) = default;
};

}  // namespace agent_core::agent
