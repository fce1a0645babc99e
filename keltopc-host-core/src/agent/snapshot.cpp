// The snapshot of the current run, fitted to one reply. Texts are written with the escapes a
// standard compact JSON writer uses, so the length of a candidate is known from its parts and
// the search for the longest prefix that fits is one pass over at most `budget` bytes instead
// of a render per candidate.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "keltopc_host_core/agent/coordinator.hpp"
#include "support/utf8.hpp"

namespace keltopc_host_core::agent::coordinator {

namespace {

constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kOpen = "{\"events\":[";
constexpr std::string_view kPromptKey = "],\"prompt\":\"";
constexpr std::string_view kQueuedKey = "\",\"queued\":";
constexpr std::string_view kClose = ",\"running\":true}";
constexpr std::string_view kEventOpen = "{\"kind\":";
constexpr std::string_view kEventText = ",\"text\":\"";
constexpr std::string_view kEventClose = "\"}";

std::size_t escaped_size(unsigned char c) {
  switch (c) {
    case '"':
    case '\\':
    case '\b':
    case '\f':
    case '\n':
    case '\r':
    case '\t':
      return 2;
    default:
      return c < 0x20 ? 6 : 1;
  }
}

std::size_t escaped_length(std::string_view text) {
  std::size_t length = 0;
  for (const char c : text) {
    length += escaped_size(static_cast<unsigned char>(c));
  }
  return length;
}

void append_escaped(std::string& out, std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char escape[7];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
          out += escape;
        } else {
          out += ch;
        }
    }
  }
}

std::size_t digits(std::uint64_t value) { return std::to_string(value).size(); }

// The length of one event object with a text of `text_length` escaped bytes.
std::size_t event_size(std::uint8_t kind, std::size_t text_length) {
  return kEventOpen.size() + digits(kind) + kEventText.size() + text_length + kEventClose.size();
}

// The length of a snapshot from its parts: the escaped prompt, the event objects' total and
// their number.
std::size_t snapshot_size(std::size_t prompt_length, std::uint64_t queued,
                          std::size_t events_length, std::size_t event_count) {
  const std::size_t commas = event_count > 0 ? event_count - 1 : 0;
  return kOpen.size() + events_length + commas + kPromptKey.size() + prompt_length +
         kQueuedKey.size() + digits(queued) + kClose.size();
}

void append_event(std::string& out, std::uint8_t kind, std::string_view text) {
  out += kEventOpen;
  out += std::to_string(kind);
  out += kEventText;
  append_escaped(out, text);
  out += kEventClose;
}

// Texts are valid UTF-8 here.
std::string render_valid(std::string_view prompt, std::uint64_t queued,
                         std::span<const RecordedEvent> events) {
  std::size_t events_length = 0;
  for (const auto& event : events) {
    events_length += event_size(event.kind, event.text.size());
  }
  std::string out;
  out.reserve(snapshot_size(prompt.size(), queued, events_length, events.size()) + 16);
  out += kOpen;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0) {
      out += ',';
    }
    append_event(out, events[i].kind, events[i].text);
  }
  out += kPromptKey;
  append_escaped(out, prompt);
  out += kQueuedKey;
  out += std::to_string(queued);
  out += kClose;
  return out;
}

// The longest candidate "first i bytes of `text`, then …" (i a character start below the
// text's length) whose snapshot fits, given that the snapshot with this text empty is `fixed`
// bytes long; nothing when even the ellipsis alone does not fit. Snapshot lengths grow with i,
// so the longest that fits is the one a binary search over the candidates would pick.
std::optional<std::string> clip_to_fit(std::string_view text, std::size_t fixed,
                                       std::size_t budget) {
  if (fixed + kEllipsis.size() > budget) {
    return std::nullopt;
  }
  const std::size_t room = budget - fixed - kEllipsis.size();
  std::size_t used = 0;
  std::size_t end = 0;  // the candidate taken so far
  std::size_t pos = 0;
  while (pos < text.size()) {
    // One character: its lead byte, then continuation bytes.
    std::size_t next = pos + 1;
    while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) {
      ++next;
    }
    if (next >= text.size()) {
      break;  // the whole text is not a candidate
    }
    const std::size_t grown = used + escaped_length(text.substr(pos, next - pos));
    if (grown > room) {
      break;
    }
    used = grown;
    end = next;
    pos = next;
  }
  std::string out(text.substr(0, end));
  out += kEllipsis;
  return out;
}

std::string valid_copy(std::string_view text) {
  return support::utf8::is_valid(text) ? std::string(text) : support::utf8::replace_invalid(text);
}

}  // namespace

std::string snapshot_event(std::uint8_t kind, std::string_view text) {
  std::string out;
  append_event(out, kind, valid_copy(text));
  return out;
}

std::string render_snapshot(std::string_view prompt, std::uint64_t queued,
                            std::span<const RecordedEvent> events) {
  const bool valid = support::utf8::is_valid(prompt) &&
                     std::all_of(events.begin(), events.end(), [](const RecordedEvent& e) {
                       return support::utf8::is_valid(e.text);
                     });
  if (valid) {
    return render_valid(prompt, queued, events);
  }
  std::vector<RecordedEvent> clean;
  clean.reserve(events.size());
  for (const auto& event : events) {
    clean.push_back({valid_copy(event.text), event.kind});
  }
  return render_valid(valid_copy(prompt), queued, clean);
}

std::string snapshot_json(const Inner& inner, std::size_t budget) {
  if (!inner.running) {
    return "{}";
  }
  const std::uint64_t queued = inner.queue.size();
  // Ill-formed UTF-8 would be written as replacement characters; fit what will be written.
  std::string prompt_storage;
  std::string_view prompt = inner.prompt ? std::string_view(*inner.prompt) : std::string_view();
  if (!support::utf8::is_valid(prompt)) {
    prompt_storage = support::utf8::replace_invalid(prompt);
    prompt = prompt_storage;
  }
  std::vector<RecordedEvent> clean_storage;
  std::span<const RecordedEvent> events(inner.events);
  if (!std::all_of(events.begin(), events.end(),
                   [](const RecordedEvent& e) { return support::utf8::is_valid(e.text); })) {
    for (const auto& event : events) {
      clean_storage.push_back({valid_copy(event.text), event.kind});
    }
    events = clean_storage;
  }

  std::string whole = render_valid(prompt, queued, events);
  if (whole.size() <= budget) {
    return whole;
  }

  // The newest events that fit beside the clipped prompt.
  const std::string clipped = clip_text(prompt, kSnapshotPromptLimit);
  const std::size_t clipped_length = escaped_length(clipped);
  std::size_t total = snapshot_size(clipped_length, queued, 0, 0);
  std::size_t taken = 0;
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    const std::size_t add =
        event_size(it->kind, escaped_length(it->text)) + (taken > 0 ? 1 : 0);
    if (total + add > budget) {
      break;
    }
    total += add;
    ++taken;
  }
  if (taken > 0) {
    return render_valid(clipped, queued, events.subspan(events.size() - taken));
  }

  // Not even one: the newest event alone, its text shortened when it must be.
  std::optional<RecordedEvent> chosen;
  if (!events.empty()) {
    const auto& newest = events.back();
    const std::size_t empty_event = event_size(newest.kind, 0);
    const std::size_t fixed = snapshot_size(0, queued, empty_event, 1);
    if (fixed + escaped_length(newest.text) <= budget) {
      chosen = newest;
    } else {
      chosen = RecordedEvent{clip_to_fit(newest.text, fixed, budget).value_or(""), newest.kind};
    }
  }

  // Then the prompt, against the snapshot that holds that event.
  const std::size_t events_length =
      chosen ? event_size(chosen->kind, escaped_length(chosen->text)) : 0;
  const std::size_t fixed = snapshot_size(0, queued, events_length, chosen ? 1 : 0);
  std::string final_prompt = fixed + clipped_length <= budget
                                 ? clipped
                                 : clip_to_fit(clipped, fixed, budget).value_or("");
  if (chosen) {
    return render_valid(final_prompt, queued, std::span<const RecordedEvent>(&*chosen, 1));
  }
  return render_valid(final_prompt, queued, {});
}

std::string clip_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) {
    return std::string(text);
  }
  const std::string clean = valid_copy(text);
  if (clean.size() <= limit) {
    return clean;
  }
  std::string out(support::utf8::cut(clean, limit));
  out += kEllipsis;
  return out;
}

}  // namespace keltopc_host_core::agent::coordinator
