// One agent task as one coroutine: the prompt goes to the model with the system prompt, the
// tool definitions and (unless headless) a screenshot; each tool call the model asks for runs
// after the approval gate has let it through; the loop ends when the model stops asking for
// tools or a limit, a failure or the run's cancellation ends it. Every event goes to the task's
// record before the host. The loop does one model call, gate consultation, tool call or backend
// operation at a time and must be awaited on a strand.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/agent.hpp"
#include "agent_core/backend.hpp"
#include "agent_core/cancellation.hpp"
#include "agent_core/emitter.hpp"
#include "agent_core/llm.hpp"
#include "agent_core/memory.hpp"
#include "agent_core/policy.hpp"
#include "agent_core/task.hpp"
#include "agent_core/tool.hpp"
#include "agent_core/types.hpp"

namespace agent_core::agent {

// The services of one run, provided by whoever starts it. Every shared object may be called
// from any thread of the run's runtime; the tool registry is borrowed and must outlive the run.
struct RunDeps {
  std::shared_ptr<llm::LlmClient> llm;
  const tool::ToolRegistry& tools;
  std::shared_ptr<backend::ComputerBackend> backend;
  std::shared_ptr<task::TaskStore> store;
  std::shared_ptr<Emitter> emitter;
  std::shared_ptr<policy::Policy> policy;
  std::shared_ptr<policy::Approver> approver;
  std::shared_ptr<memory::Memory> memory;  // may be null: no facts, no remember tool
};

// Runs one whole task and returns the model's final text. The record is created first (under
// the configuration's task id when it has one); a failure there is emitted directly and
// returned. Any later error ends the record failed (cancelled for Cancelled) after an error
// event. An exception thrown by a service (tool, backend, policy, store, model client) or an
// allocation ends the task the same way, as the tool error "internal failure: {what}"; nothing
// is thrown out of it. A reply cut off at the output-token limit fails the task with a model
// error. `config`, `deps` and `cancellation` must outlive the returned operation.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, types::AgentError>> run_with(
    const AgentConfig& config, const RunDeps& deps, const Cancellation& cancellation,
    std::string prompt);

// The loop proper for the task `task_id`, whose record exists; used by run_with. On success the
// record is done; on error the caller settles the record.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, types::AgentError>> run_loop(
    const AgentConfig& config, const RunDeps& deps, const Cancellation& cancellation,
    std::string prompt, std::string task_id);

// The system prompt: the persona, the rules for a model image space of `width` x `height`, the
// machine and the remembered facts, each part only when it has text.
[[nodiscard]] std::string system_prompt(const AgentConfig& config, std::uint32_t width,
                                        std::uint32_t height, std::string_view machine,
                                        std::string_view recall);

// The text an old screenshot is replaced by.
inline constexpr std::string_view kElidedScreenshot = "[screenshot elided]";

// Replaces old screenshots of user messages after the first (tool results included) by
// kElidedScreenshot once there are more than `keep` + 3, keeping the newest `keep`.
void prune_images(std::vector<llm::Message>& messages, std::size_t keep);

// The text of an `action` event for an executed computer action.
[[nodiscard]] std::string describe(const types::Action& action);

// The first `n` characters (Unicode scalar values) of `text`, all of it when shorter.
[[nodiscard]] std::string truncate(std::string_view text, std::size_t n);

// The check before every model call: the input-token limit, then the policy's budget. A halt
// comes back as AgentError::Halted with its sentence.
[[nodiscard]] std::expected<void, types::AgentError> door(const AgentConfig& config,
                                                          const llm::Usage& totals,
                                                          policy::Policy& policy);

}  // namespace agent_core::agent
