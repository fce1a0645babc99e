/*
 * Converts task statuses to and from their names and checks the form of task ids. Both conversions
 * index one table by the enum's numeric value, so its order must match TaskStatus.
 */
#include "agent_core/task.hpp"

#include <array>

namespace agent_core::task {

namespace {
constexpr std::array<std::string_view, 5> kStatusNames = {"queued", "running", "done", "failed",
                                                          "cancelled"};
constexpr std::size_t kMaxTaskIdLength = 128;
}  // namespace

std::string_view status_name(TaskStatus status) {
  // A value outside the table makes at() throw std::out_of_range.
  return kStatusNames.at(static_cast<std::size_t>(status));
}

std::optional<TaskStatus> status_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
    if (kStatusNames[i] == name) {
      return static_cast<TaskStatus>(i);
    }
  }
  return std::nullopt;
}

bool is_valid_task_id(std::string_view id) {
  // An id of 128 characters passes and 129 fails; "a.b" passes, but ".." fails on its leading dot.
  if (id.empty() || id.size() > kMaxTaskIdLength || id.front() == '.') {
    return false;
  }
  for (const char c : id) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-' && c != '.' && c != '_') {
      return false;
    }
  }
  return true;
}

}  // namespace agent_core::task
