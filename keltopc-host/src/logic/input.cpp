#include "keltopc_host/logic/input.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "sarvin_wire/keys.hpp"

namespace keltopc_host::logic::input {

namespace {

constexpr std::int32_t kWheelStep = 3;
constexpr std::int32_t kWheelLimit = 32767;

std::int32_t clamp_wheel(std::int32_t value) {
  return std::clamp(value, -kWheelLimit, kWheelLimit);
}

// First and last pixel of one axis of a rectangle.
std::pair<std::int64_t, std::int64_t> axis_bounds(std::int32_t origin, std::uint32_t size) {
  const std::int64_t first = origin;
  return {first, first + std::max<std::int64_t>(size, 1) - 1};
}

std::int64_t absolute_axis(std::uint16_t value, std::int32_t origin, std::uint32_t size) {
  const double f = static_cast<double>(value) / 65535.0;
  const double o = origin;
  const double s = size;
  const double last = o + std::max(s, 1.0) - 1.0;
  const double p = std::floor(std::min(o + s * f, last));
  if (std::isnan(p)) {
    return 0;
  }
  if (p >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (p <= static_cast<double>(std::numeric_limits<std::int64_t>::min())) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(p);
}

records::Button button_of(MouseButton button) {
  switch (button) {
    case MouseButton::Left:
      return records::Button::Left;
    case MouseButton::Right:
      return records::Button::Right;
    case MouseButton::Middle:
      return records::Button::Middle;
  }
  return records::Button::Left;
}

records::Rect rect_of(const DisplayGeom& geometry) {
  return {geometry.x, geometry.y, geometry.width, geometry.height};
}

}  // namespace

Wheel wheel_data(std::int16_t dx, std::int16_t dy) {
  return {clamp_wheel(std::int32_t{dy} * kWheelStep), clamp_wheel(std::int32_t{dx} * -kWheelStep)};
}

std::pair<std::int32_t, std::int32_t> clamp_to_desktop(std::int64_t x, std::int64_t y,
                                                       const DisplayGeom& desktop) {
  const auto [left, right] = axis_bounds(desktop.x, desktop.width);
  const auto [top, bottom] = axis_bounds(desktop.y, desktop.height);
  // The last pixel of a rectangle whose origin and size are both near their limits lies past
  // 32 bits; the result still fits, since the caller's point did.
  return {static_cast<std::int32_t>(std::clamp(x, left, right)),
          static_cast<std::int32_t>(std::clamp(y, top, bottom))};
}

std::pair<std::uint32_t, std::uint32_t> pixel_to_virtual_norm(std::int64_t x, std::int64_t y,
                                                              const DisplayGeom& desktop) {
  return records::pixel_to_virtual_norm(x, y, rect_of(desktop));
}

std::pair<std::int64_t, std::int64_t> absolute_pixel(std::uint16_t x, std::uint16_t y,
                                                     const DisplayGeom& display) {
  return {absolute_axis(x, display.x, display.width), absolute_axis(y, display.y, display.height)};
}

std::pair<std::uint32_t, std::uint32_t> map_absolute(std::uint16_t x, std::uint16_t y,
                                                     const DisplayGeom& display,
                                                     const DisplayGeom& desktop) {
  const auto [px, py] = absolute_pixel(x, y, display);
  return pixel_to_virtual_norm(px, py, desktop);
}

DisplayGeom desktop_of(const VirtualScreen& screen) {
  const records::Rect desktop = records::desktop_of(screen);
  return {desktop.x, desktop.y, desktop.width, desktop.height};
}

std::optional<std::uint16_t> canonical_modifier_hid(std::uint8_t bit) {
  switch (bit) {
    case sarvin_wire::modifier::kShift:
      return kLeftShift;
    case sarvin_wire::modifier::kControl:
      return kLeftControl;
    case sarvin_wire::modifier::kOption:
      return kLeftAlt;
    case sarvin_wire::modifier::kCommand:
      return kLeftGui;
    default:
      return std::nullopt;
  }
}

std::uint16_t map_command(std::uint16_t usage, bool keep_windows_keys) {
  if (keep_windows_keys) {
    return usage;
  }
  if (usage == kLeftGui) {
    return kLeftControl;
  }
  if (usage == kRightGui) {
    return kRightControl;
  }
  return usage;
}

std::vector<std::uint16_t> modifier_hids(std::uint8_t mask, bool keep_windows_keys) {
  std::vector<std::uint16_t> usages;
  for (std::uint8_t bit = 1; bit <= sarvin_wire::modifier::kCommand; bit <<= 1) {
    if ((mask & bit) != 0) {
      usages.push_back(map_command(*canonical_modifier_hid(bit), keep_windows_keys));
    }
  }
  return usages;
}

ModifierDiff sticky_modifier_diff(std::uint8_t previous, std::uint8_t wanted,
                                  bool keep_windows_keys) {
  return {modifier_hids(static_cast<std::uint8_t>(wanted & ~previous), keep_windows_keys),
          modifier_hids(static_cast<std::uint8_t>(previous & ~wanted), keep_windows_keys)};
}

std::vector<std::uint16_t> missing_modifier_hids(std::uint8_t wanted, std::uint8_t held,
                                                 bool keep_windows_keys) {
  return modifier_hids(static_cast<std::uint8_t>(wanted & ~held), keep_windows_keys);
}

// --- Injector --------------------------------------------------------------------------------

Injector::Injector(InputPort& port, bool keep_windows_keys)
    : port_(port), keep_windows_keys_(keep_windows_keys) {}

void Injector::send_key(std::uint16_t usage, bool press) {
  const auto record = records::key_record(
      usage, press, [this](std::uint16_t scan) { return port_.virtual_key(scan); });
  if (!record) {
    port_.log(fmt::format("keltopc-input: no Windows scancode for HID usage {:#x}; dropped", usage));
    return;
  }
  port_.send(*record);
}

void Injector::key_event(SessionState& state, std::uint16_t usage, bool press,
                         std::uint8_t mask) {
  const std::uint16_t key = map_command(usage, keep_windows_keys_);
  const auto extras = missing_modifier_hids(mask, state.sticky_modifiers, keep_windows_keys_);
  for (const std::uint16_t modifier : extras) {
    send_key(modifier, true);
  }
  send_key(key, press);
  if (press) {
    state.held_keys.insert(key);
  } else {
    state.held_keys.erase(key);
  }
  for (auto it = extras.rbegin(); it != extras.rend(); ++it) {
    send_key(*it, false);
  }
}

void Injector::set_sticky(SessionState& state, std::uint8_t mask) {
  const auto diff = sticky_modifier_diff(state.sticky_modifiers, mask, keep_windows_keys_);
  for (const std::uint16_t usage : diff.press) {
    send_key(usage, true);
    state.held_keys.insert(usage);
  }
  for (const std::uint16_t usage : diff.release) {
    send_key(usage, false);
    state.held_keys.erase(usage);
  }
  state.sticky_modifiers = mask;
}

void Injector::move_to(std::uint64_t serial, std::int64_t x, std::int64_t y,
                       const DisplayGeom& desktop) {
  aim_ = Aim{serial, x, y};
  port_.send(records::move_record(x, y, rect_of(desktop)));
}

void Injector::button(MouseButton which, bool press) {
  if (!aim_) {
    port_.send(records::button_record(button_of(which), press));
    return;
  }
  const DisplayGeom desktop = input::desktop_of(port_.virtual_screen());
  port_.send(
      records::button_record_at(button_of(which), press, aim_->x, aim_->y, rect_of(desktop)));
}

struct Injector::Applier {
  Injector& self;
  std::uint64_t serial;
  SessionState& state;
  const DisplayGeom& display;

  void operator()(const sarvin_wire::input::PointerDelta& e) const {
    const DisplayGeom desktop = input::desktop_of(self.port_.virtual_screen());
    const auto from = self.port_.cursor().value_or(std::pair<std::int32_t, std::int32_t>{0, 0});
    const auto [x, y] = clamp_to_desktop(std::int64_t{from.first} + e.dx,
                                         std::int64_t{from.second} + e.dy, desktop);
    self.move_to(serial, x, y, desktop);
  }
  void operator()(const sarvin_wire::input::PointerAt& e) const {
    const DisplayGeom desktop = input::desktop_of(self.port_.virtual_screen());
    const auto [x, y] = absolute_pixel(e.x, e.y, display);
    self.move_to(serial, x, y, desktop);
  }
  void operator()(const sarvin_wire::input::ButtonDown& e) const {
    state.held_buttons.insert(e.button);
    self.button(e.button, true);
  }
  void operator()(const sarvin_wire::input::ButtonUp& e) const {
    state.held_buttons.erase(e.button);
    self.button(e.button, false);
  }
  void operator()(const sarvin_wire::input::Click& e) const {
    const int count = e.count == 0 ? 1 : e.count;
    for (int i = 0; i < count; ++i) {
      self.button(e.button, true);
      self.button(e.button, false);
    }
  }
  void operator()(const sarvin_wire::input::Scroll& e) const {
    const Wheel wheel = wheel_data(e.dx, e.dy);
    if (e.dy != 0) {
      self.port_.send(MouseRecord{0, 0, wheel.vertical, kMouseWheel});
    }
    if (e.dx != 0) {
      self.port_.send(MouseRecord{0, 0, wheel.horizontal, kMouseHWheel});
    }
  }
  void operator()(const sarvin_wire::input::KeyDown& e) const { mac_key(e.key, true, e.modifiers); }
  void operator()(const sarvin_wire::input::KeyUp& e) const { mac_key(e.key, false, e.modifiers); }
  void operator()(const sarvin_wire::input::HidKeyDown& e) const {
    self.key_event(state, e.usage, true, e.modifiers);
  }
  void operator()(const sarvin_wire::input::HidKeyUp& e) const {
    self.key_event(state, e.usage, false, e.modifiers);
  }
  void operator()(const sarvin_wire::input::Modifiers& e) const {
    self.set_sticky(state, e.modifiers);
  }
  void operator()(const sarvin_wire::input::Text& e) const {
    // Frames carry valid UTF-8; anything else is typed with U+FFFD rather than dropped.
    for (const KeyRecord& record : records::text_records(e.text)) {
      self.port_.send(record);
    }
  }

  void mac_key(std::uint16_t key, bool press, std::uint8_t mask) const {
    const auto usage = sarvin_wire::keys::mac_to_hid(key);
    if (!usage) {
      self.port_.log("keltopc-input: no HID usage for key event; dropped");
      return;
    }
    self.key_event(state, *usage, press, mask);
  }
};

void Injector::apply(std::uint64_t serial, const InputFrame& event, const DisplayGeom& display) {
  SessionState& state = sessions_[serial];
  std::visit(Applier{*this, serial, state, display}, event);
}

void Injector::release(std::uint64_t serial) {
  const auto it = sessions_.find(serial);
  if (it == sessions_.end()) {
    return;
  }
  const SessionState state = std::move(it->second);
  sessions_.erase(it);
  for (const std::uint16_t usage : state.held_keys) {
    send_key(usage, false);
  }
  for (const MouseButton held : state.held_buttons) {
    button(held, false);
  }
  // A session that starts later aims afresh: its first button before any move goes where the
  // pointer is, which the owner may have moved since.
  if (aim_ && aim_->serial == serial) {
    aim_.reset();
  }
}

const SessionState* Injector::state(std::uint64_t serial) const {
  const auto it = sessions_.find(serial);
  return it == sessions_.end() ? nullptr : &it->second;
}

// --- Job queue -------------------------------------------------------------------------------

namespace detail {

struct InjectJob {
  std::uint64_t serial;
  InputFrame event;
  DisplayGeom geometry;
};

struct ReleaseJob {
  std::uint64_t serial;
  std::promise<void> done;
};

using Job = std::variant<InjectJob, ReleaseJob>;

// An unbounded first-in first-out queue with many senders and one receiver, and the receiver's
// thread until stop() joins it.
class JobQueue {
 public:
  ~JobQueue() {
    // Never stopped: the thread let go of the queue last and is ending by itself.
    if (thread_.joinable()) {
      thread_.detach();
    }
  }

  // False when the receiver is gone; the job is then dropped.
  bool push(Job job) {
    {
      std::lock_guard lock(mutex_);
      if (!receiver_alive_ || stopping_) {
        return false;
      }
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
    return true;
  }

  // The next job; nothing once every sender is gone or the queue is stopping, and it is
  // drained.
  std::optional<Job> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !jobs_.empty() || senders_ == 0 || stopping_; });
    if (jobs_.empty()) {
      return std::nullopt;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }

  void drop_sender() {
    {
      std::lock_guard lock(mutex_);
      --senders_;
    }
    ready_.notify_one();
  }

  // The receiver leaves: later pushes are refused, and queued jobs are dropped (a waiting
  // release learns it from its broken promise).
  void close_receiver() {
    std::deque<Job> dropped;
    {
      std::lock_guard lock(mutex_);
      receiver_alive_ = false;
      dropped.swap(jobs_);
    }
    ended_.notify_all();
  }

  void set_thread(std::thread thread) {
    std::lock_guard lock(mutex_);
    thread_ = std::move(thread);
  }

  // Refuses further jobs, lets the receiver drain the queue and joins its thread when it ends
  // within `limit`; true when it has ended. Only the first call has a thread to join.
  bool stop(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    std::thread thread = std::move(thread_);
    ready_.notify_one();
    const bool ended = ended_.wait_for(lock, limit, [this] { return !receiver_alive_; });
    lock.unlock();
    if (thread.joinable()) {
      if (ended) {
        thread.join();
      } else {
        thread.detach();  // stuck in the system; it ends on its own
      }
    }
    return ended;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable ended_;
  std::deque<Job> jobs_;
  std::size_t senders_ = 0;
  bool receiver_alive_ = true;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace detail

QueuedInput::QueuedInput(std::shared_ptr<detail::JobQueue> queue) : queue_(std::move(queue)) {
  queue_->add_sender();
}

QueuedInput::QueuedInput(const QueuedInput& other) : queue_(other.queue_) {
  if (queue_) {
    queue_->add_sender();
  }
}

QueuedInput& QueuedInput::operator=(const QueuedInput& other) {
  if (this != &other) {
    QueuedInput copy(other);
    *this = std::move(copy);
  }
  return *this;
}

QueuedInput::QueuedInput(QueuedInput&& other) noexcept : queue_(std::move(other.queue_)) {}

QueuedInput& QueuedInput::operator=(QueuedInput&& other) noexcept {
  if (this != &other) {
    if (queue_) {
      queue_->drop_sender();
    }
    queue_ = std::move(other.queue_);
  }
  return *this;
}

QueuedInput::~QueuedInput() {
  if (queue_) {
    queue_->drop_sender();
  }
}

void QueuedInput::inject(std::uint64_t serial, const InputFrame& event,
                         const DisplayGeom& geometry) {
  if (queue_) {
    (void)queue_->push(detail::InjectJob{serial, event, geometry});
  }
}

bool QueuedInput::stop(std::chrono::milliseconds limit) {
  return !queue_ || queue_->stop(limit);
}

void QueuedInput::release_all(std::uint64_t serial) {
  if (!queue_) {
    return;
  }
  std::promise<void> done;
  std::future<void> acknowledged = done.get_future();
  if (!queue_->push(detail::ReleaseJob{serial, std::move(done)})) {
    return;
  }
  // Ready when the injector acknowledges or drops the job unanswered.
  (void)acknowledged.wait_for(kReleaseWait);
}

std::expected<QueuedInput, std::string> start_injector(std::unique_ptr<InputPort> port,
                                                       bool keep_windows_keys,
                                                       std::function<void()> on_start) {
  auto queue = std::make_shared<detail::JobQueue>();
  QueuedInput sender(queue);
  auto run = [queue, port = std::move(port), keep_windows_keys,
              on_start = std::move(on_start)]() mutable {
    if (on_start) {
      on_start();
    }
    Injector injector(*port, keep_windows_keys);
    while (auto job = queue->pop()) {
      if (auto* inject = std::get_if<detail::InjectJob>(&*job)) {
        injector.apply(inject->serial, inject->event, inject->geometry);
      } else {
        auto& release = std::get<detail::ReleaseJob>(*job);
        injector.release(release.serial);
        release.done.set_value();
      }
    }
    queue->close_receiver();
  };
  try {
    queue->set_thread(std::thread(std::move(run)));
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.what()));
  }
  return sender;
}

}  // namespace keltopc_host::logic::input
