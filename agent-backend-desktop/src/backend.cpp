/*
 * Carries out a model's screen actions on the local desktop and returns screenshots at a fixed
 * model size. Construction photographs the primary monitor once, derives the model size from that
 * picture and stores it with the desktop and the sleeper in a shared constant state. A capture
 * finds the primary monitor again and encodes its picture at that size. An action opens a
 * connection, reads the screen size, goes through a visitor that maps coordinates between the two
 * sizes, may pause, and closes the connection. The awaitable methods run this same work on the
 * blocking pool. Key texts are split into modifiers and a main key before anything is pressed.
 */
#include "agent_backend_desktop/backend.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <variant>

#include "agent_backend_desktop/image.hpp"
#include "support/blocking.hpp"
#include "support/utf8.hpp"

namespace agent_backend_desktop {

namespace types = agent_core::types;
namespace action = agent_core::types::action;

// Built once in `over` and held as `shared_ptr<const State>`, so concurrent captures and actions
// share it without a lock. Both sides are at least 1, which lets `to_screen` divide by them.
struct DesktopBackend::State {
  Desktop desktop;
  Sleeper sleep;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

namespace {

// Has to name the format that `encode_screenshot` produces.
constexpr std::string_view kMediaType = "image/jpeg";

struct Name {
  std::string_view name;
  NamedKey key;
};

// Entries must be lower case: `parse_combo` lowers the text before the lookup, so an entry with a
// capital would not be found.
constexpr Name kModifierNames[] = {
    {"cmd", NamedKey::Meta},     {"win", NamedKey::Meta},   {"meta", NamedKey::Meta},
    {"super", NamedKey::Meta},   {"command", NamedKey::Meta}, {"alt", NamedKey::Alt},
    {"opt", NamedKey::Alt},      {"option", NamedKey::Alt}, {"shift", NamedKey::Shift},
    {"ctrl", NamedKey::Control}, {"control", NamedKey::Control},
};

// Searched after the modifier table, so a word present in both would count as a modifier. Single
// characters need no entry here, since `single_character` takes them.
constexpr Name kMainNames[] = {
    {"enter", NamedKey::Return},      {"return", NamedKey::Return},
    {"tab", NamedKey::Tab},           {"esc", NamedKey::Escape},
    {"escape", NamedKey::Escape},     {"space", NamedKey::Space},
    {"backspace", NamedKey::Backspace}, {"delete", NamedKey::Delete},
    {"home", NamedKey::Home},         {"end", NamedKey::End},
    {"pageup", NamedKey::PageUp},     {"page_up", NamedKey::PageUp},
    {"pagedown", NamedKey::PageDown}, {"page_down", NamedKey::PageDown},
    {"up", NamedKey::Up},             {"down", NamedKey::Down},
    {"left", NamedKey::Left},         {"right", NamedKey::Right},
};

// Matches whole names; the array size is a template parameter so that both tables can share the
// search.
template <std::size_t N>
std::optional<NamedKey> find_name(const Name (&table)[N], std::string_view name) {
  for (const Name& entry : table) {
    if (entry.name == name) {
      return entry.key;
    }
  }
  return std::nullopt;
}

// The character of a part that is exactly one character long (`part` is valid UTF-8).
std::optional<char32_t> single_character(std::string_view part) {
  // Needs a non-empty part, which `parse_combo` ensures by skipping empty ones. The first byte
  // alone gives the sequence length, and any other total size means more than one character.
  const auto lead = static_cast<unsigned char>(part.front());
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (part.size() != length) {
    return std::nullopt;
  }
  if (length == 1) {
    return lead;
  }
  // Keeps the payload bits of the first byte, then appends six bits from each following byte. For
  // the bytes C3 A9 the length is 2, so C3 & 1F gives 3, and (3 << 6) | 29 gives E9, the letter é.
  char32_t value = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    value = (value << 6) | (static_cast<unsigned char>(part[i]) & 0x3F);
  }
  return value;
}

std::unexpected<AgentError> backend_error(std::string text) {
  return std::unexpected(AgentError::backend(std::move(text)));
}

using Outcome = std::expected<std::optional<std::string>, std::string>;

// One action on an open connection. `settle` is set when the action ends with the pause.
struct Executor {
  // Both references are borrowed from `execute_on`, so an executor must not outlive that call.
  const DesktopBackend::State& state;
  InputConnection& connection;
  std::int32_t screen_width;
  std::int32_t screen_height;
  bool settle = false;

  // Scales from model to screen space. With a 1024 x 576 model of a 1920 x 1080 screen, (512, 288)
  // becomes (960, 540). The result is not limited to the screen: x = 1024 gives 1920, one past the
  // last column.
  std::pair<std::int32_t, std::int32_t> to_screen(types::Coordinate point) const {
    return {map_axis(point.x, screen_width, state.width),
            map_axis(point.y, screen_height, state.height)};
  }

  Outcome clicked(types::Coordinate point, Button button, int count,
                  const std::optional<std::string>& modifiers, bool pause) {
    if (auto done = click(connection, to_screen(point), button, count, modifiers); !done) {
      return std::unexpected(std::move(done.error()));
    }
    // Reached only after a successful click, so a failed one returns its error without the
    // settling pause. Left clicks ask for the pause; right and middle clicks do not.
    settle = pause;
    return std::nullopt;
  }

  // Sends no input, because the picture itself comes from the capture path.
  Outcome operator()(const action::Screenshot&) { return std::nullopt; }
  Outcome operator()(const action::Wait& wait) {
    pause(types::safe_secs(wait.duration, kWaitCap));
    return std::nullopt;
  }
  Outcome operator()(const action::CursorPosition&) {
    auto position = connection.cursor();
    if (!position) {
      return std::unexpected(std::move(position.error()));
    }
    // The reverse of `to_screen`: the real pointer position is reported in the model's own
    // coordinates, so screen x = 960 of 1920 reads as 512 of 1024.
    return fmt::format("cursor at [{}, {}]", map_axis(position->first, state.width, screen_width),
                       map_axis(position->second, state.height, screen_height));
  }
  Outcome operator()(const action::MouseMove& move) {
    const auto [x, y] = to_screen(move.coordinate);
    if (auto moved = connection.move_to(x, y); !moved) {
      return std::unexpected(std::move(moved.error()));
    }
    return std::nullopt;
  }
  Outcome operator()(const action::LeftClick& a) {
    return clicked(a.coordinate, Button::Left, 1, a.text, true);
  }
  Outcome operator()(const action::RightClick& a) {
    return clicked(a.coordinate, Button::Right, 1, a.text, false);
  }
  Outcome operator()(const action::MiddleClick& a) {
    return clicked(a.coordinate, Button::Middle, 1, a.text, false);
  }
  Outcome operator()(const action::DoubleClick& a) {
    return clicked(a.coordinate, Button::Left, 2, a.text, true);
  }
  Outcome operator()(const action::TripleClick& a) {
    return clicked(a.coordinate, Button::Left, 3, a.text, true);
  }
  Outcome operator()(const action::LeftClickDrag& drag) {
    const auto [sx, sy] = to_screen(drag.start_coordinate);
    const auto [ex, ey] = to_screen(drag.coordinate);
    // A failure after the press leaves the button to the connection's close.
    if (auto step = connection.move_to(sx, sy); !step) return std::unexpected(step.error());
    if (auto step = connection.button(Button::Left, true); !step) {
      return std::unexpected(step.error());
    }
    // The button is still down during this move, which is what makes it a drag; the release has to
    // come after it.
    if (auto step = connection.move_to(ex, ey); !step) return std::unexpected(step.error());
    if (auto step = connection.button(Button::Left, false); !step) {
      return std::unexpected(step.error());
    }
    settle = true;
    return std::nullopt;
  }
  Outcome operator()(const action::Scroll& scroll) {
    const auto [x, y] = to_screen(scroll.coordinate);
    if (auto moved = connection.move_to(x, y); !moved) {
      return std::unexpected(std::move(moved.error()));
    }
    // Limited before the sign is flipped below, so negating `n` cannot overflow. An amount of 250
    // becomes 100.
    const std::int32_t n = std::clamp(scroll.scroll_amount, -kMaxScrollNotches, kMaxScrollNotches);
    const std::string_view direction = scroll.scroll_direction;
    const Axis axis = direction == "down" || direction == "up" ? Axis::Vertical : Axis::Horizontal;
    // The connection takes positive steps as down or right. "up" with 5 gives -5 on the vertical
    // axis and "left" with 5 gives -5 on the horizontal one; a negative amount reverses the named
    // direction. A direction word other than these and "down" scrolls horizontally as "right"
    // does.
    const std::int32_t steps = direction == "up" || direction == "left" ? -n : n;
    if (auto scrolled = connection.scroll(axis, steps); !scrolled) {
      return std::unexpected(std::move(scrolled.error()));
    }
    return std::nullopt;
  }
  Outcome operator()(const action::Key& key) {
    const Combo combo = parse_combo(key.text);
    // An unknown name is an answer for the model, not a backend error: the text is returned as a
    // successful outcome, before any key goes down.
    if (combo.unknown) {
      return fmt::format("no key named {}", *combo.unknown);
    }
    // If one modifier fails, those already down are left to the connection's close.
    if (auto pressed = press_mods(connection, combo.modifiers); !pressed) {
      return std::unexpected(std::move(pressed.error()));
    }
    // Starts as success, so a text of modifiers alone, such as "ctrl", is pressed and released
    // without a main key.
    std::expected<void, std::string> main;
    if (combo.main) {
      main = connection.key(*combo.main, true);
      if (main) {
        main = connection.key(*combo.main, false);
      }
    }
    // Runs before the main key's result is looked at, so a failed key does not keep the modifiers
    // down.
    release_mods(connection, combo.modifiers);
    if (!main) {
      return std::unexpected(std::move(main.error()));
    }
    settle = true;
    return std::nullopt;
  }
  Outcome operator()(const action::HoldKey& hold) {
    const Combo combo = parse_combo(hold.text);
    if (combo.unknown) {
      return fmt::format("no key named {}", *combo.unknown);
    }
    if (!combo.main) {
      return std::nullopt;
    }
    if (auto pressed = connection.key(*combo.main, true); !pressed) {
      return std::unexpected(std::move(pressed.error()));
    }
    // The key stays down while this thread sleeps, so the release must follow the pause. If the
    // release fails, the connection's close is what lets go of the key.
    pause(types::safe_secs(hold.duration, kHoldCap));
    if (auto released = connection.key(*combo.main, false); !released) {
      return std::unexpected(std::move(released.error()));
    }
    return std::nullopt;
  }
  Outcome operator()(const action::Type& type) {
    if (auto typed = connection.text(type.text); !typed) {
      return std::unexpected(std::move(typed.error()));
    }
    settle = true;
    return std::nullopt;
  }

  // Waits through the state's sleeper rather than directly, so that a test can record the time.
  // Zero or negative durations do not reach the sleeper.
  void pause(std::chrono::nanoseconds duration) const {
    if (duration > std::chrono::nanoseconds::zero()) {
      state.sleep(duration);
    }
  }
};

// The monitor is looked up for each capture, but the target size stays the one fixed in `over`. If
// the resolution changes, the model's coordinate space therefore stays the same.
std::expected<types::Screenshot, AgentError> capture_on(const DesktopBackend::State& state) {
  auto monitor = primary(*state.desktop.screen);
  if (!monitor) {
    return backend_error(std::move(monitor.error()));
  }
  auto picture = state.desktop.screen->capture(*monitor);
  if (!picture) {
    return backend_error(std::move(picture.error()));
  }
  auto data = encode_screenshot(*picture, state.width, state.height, kJpegQuality);
  if (!data) {
    return backend_error(std::move(data.error()));
  }
  return types::Screenshot{std::move(*data), std::string(kMediaType), state.width, state.height};
}

std::expected<std::optional<std::string>, AgentError> execute_on(
    const DesktopBackend::State& state, const types::Action& action) {
  auto connection = state.desktop.open_input();
  if (!connection) {
    return backend_error(std::move(connection.error()));
  }
  // Read per action, so a resolution change between actions is followed. Sides of 0 or less are
  // refused here because `CursorPosition` divides by them.
  const auto [screen_width, screen_height] = state.desktop.screen->size();
  if (screen_width <= 0 || screen_height <= 0) {
    (*connection)->close();
    return backend_error("could not read the screen size");
  }
  Executor executor{state, **connection, screen_width, screen_height};
  // The executor is passed as an lvalue, so the `settle` flag set by the visited overload can be
  // read afterwards. A new action kind needs its own overload, or this does not compile.
  Outcome outcome = std::visit(executor, action.kind);
  // The pause ends before the call returns, so a capture made after a completed action sees the
  // desktop once it has had time to react.
  if (outcome && executor.settle) {
    state.sleep(kSettlePause);
  }
  (*connection)->close();
  if (!outcome) {
    return backend_error(std::move(outcome.error()));
  }
  return std::move(*outcome);
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> model_size_for(std::uint32_t width,
                                                       std::uint32_t height) {
  // The smaller of the two ratios wins, so both sides fit. For 1920 x 1080 they are 0.533 and
  // 0.711, giving 1024 x 576. The cap at 1.0 below leaves an 800 x 600 monitor at its own size.
  double scale = double{kModelWidth} / width;
  const double by_height = double{kModelHeight} / height;
  if (!std::isnan(by_height) && by_height < scale) {
    scale = by_height;
  }
  scale = std::min(scale, 1.0);
  const auto side = [scale](std::uint32_t size) {
    const double value = std::round(size * scale);
    const double limited = std::clamp(std::isnan(value) ? 0.0 : value, 0.0, 4294967295.0);
    const auto result = static_cast<std::uint32_t>(limited);
    // Keeps a very thin side from vanishing: at 10000 x 4 the scale is 0.1024, the height rounds
    // to 0 and is raised to 1.
    return result < 2 ? std::max<std::uint32_t>(result, 1) : result;
  };
  return {side(width), side(height)};
}

std::int32_t round_saturated(double value) {
  if (std::isnan(value)) {
    return 0;
  }
  const double rounded = std::round(value);
  // The limits are tested before the cast, since converting a double outside the target range is
  // undefined behaviour.
  if (rounded >= double{std::numeric_limits<std::int32_t>::max()}) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (rounded <= double{std::numeric_limits<std::int32_t>::min()}) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(rounded);
}

std::int32_t map_axis(std::int64_t value, double to, double from) {
  // Computed in double, so the product cannot overflow as an integer would. `from` must not be
  // zero.
  return round_saturated(static_cast<double>(value) * to / from);
}

// Splits at each plus sign. "Ctrl+Shift+T" gives Control, Shift and the character t; capitals are
// lowered and add no Shift. With several main keys the last one wins, so "a+b" yields b.
Combo parse_combo(std::string_view text) {
  const std::string lower = support::utf8::to_lower(text);
  const std::string_view all = lower;
  Combo combo;
  std::size_t start = 0;
  // The bound includes the size itself, so an empty last part is still visited; `start` then moves
  // past the end and the loop stops.
  while (start <= all.size()) {
    std::size_t end = all.find('+', start);
    if (end == std::string_view::npos) {
      end = all.size();
    }
    const std::string_view part = support::utf8::trim_white_space(all.substr(start, end - start));
    start = end + 1;
    // Makes stray separators harmless, and also means the plus sign itself cannot be a main key:
    // "ctrl++" gives just Control.
    if (part.empty()) {
      continue;
    }
    if (const auto modifier = find_name(kModifierNames, part)) {
      combo.modifiers.push_back(*modifier);
    } else if (const auto named = find_name(kMainNames, part)) {
      combo.main = *named;
    } else if (const auto character = single_character(part)) {
      combo.main = *character;
    } else {
      // Drops a main key found earlier, though a later valid part can set one again. Callers that
      // care must test `unknown` first, as the key actions do.
      combo.main.reset();
      if (!combo.unknown) {
        combo.unknown = std::string(part);
      }
    }
  }
  return combo;
}

std::expected<void, std::string> press_mods(InputConnection& connection,
                                            const std::vector<NamedKey>& modifiers) {
  for (const NamedKey modifier : modifiers) {
    if (auto pressed = connection.key(modifier, true); !pressed) {
      // Keys pressed before the failure stay down; the caller or the connection's close has to
      // release them.
      return pressed;
    }
  }
  return {};
}

void release_mods(InputConnection& connection, const std::vector<NamedKey>& modifiers) {
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
    (void)connection.key(*it, false);
  }
}

std::expected<void, std::string> click(InputConnection& connection,
                                       std::pair<std::int32_t, std::int32_t> point,
                                       Button button, int count,
                                       const std::optional<std::string>& modifier_text) {
  // Moving comes first, so a failed move returns with nothing pressed.
  if (auto moved = connection.move_to(point.first, point.second); !moved) {
    return moved;
  }
  std::vector<NamedKey> modifiers;
  if (modifier_text) {
    // Only the modifiers count here: "ctrl+x" clicks with Control held, and neither a main key nor
    // an unknown name is reported.
    modifiers = parse_combo(*modifier_text).modifiers;
  }
  if (auto pressed = press_mods(connection, modifiers); !pressed) {
    return pressed;
  }
  std::expected<void, std::string> result;
  // A count of 2 sends down, up, down, up. The first failure ends the loop and is kept in `result`
  // while the modifiers are still released below.
  for (int i = 0; i < count && result; ++i) {
    result = connection.button(button, true);
    if (result) {
      result = connection.button(button, false);
    }
  }
  release_mods(connection, modifiers);
  return result;
}

std::expected<Monitor, std::string> primary(Screen& screen) {
  auto monitors = screen.monitors();
  if (!monitors) {
    return std::unexpected(std::move(monitors.error()));
  }
  if (monitors->empty()) {
    return std::unexpected(std::string("no monitor found"));
  }
  for (const Monitor& monitor : *monitors) {
    // An empty optional is unequal to any value, so a monitor with unreadable flags is skipped.
    // The comparison is exact: flags of 0x3 would not match.
    if (monitor.flags == kMonitorPrimary) {
      return monitor;
    }
  }
  return monitors->front();
}

DesktopBackend::DesktopBackend(std::shared_ptr<const State> state) : state_(std::move(state)) {}

std::expected<DesktopBackend, AgentError> DesktopBackend::new_() {
  auto desktop = system_desktop();
  if (!desktop) {
    return backend_error(std::move(desktop.error()));
  }
  return over(std::move(*desktop),
              [](std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); });
}

std::expected<DesktopBackend, AgentError> DesktopBackend::over(Desktop desktop, Sleeper sleep) {
  auto monitor = primary(*desktop.screen);
  if (!monitor) {
    return backend_error(std::move(monitor.error()));
  }
  // Only the dimensions of this picture are used. Taking it here also makes construction fail if
  // the screen cannot be captured.
  auto picture = desktop.screen->capture(*monitor);
  if (!picture) {
    return backend_error(std::move(picture.error()));
  }
  const auto [width, height] = model_size_for(picture->width, picture->height);
  return DesktopBackend(std::make_shared<const State>(
      State{std::move(desktop), std::move(sleep), width, height}));
}

boost::asio::awaitable<std::expected<types::Screenshot, AgentError>> DesktopBackend::capture() {
  // Named first: g++ 12 can destroy a capturing lambda twice when it is a temporary inside a
  // co_await expression.
  auto work = [state = state_] { return capture_on(*state); };
  co_return co_await support::run_blocking(std::move(work));
}

boost::asio::awaitable<std::expected<std::optional<std::string>, AgentError>>
DesktopBackend::execute(const types::Action& action) {
  // Copies the action and a reference to the state, so the pool thread depends on neither the
  // caller nor this object. The copy is made when the coroutine starts running, so the caller's
  // action must live until then.
  auto work = [state = state_, action = action] { return execute_on(*state, action); };
  co_return co_await support::run_blocking(std::move(work));
}

std::pair<std::uint32_t, std::uint32_t> DesktopBackend::model_size() const {
  return {state_->width, state_->height};
}

std::optional<agent_core::policy::AppIdentity> DesktopBackend::app_at(
    std::optional<agent_core::backend::ModelPoint>) const {
  // Identifies no application, whatever the point.
  return std::nullopt;
}

std::expected<types::Screenshot, AgentError> DesktopBackend::capture_blocking() const {
  return capture_on(*state_);
}

std::expected<std::optional<std::string>, AgentError> DesktopBackend::execute_blocking(
    const types::Action& action) const {
  return execute_on(*state_, action);
}

}  // namespace agent_backend_desktop
