/*
 * Translates the agent's conversation, tools and replies to and from the OpenAI chat completions
 * format and posts them to a provider's endpoint. from_provider settles the key, model and base
 * address once and keeps them in the client, and complete reads them from there on each call. A
 * call runs one straight path: build_body makes the JSON, the HTTP client posts it, and
 * read_answer turns the parsed reply into content blocks, a stop reason and token counts. The
 * mapping functions keep no state between calls, so they can be used without a server.
 */
#include "agent_llm_openai/openai.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "agent_core/tool.hpp"
#include "support/fatal.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace agent_llm_openai {

namespace asio = boost::asio;
namespace llm = agent_core::llm;
namespace http = support::http;
using nlohmann::json;

namespace {

// presets() hands these rows out in this order. For the local servers the empty key variable makes
// from_provider skip the environment, and the false flag lets it build a client without a key.
constexpr std::array<ProviderPreset, 5> kPresets{{
    {"grok", "https://api.x.ai/v1", "grok-4.5", "XAI_API_KEY", true},
    {"openai", "https://api.openai.com/v1", "gpt-4o", "OPENAI_API_KEY", true},
    {"ollama", "http://127.0.0.1:11434/v1", "llama3.2-vision", "", false},
    {"lm-studio", "http://127.0.0.1:1234/v1", "local-model", "", false},
    {"llama.cpp", "http://127.0.0.1:8080/v1", "local-model", "", false},
}};

// Folds A to Z alone, so the result does not depend on the locale and other bytes must match
// exactly. The sizes are compared first because std::equal reads as many characters of b as a has;
// "grok " with its trailing space already fails there.
bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) {
             return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
           };
           return lower(x) == lower(y);
         });
}

json text_part(const std::string& text) {
  return json{{"type", "text"}, {"text", text}};
}

// The image travels inside the JSON as a data URL, such as data:image/png;base64,iVBO. The data
// must already be base64 text, since it is copied in as it is.
json image_part(const llm::ImageSource& source) {
  return json{{"type", "image_url"},
              {"image_url",
               json{{"url", fmt::format("data:{};base64,{}", source.media_type,
                                        source.data.view())}}}};
}

// Appends the parts of one block; `images` false leaves images out (for "tool" messages).
void append_parts(const llm::ContentBlock& block, json& parts, bool texts, bool images) {
  if (const auto* text = block.get_if<llm::block::Text>()) {
    // The cloud APIs refuse text parts that are empty or only white space.
    if (texts && !support::utf8::trim_white_space(text->text).empty()) {
      // Trimming only decides whether the text is sent; what goes out keeps its spaces, so " kept
      // " stays " kept ".
      parts.push_back(text_part(text->text));
    }
  } else if (const auto* image = block.get_if<llm::block::Image>()) {
    if (images) {
      parts.push_back(image_part(image->source));
    }
  } else if (const auto* result = block.get_if<llm::block::ToolResult>()) {
    // A result's blocks are flattened into the caller's array in their own order. Only text and
    // images recurse, so the recursion ends one level down and other blocks inside a result are
    // dropped.
    for (const auto& inner : result->content) {
      if (inner.get_if<llm::block::Text>() != nullptr ||
          inner.get_if<llm::block::Image>() != nullptr) {
        append_parts(inner, parts, texts, images);
      }
    }
  }
}

// The parameters to_openai_tool falls back to for a tool without an input_schema. Only the action
// is required; the other six properties are optional.
json computer_schema() {
  const json coordinate{{"type", "array"}, {"items", json{{"type", "integer"}}}};
  return json{{"type", "object"},
              {"required", json::array({"action"})},
              {"properties", json{{"action", json{{"type", "string"}}},
                                  {"coordinate", coordinate},
                                  {"start_coordinate", coordinate},
                                  {"text", json{{"type", "string"}}},
                                  {"scroll_direction", json{{"type", "string"}}},
                                  {"scroll_amount", json{{"type", "integer"}}},
                                  {"duration", json{{"type", "number"}}}}}};
}

// Usage is treated as optional: a missing, fractional or negative count reads as 0 instead of
// failing the reply, so -3 and 1.5 both give 0.
std::uint64_t token_count(const json& usage, std::string_view name) {
  if (!usage.is_object()) {
    return 0;
  }
  auto it = usage.find(name);
  if (it == usage.end() || !it->is_number_integer()) {
    return 0;
  }
  // Reading unsigned values as such keeps counts that would not fit a signed 64-bit integer.
  if (it->is_number_unsigned()) {
    return it->get<std::uint64_t>();
  }
  const auto value = it->get<std::int64_t>();
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// The reason comes from the status number, not from the server's own words. A status without a
// standard reason is shown as the number alone.
std::string status_line(std::uint16_t status) {
  const std::string_view reason = http::standard_reason(status);
  return reason.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, reason);
}

}  // namespace

std::span<const ProviderPreset> presets() {
  return kPresets;
}

// Returns a copy of the row, or nothing where no id matches in full.
std::optional<ProviderPreset> provider(std::string_view id) {
  for (const auto& preset : kPresets) {
    if (equals_ascii_case_insensitive(preset.id, id)) {
      return preset;
    }
  }
  return std::nullopt;
}

json to_openai_content(const std::vector<ContentBlock>& blocks) {
  json parts = json::array();
  for (const auto& block : blocks) {
    append_parts(block, parts, true, true);
  }
  return parts;
}

// One message can become several here. A turn with tool calls or tool results is rebuilt from
// those blocks, and any text beside them is not sent; other turns keep their role and go through
// to_openai_content.
json to_openai_messages(const std::string& system, const std::vector<Message>& messages) {
  json out = json::array();
  // The system prompt is always the first message, even when empty, so the conversation starts at
  // index 1.
  out.push_back(json{{"role", "system"}, {"content", system}});
  for (const auto& message : messages) {
    const bool has_tool_use =
        std::any_of(message.content.begin(), message.content.end(),
                    [](const ContentBlock& b) { return b.get_if<llm::block::ToolUse>() != nullptr; });
    if (message.role == "assistant" && has_tool_use) {
      json calls = json::array();
      for (const auto& block : message.content) {
        if (const auto* use = block.get_if<llm::block::ToolUse>()) {
          // The format wants the arguments as a string holding JSON, not as an object; read_answer
          // parses them back the same way.
          calls.push_back(json{{"id", use->id},
                               {"type", "function"},
                               {"function", json{{"name", use->name},
                                                 {"arguments", support::to_compact(use->input)}}}});
        }
      }
      out.push_back(json{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", std::move(calls)}});
      continue;
    }
    const bool has_tool_result =
        std::any_of(message.content.begin(), message.content.end(), [](const ContentBlock& b) {
          return b.get_if<llm::block::ToolResult>() != nullptr;
        });
    if (has_tool_result) {
      // "tool" messages take no images: they follow in one user message after the turn's
      // tool messages.
      json images = json::array();
      for (const auto& block : message.content) {
        if (const auto* result = block.get_if<llm::block::ToolResult>()) {
          json texts = json::array();
          // The same block is walked twice: its text goes to this result's own message, its images
          // to the array shared by the whole turn.
          append_parts(block, texts, true, false);
          append_parts(block, images, false, true);
          // A result without sendable text still needs its message, as each call id must be
          // answered, so its content becomes an empty string instead of an empty array.
          out.push_back(json{{"role", "tool"},
                             {"tool_call_id", result->tool_use_id},
                             {"content", texts.empty() ? json("") : std::move(texts)}});
        }
      }
      // Added after the loop so that no user message comes between the tool messages. Two results
      // with one image each give tool, tool, then one user message with two images.
      if (!images.empty()) {
        out.push_back(json{{"role", "user"}, {"content", std::move(images)}});
      }
      continue;
    }
    out.push_back(json{{"role", message.role}, {"content", to_openai_content(message.content)}});
  }
  return out;
}

// Wraps one definition as a function. Members that are missing or of the wrong type leave the
// defaults in place, so even a definition that is not an object yields a tool named "tool".
json to_openai_tool(const json& tool) {
  std::string name = "tool";
  std::string description;
  json parameters = computer_schema();
  if (tool.is_object()) {
    if (auto it = tool.find("name"); it != tool.end() && it->is_string()) {
      name = it->get<std::string>();
    }
    if (auto it = tool.find("description"); it != tool.end() && it->is_string()) {
      description = it->get<std::string>();
    }
    // The schema is taken whatever its type: an explicit null replaces the default and is sent as
    // null.
    if (auto it = tool.find("input_schema"); it != tool.end()) {
      parameters = *it;
    }
  }
  return json{{"type", "function"},
              {"function", json{{"name", std::move(name)},
                                {"description", std::move(description)},
                                {"parameters", std::move(parameters)}}}};
}

json to_openai_tools(const std::vector<json>& tools) {
  json out = json::array();
  for (const auto& tool : tools) {
    out.push_back(to_openai_tool(tool));
  }
  return out;
}

// The model comes from the client, so the model named in the request has no effect.
json build_body(const std::string& model, const LlmRequest& request) {
  json body{{"model", model},
            {"max_tokens", request.max_tokens},
            {"messages", to_openai_messages(request.system, request.messages)}};
  // The cloud APIs refuse an empty tool list.
  if (!request.tools.empty()) {
    body["tools"] = to_openai_tools(request.tools);
  }
  return body;
}

// Fails only where there is no first choice to read. Anything missing further in gives an empty or
// default value, so {"choices":[{}]} is a valid response with no content.
std::expected<LlmResponse, std::string> read_answer(const json& body) {
  const json* choices = nullptr;
  if (body.is_object()) {
    if (auto it = body.find("choices"); it != body.end() && it->is_array() && !it->empty()) {
      choices = &*it;
    }
  }
  if (choices == nullptr) {
    return std::unexpected(std::string("local model returned no choices"));
  }
  // Stands in for a missing message; being static, it stays valid for the pointer below.
  static const json kEmpty = json::object();
  const json& choice = choices->front();
  const json* message = &kEmpty;
  if (choice.is_object()) {
    if (auto it = choice.find("message"); it != choice.end()) {
      message = &*it;
    }
  }
  LlmResponse response;
  response.stop_reason = "end_turn";
  if (message->is_object()) {
    // Only a non-empty string becomes a text block; null and arrays of content parts add nothing.
    if (auto it = message->find("content");
        it != message->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      response.content.push_back(ContentBlock::text(it->get<std::string>()));
    }
    if (auto it = message->find("tool_calls");
        it != message->end() && it->is_array() && !it->empty()) {
      for (const auto& call : *it) {
        // Used where the call has no string id. An id that is present but empty is kept as it is.
        std::string id = "call_0";
        std::string name;
        json input = json::object();
        if (call.is_object()) {
          if (auto i = call.find("id"); i != call.end() && i->is_string()) {
            id = i->get<std::string>();
          }
          if (auto f = call.find("function"); f != call.end() && f->is_object()) {
            if (auto n = f->find("name"); n != f->end() && n->is_string()) {
              name = n->get<std::string>();
            }
            if (auto a = f->find("arguments"); a != f->end() && a->is_string()) {
              // Arguments that do not parse leave the input as an empty object, and the call is
              // still reported. Any valid JSON is accepted, so "[1]" gives an array.
              if (auto parsed = support::parse_strict(a->get_ref<const std::string&>())) {
                input = std::move(*parsed);
              }
            }
          }
        }
        response.content.push_back(
            ContentBlock::tool_use(std::move(id), std::move(name), std::move(input)));
      }
      response.stop_reason = "tool_use";
    }
  }
  // A reply cut off at the token limit is not a finished one, even where it holds calls: the
  // last of them may be cut inside.
  if (choice.is_object()) {
    // Checked after the calls so that it overrides "tool_use". A finish_reason that is not a
    // string compares unequal and changes nothing.
    if (auto it = choice.find("finish_reason"); it != choice.end() && *it == "length") {
      response.stop_reason = std::string(llm::kCutOffStop);
    }
  }
  // The body is known to be an object here, because a choices member was found in it.
  if (auto it = body.find("usage"); it != body.end()) {
    response.usage.input_tokens = token_count(*it, "prompt_tokens");
    response.usage.output_tokens = token_count(*it, "completion_tokens");
  }
  return response;
}

std::expected<std::shared_ptr<OpenAiCompatClient>, AgentError> OpenAiCompatClient::from_provider(
    const ProviderPreset& preset, std::optional<std::string> model,
    std::optional<std::string> key) {
  // Connecting counts against the one limit of the request. The only way building the client
  // fails is a TLS set-up that cannot be built, which a client without the limit would need
  // just the same.
  auto http = http::Client::create(http::Limits{kRequestLimit, kRequestLimit});
  if (!http) {
    support::fatal("the HTTP client's TLS backend failed to initialise");
  }
  return from_provider(preset, std::move(model), std::move(key), process_environment,
                       std::move(*http));
}

// Decides the key without any network traffic. A key passed in wins over the environment even when
// empty, so "" means no key and the variable is not looked up.
std::expected<std::shared_ptr<OpenAiCompatClient>, AgentError> OpenAiCompatClient::from_provider(
    const ProviderPreset& preset, std::optional<std::string> model, std::optional<std::string> key,
    const Environment& environment, http::Client http) {
  std::string found;
  if (key) {
    found = std::move(*key);
  } else if (!preset.key_env.empty()) {
    found = environment(preset.key_env).value_or(std::string());
  }
  if (preset.needs_key && found.empty()) {
    return std::unexpected(AgentError::llm(fmt::format(
        "{} needs an API key — set {} or pass one explicitly", preset.id, preset.key_env)));
  }
  // An empty key is stored as no key, which makes complete leave out the Authorization header
  // instead of sending a bare "Bearer ".
  std::optional<std::string> stored;
  if (!found.empty()) {
    stored = std::move(found);
  }
  return std::shared_ptr<OpenAiCompatClient>(new OpenAiCompatClient(
      std::string(preset.base_url), model ? std::move(*model) : std::string(preset.default_model),
      std::move(stored), std::move(http)));
}

std::optional<std::size_t> OpenAiCompatClient::max_tools() const {
  return kMaxFunctions;
}

// Measures the translated definition, since the function wrapper and any default schema make it
// differ in size from the one passed in.
std::size_t OpenAiCompatClient::sent_tool_bytes(const nlohmann::json& definition) const {
  return support::to_compact(to_openai_tool(definition)).size();
}

// The awaitable refers to both the request and this client, so both must live until it finishes.
asio::awaitable<std::expected<LlmResponse, AgentError>> OpenAiCompatClient::complete(
    const LlmRequest& request) {
  std::vector<http::Header> headers{{"Content-Type", "application/json"}};
  if (key_) {
    // Checked before connecting, because a line break in the key would end the header line early.
    if (!http::is_valid_header_value(*key_)) {
      co_return std::unexpected(AgentError::llm(
          fmt::format("local model at {}: the API key is not a valid header value", base_url_)));
    }
    headers.push_back({"Authorization", "Bearer " + *key_});
  }
  auto body = std::make_shared<const std::string>(support::to_compact(build_body(model_, request)));
  auto reply = co_await http_.post(base_url_ + "/chat/completions", std::move(headers),
                                   std::move(body));
  if (!reply) {
    co_return std::unexpected(
        AgentError::llm(fmt::format("local model at {}: {}", base_url_, reply.error().text)));
  }
  // The head arrived but the body did not, for example when the connection closed halfway.
  if (!reply->body) {
    co_return std::unexpected(AgentError::llm(std::move(reply->body.error().text)));
  }
  // Parsed before the status is looked at, so a 500 with the body "oops" reports the JSON syntax
  // error and not the status.
  auto parsed = support::parse_strict(*reply->body);
  if (!parsed) {
    co_return std::unexpected(AgentError::llm(parsed.error().text()));
  }
  const std::uint16_t status = reply->head.status;
  // For a failed status the message carries the error member as compact JSON, whatever its type; a
  // string keeps its quotes. Without that member nothing follows the colon.
  if (status < 200 || status > 299) {
    std::string error;
    if (parsed->is_object()) {
      if (auto it = parsed->find("error"); it != parsed->end()) {
        error = support::to_compact(*it);
      }
    }
    co_return std::unexpected(AgentError::llm(fmt::format("{}: {}", status_line(status), error)));
  }
  auto response = read_answer(*parsed);
  if (!response) {
    co_return std::unexpected(AgentError::llm(std::move(response.error())));
  }
  co_return std::move(*response);
}

}  // namespace agent_llm_openai
