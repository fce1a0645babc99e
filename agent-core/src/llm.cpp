/*
 * Turns chat messages, their content blocks and token counts into JSON and back. Reading goes
 * through `read_block`, which chooses the kind of block by its "type" and calls itself for the
 * blocks inside a tool result; the same templates copy from a const value and move out of an owned
 * one. Writing is done in two ways: `to_json` builds a JSON value, while `append_json` adds the
 * same fields to the end of a string. A field added to a block must therefore go into the reader
 * and both writers. The first error ends a read and is returned as text.
 */
#include "agent_core/llm.hpp"

#include <fmt/format.h>

#include <array>
#include <ostream>

#include "agent_core/json_read.hpp"
#include "support/json.hpp"

namespace agent_core::llm {

using nlohmann::json;
namespace jr = json_read;

namespace {

// Strings with nothing to escape (base64, ids, most texts) are copied as they are; anything
// else goes through the JSON writer, which also replaces invalid UTF-8.
void append_string(std::string& out, std::string_view text) {
  // Plain means printable ASCII without a quote or backslash. A single byte outside that, such as
  // the first byte of "é", sends the whole string through the writer.
  bool plain = true;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x80 || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += '"';
    out += text;
    out += '"';
  } else {
    out += support::to_compact(json(text));
  }
}

// The error is the message alone, without a place in the document.
template <class V>
using Result = std::expected<V, std::string>;

// Takes a string member out of a block: copies from a const value, moves from one we own.
template <class J>
Result<std::string> take_string(J& object, std::string_view name) {
  // Moving leaves the member in the object but without its text, so a name can be taken only once.
  // When a later field fails, the ones before it are already gone from an owned value.
  auto it = object.find(name);
  if (it == object.end()) {
    return std::unexpected(jr::missing_field(name));
  }
  if (!it->is_string()) {
    return std::unexpected(jr::invalid_type(*it, "a string"));
  }
  if constexpr (std::is_const_v<J>) {
    return it->template get_ref<const std::string&>();
  } else {
    return std::move(it->template get_ref<std::string&>());
  }
}

// J is `const json` or `json`, and that decides whether the two strings are copied or moved. Of
// the source types only "base64" is accepted: "url" gives "unknown variant `url`, expected
// `base64`".
template <class J>
Result<ImageSource> read_image_source(J& value) {
  if (!value.is_object()) {
    return std::unexpected(jr::invalid_type(value, "internally tagged enum ImageSource"));
  }
  const json* type = jr::member(value, "type");
  if (type == nullptr) {
    return std::unexpected(jr::missing_field("type"));
  }
  if (!type->is_string()) {
    return std::unexpected(jr::invalid_type(*type, "variant identifier"));
  }
  if (type->get_ref<const std::string&>() != "base64") {
    return std::unexpected(jr::unknown_variant(type->get_ref<const std::string&>(), {"base64"}));
  }
  auto media_type = take_string(value, "media_type");
  if (!media_type) {
    return std::unexpected(std::move(media_type.error()));
  }
  auto data = take_string(value, "data");
  if (!data) {
    return std::unexpected(std::move(data.error()));
  }
  return ImageSource{std::move(*media_type), SharedText(std::move(*data))};
}

// Reads one block of any kind. The object test comes first, then "type", and only then are members
// taken out, so a value with a bad type is left whole.
template <class J>
Result<ContentBlock> read_block(J& value) {
  if (!value.is_object()) {
    return std::unexpected(jr::invalid_type(value, "internally tagged enum ContentBlock"));
  }
  const json* type = jr::member(value, "type");
  if (type == nullptr) {
    return std::unexpected(jr::missing_field("type"));
  }
  if (!type->is_string()) {
    return std::unexpected(jr::invalid_type(*type, "variant identifier"));
  }
  // This reference points into `value` and is compared again after each branch that does not
  // match. It stays good because "type" is only looked at and is never moved out.
  const auto& name = type->get_ref<const std::string&>();
  if (name == "text") {
    auto text = take_string(value, "text");
    if (!text) {
      return std::unexpected(std::move(text.error()));
    }
    return ContentBlock(block::Text{std::move(*text)});
  }
  if (name == "image") {
    // Looked up with find rather than `jr::member`, which returns a pointer to const: the iterator
    // keeps the constness of J, so the source of an owned block can be moved from.
    auto it = value.find("source");
    if (it == value.end()) {
      return std::unexpected(jr::missing_field("source"));
    }
    auto source = read_image_source(*it);
    if (!source) {
      return std::unexpected(std::move(source.error()));
    }
    return ContentBlock(block::Image{std::move(*source)});
  }
  if (name == "tool_use") {
    auto id = take_string(value, "id");
    if (!id) {
      return std::unexpected(std::move(id.error()));
    }
    auto tool = take_string(value, "name");
    if (!tool) {
      return std::unexpected(std::move(tool.error()));
    }
    // The input may be any JSON value, null included; only its absence is an error.
    auto input = value.find("input");
    if (input == value.end()) {
      return std::unexpected(jr::missing_field("input"));
    }
    // The input can be a large tree, so an owned one is moved as a whole and only a const one is
    // copied.
    if constexpr (std::is_const_v<J>) {
      return ContentBlock(block::ToolUse{std::move(*id), std::move(*tool), *input});
    } else {
      return ContentBlock(block::ToolUse{std::move(*id), std::move(*tool), std::move(*input)});
    }
  }
  if (name == "tool_result") {
    auto id = take_string(value, "tool_use_id");
    if (!id) {
      return std::unexpected(std::move(id.error()));
    }
    auto content = value.find("content");
    if (content == value.end()) {
      return std::unexpected(jr::missing_field("content"));
    }
    // The content must be an array of blocks. A bare string is refused with "expected a sequence".
    if (!content->is_array()) {
      return std::unexpected(jr::invalid_type(*content, "a sequence"));
    }
    block::ToolResult result{std::move(*id), {}, false};
    result.content.reserve(content->size());
    // `auto&` passes the constness of J on to the elements, so blocks nested in an owned value are
    // moved from too. The nesting in the input sets how deep the calls go, and one bad inner block
    // fails the whole result.
    for (auto& element : *content) {
      auto inner = read_block(element);
      if (!inner) {
        return std::unexpected(std::move(inner.error()));
      }
      result.content.push_back(std::move(*inner));
    }
    // An absent "is_error" means false, but a null one is refused as no boolean.
    if (const json* is_error = jr::member(value, "is_error"); is_error != nullptr) {
      if (!is_error->is_boolean()) {
        return std::unexpected(jr::invalid_type(*is_error, "a boolean"));
      }
      result.is_error = is_error->get<bool>();
    }
    return ContentBlock(std::move(result));
  }
  // A type not named above is no error. Its members are dropped, so the block is written back as
  // just {"type":"unknown"}.
  return ContentBlock(block::Unknown{});
}

// `type_name` indexes this list with the position of the held alternative, so the names must stand
// in the order of the alternatives of `kind_`.
constexpr std::array<std::string_view, 5> kBlockTypes = {"text", "image", "tool_use",
                                                         "tool_result", "unknown"};

}  // namespace

// ---- ImageSource ---------------------------------------------------------------------------

json ImageSource::to_json() const {
  return json{{"type", "base64"}, {"media_type", media_type}, {"data", data.str()}};
}

std::expected<ImageSource, std::string> ImageSource::from_json(const json& value) {
  return read_image_source(value);
}

// ---- ContentBlock --------------------------------------------------------------------------

ContentBlock ContentBlock::text(std::string text) { return block::Text{std::move(text)}; }

ContentBlock ContentBlock::image(const types::Screenshot& screenshot) {
  return block::Image{ImageSource{screenshot.media_type, SharedText(screenshot.data)}};
}

ContentBlock ContentBlock::tool_result(std::string tool_use_id, std::vector<ContentBlock> content,
                                       bool is_error) {
  return block::ToolResult{std::move(tool_use_id), std::move(content), is_error};
}

ContentBlock ContentBlock::tool_use(std::string id, std::string name, json input) {
  return block::ToolUse{std::move(id), std::move(name), std::move(input)};
}

// The checked `at` throws std::out_of_range for an index past the list, which a new alternative
// without a name here would give.
std::string_view ContentBlock::type_name() const { return kBlockTypes.at(kind_.index()); }

// Builds a JSON value from the block held, going down into the blocks of a tool result. The last
// branch takes whatever the others do not name, so a new alternative would be written as "unknown"
// until it gets a branch.
json ContentBlock::to_json() const {
  return std::visit(
      [](const auto& b) -> json {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, block::Text>) {
          return json{{"type", "text"}, {"text", b.text}};
        } else if constexpr (std::is_same_v<B, block::Image>) {
          return json{{"type", "image"}, {"source", b.source.to_json()}};
        } else if constexpr (std::is_same_v<B, block::ToolUse>) {
          return json{{"type", "tool_use"}, {"id", b.id}, {"name", b.name}, {"input", b.input}};
        } else if constexpr (std::is_same_v<B, block::ToolResult>) {
          // Starts as an empty array because a default json is null: a result without blocks must
          // give [], as `read_block` refuses null there.
          json content = json::array();
          for (const auto& inner : b.content) {
            content.push_back(inner.to_json());
          }
          json object{{"type", "tool_result"},
                      {"tool_use_id", b.tool_use_id},
                      {"content", std::move(content)}};
          // Written only when true. The reader takes its absence as false, so nothing is lost on
          // the way back.
          if (b.is_error) {
            object["is_error"] = true;
          }
          return object;
        } else {
          return json{{"type", "unknown"}};
        }
      },
      kind_);
}

// Adds the block to the end of `out` without building a JSON value for it first, except for a
// tool's input and strings that need escaping. The keys come out in the order written here, "type"
// first, whereas nlohmann::json sorts its keys by name; the two texts can differ while meaning the
// same.
void ContentBlock::append_json(std::string& out) const {
  std::visit(
      [&out](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, block::Text>) {
          out += R"({"type":"text","text":)";
          append_string(out, b.text);
        } else if constexpr (std::is_same_v<B, block::Image>) {
          out += R"({"type":"image","source":{"type":"base64","media_type":)";
          append_string(out, b.source.media_type);
          out += R"(,"data":)";
          append_string(out, b.source.data.view());
          // Closes only the "source" object; the block's own brace follows after the branches.
          out += '}';
        } else if constexpr (std::is_same_v<B, block::ToolUse>) {
          out += R"({"type":"tool_use","id":)";
          append_string(out, b.id);
          out += R"(,"name":)";
          append_string(out, b.name);
          out += R"(,"input":)";
          out += support::to_compact(b.input);
        } else if constexpr (std::is_same_v<B, block::ToolResult>) {
          out += R"({"type":"tool_result","tool_use_id":)";
          append_string(out, b.tool_use_id);
          out += R"(,"content":[)";
          for (std::size_t i = 0; i < b.content.size(); ++i) {
            if (i > 0) {
              out += ',';
            }
            b.content[i].append_json(out);
          }
          out += ']';
          if (b.is_error) {
            out += R"(,"is_error":true)";
          }
        } else {
          out += R"({"type":"unknown")";
        }
        // Each branch leaves its outer object open for this one brace, so a new branch must not
        // close it itself.
        out += '}';
      },
      kind_);
}

// The const value makes J `const json`, so strings and input are copied and the caller's value
// stays as it was.
std::expected<ContentBlock, std::string> ContentBlock::from_json(const json& value) {
  return read_block(value);
}

// Inside the function `value` is a named, non-const object, so J becomes `json` and the block's
// texts are moved out. The caller should not use the value afterwards, not even after an error,
// since part of it may be gone.
std::expected<ContentBlock, std::string> ContentBlock::from_json(json&& value) {
  return read_block(value);
}

// GoogleTest finds this function by its argument's namespace and prints a block with it when a
// check fails.
void PrintTo(const ContentBlock& block, std::ostream* out) { *out << block.to_json().dump(); }

// ---- Message -------------------------------------------------------------------------------

Message Message::user(std::vector<ContentBlock> content) { return {"user", std::move(content)}; }

Message Message::assistant(std::vector<ContentBlock> content) {
  return {"assistant", std::move(content)};
}

json Message::to_json() const {
  // An explicit array, so that a message without blocks has "content" as [] and not null.
  json blocks = json::array();
  for (const auto& b : content) {
    blocks.push_back(b.to_json());
  }
  return json{{"role", role}, {"content", std::move(blocks)}};
}

// Gives the same fields as `to_json`, here with "role" before "content", and adds to `out` without
// clearing it, so a caller can write several messages into one string.
void Message::append_json(std::string& out) const {
  out += R"({"role":)";
  append_string(out, role);
  out += R"(,"content":[)";
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (i > 0) {
      out += ',';
    }
    content[i].append_json(out);
  }
  out += "]}";
}

// ---- Usage ---------------------------------------------------------------------------------

Usage& Usage::operator+=(const Usage& other) {
  input_tokens = saturating_add(input_tokens, other.input_tokens);
  output_tokens = saturating_add(output_tokens, other.output_tokens);
  cache_read_input_tokens = saturating_add(cache_read_input_tokens, other.cache_read_input_tokens);
  cache_creation_input_tokens =
      saturating_add(cache_creation_input_tokens, other.cache_creation_input_tokens);
  return *this;
}

// Everything that went in, whether cached or not: 100 plain, 2000 read from the cache and 300
// written to it give 2400. Output is not counted.
std::uint64_t Usage::input_total() const {
  return saturating_add(saturating_add(input_tokens, cache_read_input_tokens),
                        cache_creation_input_tokens);
}

// The ordered type keeps the fields in the order set here; plain json would sort them and put
// "cache_creation_input_tokens" first.
nlohmann::ordered_json Usage::to_json() const {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["input_tokens"] = input_tokens;
  object["output_tokens"] = output_tokens;
  object["cache_read_input_tokens"] = cache_read_input_tokens;
  object["cache_creation_input_tokens"] = cache_creation_input_tokens;
  return object;
}

namespace {

// Reads the counts and keeps a pointer to the value at fault, so that the callers can give the
// message with or without its place. The pointer goes into `value`, which must outlive the
// Problem.
std::expected<Usage, jr::Problem> read_usage(const json& value) {
  if (!value.is_object()) {
    return std::unexpected(jr::Problem{jr::invalid_type(value, "struct Usage"), &value});
  }
  Usage usage;
  // Each name is paired with the address of its count in the local `usage`, so the loop fills that
  // object directly. A new count needs a row here as well as lines in `+=` and `to_json`.
  const std::array<std::pair<std::string_view, std::uint64_t*>, 4> fields = {{
      {"input_tokens", &usage.input_tokens},
      {"output_tokens", &usage.output_tokens},
      {"cache_read_input_tokens", &usage.cache_read_input_tokens},
      {"cache_creation_input_tokens", &usage.cache_creation_input_tokens},
  }};
  for (const auto& [name, field] : fields) {
    const json* member = jr::member(value, name);
    // An absent count keeps the value `usage` started with, while null is refused: "invalid type:
    // null, expected u64". Members not in the table are ignored.
    if (member == nullptr) {
      continue;
    }
    auto count = jr::u64_value(*member);
    if (!count) {
      return std::unexpected(jr::Problem{std::move(count.error()), member});
    }
    *field = *count;
  }
  return usage;
}

}  // namespace

// Gives the message alone, for a value whose document is not at hand.
std::expected<Usage, std::string> Usage::from_json(const json& value) {
  auto usage = read_usage(value);
  if (!usage) {
    return std::unexpected(std::move(usage.error().message));
  }
  return *usage;
}

// Gives the message with its line and column. `value` is to be a part of `document`, as the place
// of the faulty member is looked up there.
std::expected<Usage, std::string> Usage::from_json(const json& value,
                                                   const support::LocatedJson& document) {
  auto usage = read_usage(value);
  if (!usage) {
    return std::unexpected(jr::placed(document, usage.error()));
  }
  return *usage;
}

void PrintTo(const Usage& usage, std::ostream* out) {
  *out << support::to_compact(usage.to_json());
}

// Counts the bytes of the definition as compact JSON, not characters or tokens: {"name":"a"}
// counts 12. The text is built only to be measured.
std::size_t LlmClient::sent_tool_bytes(const nlohmann::json& definition) const {
  return support::to_compact(definition).size();
}

}  // namespace agent_core::llm
