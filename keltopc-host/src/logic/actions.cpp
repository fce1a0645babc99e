#include "keltopc_host/logic/actions.hpp"

#include <fmt/format.h>

#include <array>
#include <variant>

namespace keltopc_host::logic::actions {

namespace {

namespace act = sarvin_wire::action;

// ShellExecuteW reports success with a value above this.
constexpr std::intptr_t kShellExecuteFailed = 32;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The key pressed and released.
std::array<KeyStroke, 2> tap(std::uint16_t virtual_key) {
  return {KeyStroke{virtual_key, false}, KeyStroke{virtual_key, true}};
}

// The Windows key held around a key.
std::array<KeyStroke, 4> windows_chord(std::uint16_t virtual_key) {
  return {KeyStroke{kVkLeftWindows, false}, KeyStroke{virtual_key, false},
          KeyStroke{virtual_key, true}, KeyStroke{kVkLeftWindows, true}};
}

std::unexpected<HostError> no_window(std::uint32_t id) {
  return std::unexpected(HostError::not_found(fmt::format("no window {}", id)));
}

// The windows of an app, refused when it has none.
std::expected<std::vector<Window>, HostError> app_windows(DesktopPort& desktop,
                                                          std::string_view app_id) {
  auto windows = windows_filter::windows_for_app(desktop, app_id);
  if (windows.empty()) {
    return std::unexpected(HostError::not_found(fmt::format("no window for {}", app_id)));
  }
  return windows;
}

std::expected<void, HostError> launch(ActionPort& actions, std::string_view target) {
  if (target.find('!') != std::string_view::npos) {
    auto activated = actions.activate(target);
    if (!activated) {
      const ActivationFailure& failure = activated.error();
      if (failure.stage == ActivationFailure::Manager) {
        return std::unexpected(
            HostError::failed(fmt::format("activation manager: {}", failure.text)));
      }
      return std::unexpected(HostError::not_found(fmt::format("{}: {}", target, failure.text)));
    }
    return {};
  }
  if (actions.shell_execute(target) <= kShellExecuteFailed) {
    return std::unexpected(HostError::not_found(fmt::format("could not launch {}", target)));
  }
  return {};
}

std::expected<void, HostError> system_control(ActionPort& actions, sarvin_wire::SystemControl control) {
  using sarvin_wire::SystemControl;
  switch (control) {
    case SystemControl::Sleep:
      if (!actions.suspend()) {
        return std::unexpected(HostError::unsupported("this machine would not suspend"));
      }
      return {};
    case SystemControl::Lock:
      if (auto locked = actions.lock(); !locked) {
        return std::unexpected(HostError::failed(fmt::format("lock: {}", locked.error())));
      }
      return {};
    case SystemControl::ScreenSaver:
      actions.start_screen_saver();
      return {};
    case SystemControl::TaskView:
      actions.send_keys(windows_chord(kVkTab));
      return {};
    case SystemControl::ShowDesktop:
      actions.send_keys(windows_chord(kVkD));
      return {};
  }
  return {};  // the frame decoder lets no other value through
}

void bring_to_front(ActionPort& actions, DesktopPort& desktop, Window target) {
  if (desktop.is_minimized(target)) {
    actions.restore(target);
  }
  actions.allow_foreground(actions.own_process_id());
  actions.allow_foreground(desktop.process_id(target));
  // A key event makes this process the last to have had input, which the system asks of a
  // process that moves another window to the front.
  actions.send_keys(tap(kVkMenu));
  actions.set_foreground(target);
}

std::expected<void, HostError> focus(ActionPort& actions, DesktopPort& desktop,
                                     const act::FocusWindow& request) {
  Window target = 0;
  if (request.window != 0) {
    // Any listed window, whatever app the request names; never one the phone was not shown.
    const auto listed = windows_filter::listed_window(desktop, request.window);
    if (!listed) {
      return no_window(request.window);
    }
    target = *listed;
  } else {
    auto windows = app_windows(desktop, request.app_id);
    if (!windows) {
      return std::unexpected(std::move(windows.error()));
    }
    target = windows->front();
  }
  bring_to_front(actions, desktop, target);
  return {};
}

}  // namespace

std::optional<std::uint16_t> media_virtual_key(sarvin_wire::MediaKey key) {
  using sarvin_wire::MediaKey;
  switch (key) {
    case MediaKey::PlayPause:
      return 0xB3;  // VK_MEDIA_PLAY_PAUSE
    case MediaKey::NextTrack:
      return 0xB0;  // VK_MEDIA_NEXT_TRACK
    case MediaKey::PreviousTrack:
      return 0xB1;  // VK_MEDIA_PREV_TRACK
    case MediaKey::VolumeUp:
      return 0xAF;  // VK_VOLUME_UP
    case MediaKey::VolumeDown:
      return 0xAE;  // VK_VOLUME_DOWN
    case MediaKey::Mute:
      return 0xAD;  // VK_VOLUME_MUTE
    case MediaKey::Unassigned6:
    case MediaKey::Unassigned7:
      break;
  }
  return std::nullopt;
}

std::expected<void, HostError> execute(ActionPort& actions, DesktopPort& desktop,
                                       const sarvin_wire::TileAction& action) {
  return std::visit(
      Overloaded{
          [&](const act::Launch& launch_request) { return launch(actions, launch_request.target); },
          [](const act::RunShortcut&) -> std::expected<void, HostError> {
            return std::unexpected(HostError::unsupported("Shortcuts are a macOS feature."));
          },
          [&](const act::MediaKey& media) -> std::expected<void, HostError> {
            if (const auto key = media_virtual_key(media.key)) {
              actions.send_keys(tap(*key));
            }
            return {};
          },
          [&](const act::SystemControl& control) { return system_control(actions, control.control); },
          [&](const act::FocusWindow& request) { return focus(actions, desktop, request); },
          [&](const act::HideApp& request) -> std::expected<void, HostError> {
            auto windows = app_windows(desktop, request.app_id);
            if (!windows) {
              return std::unexpected(std::move(windows.error()));
            }
            for (const Window window : *windows) {
              actions.minimize(window);
            }
            return {};
          },
          [&](const act::QuitApp& request) -> std::expected<void, HostError> {
            auto windows = app_windows(desktop, request.app_id);
            if (!windows) {
              return std::unexpected(std::move(windows.error()));
            }
            // Asks each window to close; a window that will not is left, and no process is ended.
            for (const Window window : *windows) {
              (void)actions.post_close(window);
            }
            return {};
          },
          [&](const act::CloseWindow& request) -> std::expected<void, HostError> {
            const auto listed = windows_filter::listed_window(desktop, request.window);
            if (!listed) {
              return no_window(request.window);
            }
            (void)actions.post_close(*listed);
            return {};
          },
      },
      action);
}

}  // namespace keltopc_host::logic::actions
