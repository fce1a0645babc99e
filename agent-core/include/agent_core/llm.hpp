// The conversation the agent holds with a language model, in the Anthropic Messages form
// (messages of text, base64 image, tool-use and tool-result blocks), token counters, and the
// one interface through which a model call is made. The values own what they hold and copy
// deeply; image data is immutable shared text, so copying a conversation copies no image
// bytes. Readers take values from parsed JSON and stop at the first problem.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_core/types.hpp"

namespace agent_core::llm {

using types::AgentError;

// Immutable text shared by every copy: copying moves no bytes.
class SharedText {
 public:
  SharedText() = default;
  explicit SharedText(std::string text)
      : text_(std::make_shared<const std::string>(std::move(text))) {}

  [[nodiscard]] const std::string& str() const {
    static const std::string kEmpty;
    return text_ ? *text_ : kEmpty;
  }
  [[nodiscard]] std::string_view view() const { return str(); }
  operator std::string_view() const { return str(); }  // NOLINT: reads as the text it holds

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.str() == b.str(); }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.str() == b; }

 private:
  std::shared_ptr<const std::string> text_;
};

// An image given to the model. Standard base64 is the only source kind there is.
struct ImageSource {
  std::string media_type;  // "image/jpeg"
  SharedText data;         // the image bytes in standard base64

  // {"type": "base64", "media_type": ..., "data": ...}
  [[nodiscard]] nlohmann::json to_json() const;
  [[nodiscard]] static std::expected<ImageSource, std::string> from_json(
      const nlohmann::json& value);

  friend bool operator==(const ImageSource&, const ImageSource&) = default;
};

class ContentBlock;

namespace block {
struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};
struct Image {
  ImageSource source;
  friend bool operator==(const Image&, const Image&) = default;
};
struct ToolUse {
  std::string id;    // the model's call id
  std::string name;  // "computer" or a registered tool's name
  nlohmann::json input;
  friend bool operator==(const ToolUse&, const ToolUse&) = default;
};
struct ToolResult {
  std::string tool_use_id;
  std::vector<ContentBlock> content;  // text and image blocks
  bool is_error = false;
  friend bool operator==(const ToolResult&, const ToolResult&);
};
// A block of a kind this model does not know; it keeps none of the block's data.
struct Unknown {
  friend bool operator==(const Unknown&, const Unknown&) = default;
};
}  // namespace block

class ContentBlock {
 public:
  using Kind = std::variant<block::Text, block::Image, block::ToolUse, block::ToolResult,
                            block::Unknown>;

  ContentBlock(Kind kind) : kind_(std::move(kind)) {}  // NOLINT: every kind is a block
  ContentBlock(block::Text b) : kind_(std::move(b)) {}  // NOLINT
  ContentBlock(block::Image b) : kind_(std::move(b)) {}  // NOLINT
  ContentBlock(block::ToolUse b) : kind_(std::move(b)) {}  // NOLINT
  ContentBlock(block::ToolResult b) : kind_(std::move(b)) {}  // NOLINT
  ContentBlock(block::Unknown b) : kind_(b) {}  // NOLINT

  [[nodiscard]] static ContentBlock text(std::string text);
  // An image block with the screenshot's media type and data; width and height are not kept.
  [[nodiscard]] static ContentBlock image(const types::Screenshot& screenshot);
  [[nodiscard]] static ContentBlock tool_result(std::string tool_use_id,
                                                std::vector<ContentBlock> content, bool is_error);
  [[nodiscard]] static ContentBlock tool_use(std::string id, std::string name,
                                             nlohmann::json input);

  [[nodiscard]] const Kind& kind() const { return kind_; }
  [[nodiscard]] Kind& kind() { return kind_; }
  template <class T>
  [[nodiscard]] const T* get_if() const {
    return std::get_if<T>(&kind_);
  }

  // "text", "image", "tool_use", "tool_result", "unknown".
  [[nodiscard]] std::string_view type_name() const;

  // The object whose "type" names the kind; a tool result without the error flag has no
  // "is_error" key.
  [[nodiscard]] nlohmann::json to_json() const;
  // Appends the same object as compact JSON text, without building a value first.
  void append_json(std::string& out) const;

  // Reads a block: "type" selects the kind, any type this model does not know reads as Unknown,
  // other keys are skipped. The error is the reader's message.
  [[nodiscard]] static std::expected<ContentBlock, std::string> from_json(
      const nlohmann::json& value);
  // The same, taking texts and the tool input out of `value` instead of copying them.
  [[nodiscard]] static std::expected<ContentBlock, std::string> from_json(nlohmann::json&& value);

  friend bool operator==(const ContentBlock&, const ContentBlock&) = default;

 private:
  Kind kind_;
};

namespace block {
inline bool operator==(const ToolResult& a, const ToolResult& b) {
  return a.tool_use_id == b.tool_use_id && a.content == b.content && a.is_error == b.is_error;
}
}  // namespace block

void PrintTo(const ContentBlock& block, std::ostream* out);

struct Message {
  std::string role;  // "user" or "assistant"
  std::vector<ContentBlock> content;

  [[nodiscard]] static Message user(std::vector<ContentBlock> content);
  [[nodiscard]] static Message assistant(std::vector<ContentBlock> content);

  // {"role": ..., "content": [blocks]}. Messages are only written, never read.
  [[nodiscard]] nlohmann::json to_json() const;
  void append_json(std::string& out) const;

  friend bool operator==(const Message&, const Message&) = default;
};

// Token counters of one call or of a whole task. Sums saturate at the largest value.
struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;

  Usage& operator+=(const Usage& other);

  // The input size that token budgets are measured against: input, cache read and cache
  // creation tokens, added with saturation. Output tokens do not count.
  [[nodiscard]] std::uint64_t input_total() const;

  // All four counters under their names, zeros included, in the order of the fields.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
  // Any subset of the four keys (absent: 0); other keys are skipped; each value a plain
  // non-negative integer that fits in 64 bits.
  [[nodiscard]] static std::expected<Usage, std::string> from_json(const nlohmann::json& value);
  // The same for usage that is part of `document` (a file's text), with the place of any
  // problem appended.
  [[nodiscard]] static std::expected<Usage, std::string> from_json(
      const nlohmann::json& value, const support::LocatedJson& document);

  friend bool operator==(const Usage&, const Usage&) = default;
};

void PrintTo(const Usage& usage, std::ostream* out);

// Adds with saturation instead of wrapping.
[[nodiscard]] constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? UINT64_MAX : sum;
}

struct LlmRequest {
  std::string model;
  std::string system;
  std::vector<nlohmann::json> tools;  // tool definitions, in the order offered
  std::vector<Message> messages;      // oldest first
  std::uint32_t max_tokens = 0;
  std::optional<std::string> beta;  // sent as the provider's feature flag when present
  bool prompt_cache = false;        // mark prompt-cache breakpoints
};

// The stop reason of a reply cut off at the output-token limit: what it holds is incomplete.
inline constexpr std::string_view kCutOffStop = "max_tokens";

struct LlmResponse {
  std::vector<ContentBlock> content;
  // "tool_use" asks for the tool calls in `content` to run; kCutOffStop fails the task; anything
  // else ends it.
  std::string stop_reason;
  Usage usage;

  friend bool operator==(const LlmResponse&, const LlmResponse&) = default;
};

// One model call. Implementations are shared and may be called from any thread of the task's
// runtime; retries, back-off and cancellation live inside them. `request` must outlive the
// returned operation, which does not change it.
class LlmClient {
 public:
  virtual ~LlmClient() = default;
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<LlmResponse, AgentError>> complete(
      const LlmRequest& request) = 0;

  // What the client's API takes of a request's tools, which is a matter of the form the client
  // speaks, not of whose server it speaks to: the most tools one request may offer (none: as
  // many as fit), and the bytes one definition of `LlmRequest::tools` takes in the request as
  // the client sends it (by default, its compact JSON).
  [[nodiscard]] virtual std::optional<std::size_t> max_tools() const { return std::nullopt; }
  [[nodiscard]] virtual std::size_t sent_tool_bytes(const nlohmann::json& definition) const;
};

}  // namespace agent_core::llm
