// The end of an operation as a value: its result or the exception it threw. Lets a task hand an
// exception over to whoever joins it with its type intact, where a task's own result would keep
// only the text.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace support::detail {

template <typename T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;

  T take() {
    if (error) {
      std::rethrow_exception(error);
    }
    return std::move(*value);
  }
};

template <>
struct Outcome<void> {
  std::exception_ptr error;

  void take() const {
    if (error) {
      std::rethrow_exception(error);
    }
  }
};

template <typename T>
boost::asio::awaitable<Outcome<T>> capture(boost::asio::awaitable<T> operation) {
  Outcome<T> outcome;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(operation);
    } else {
      outcome.value.emplace(co_await std::move(operation));
    }
  } catch (...) {
    outcome.error = std::current_exception();
  }
  co_return outcome;
}

template <typename F>
boost::asio::awaitable<Outcome<std::invoke_result_t<F>>> capture_call(F work) {
  Outcome<std::invoke_result_t<F>> outcome;
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      work();
    } else {
      outcome.value.emplace(work());
    }
  } catch (...) {
    outcome.error = std::current_exception();
  }
  co_return outcome;
}

}  // namespace support::detail
