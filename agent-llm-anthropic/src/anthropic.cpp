/*
 * Turns a model request into JSON, posts it and turns the answer back into a response or a
 * sentence about what went wrong. AnthropicClient::complete builds and serialises the body once
 * and then loops: attempt makes one exchange and sorts its end into a response, a failure worth
 * retrying or a final one. Before a retry the loop waits as long as the Retry-After header asks
 * or, without a readable one, as backoff_delay computes from the try's number and a random factor.
 * The client's members are not changed by a call; the random generator belongs to the thread.
 */
#include "agent_llm_anthropic/anthropic.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>

#include "support/fatal.hpp"
#include "support/json.hpp"
#include "support/random.hpp"
#include "support/utf8.hpp"

namespace agent_llm_anthropic {

namespace asio = boost::asio;
namespace llm = agent_core::llm;
namespace http = support::http;
using nlohmann::json;

namespace {

constexpr std::string_view kCacheControl = "cache_control";
constexpr std::string_view kNoOutput = "(no output)";

// A block as the request carries it; none for what must not go out: unknown kinds, and text
// that is empty or only white space, which the API refuses.
std::optional<json> request_block(const llm::ContentBlock& block) {
  // This check and the next also apply to blocks inside a tool result, because the function calls
  // itself for them.
  if (block.get_if<llm::block::Unknown>() != nullptr) {
    return std::nullopt;
  }
  // Trimming serves the test alone: a text such as " a " goes out with its blanks, while "  " is
  // dropped.
  if (const auto* text = block.get_if<llm::block::Text>();
      text != nullptr && support::utf8::trim_white_space(text->text).empty()) {
    return std::nullopt;
  }
  if (const auto* result = block.get_if<llm::block::ToolResult>(); result != nullptr) {
    json content = json::array();
    for (const auto& inner : result->content) {
      if (auto written = request_block(inner)) {
        content.push_back(std::move(*written));
      }
    }
    // Looks at what is left after filtering, so a result whose single block was blank text gets
    // the placeholder too.
    if (content.empty()) {
      content.push_back(json{{"type", "text"}, {"text", kNoOutput}});
    }
    json object{{"type", "tool_result"},
                {"tool_use_id", result->tool_use_id},
                {"content", std::move(content)}};
    // Written for failures only; a successful result goes out without the key.
    if (result->is_error) {
      object["is_error"] = true;
    }
    return object;
  }
  return block.to_json();
}

json request_message(const llm::Message& message) {
  json content = json::array();
  for (const auto& block : message.content) {
    if (auto written = request_block(block)) {
      content.push_back(std::move(*written));
    }
  }
  return json{{"role", message.role}, {"content", std::move(content)}};
}

bool has_cache_control(const json& element) {
  return element.is_object() && element.contains(kCacheControl);
}

// Gives 0 for anything but an array, which covers a system prompt sent as a plain string.
std::size_t count_marked(const json& array) {
  if (!array.is_array()) {
    return 0;
  }
  return static_cast<std::size_t>(std::count_if(array.begin(), array.end(), has_cache_control));
}

// Returns an empty string when there is nothing but blanks. For " ab " the first kept index is 1
// and the last 2, so 2 - 1 + 1 = 2 characters are copied.
std::string trim(std::string_view text, std::string_view blanks) {
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) {
    return {};
  }
  const std::size_t last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

// The limit quoted comes from Settings, while the one enforced was given to the HTTP client when
// it was built. The two have to be set to the same value for the sentence to be true.
std::string timeout_text(Duration timeout) {
  return fmt::format("Anthropic didn't answer within {}. Check the connection and try again.",
                     http::describe_limit(timeout));
}

// How one attempt ended.
struct Retryable {
  std::string text;
  // The server's Retry-After in seconds; empty when there was none, when it could not be read or
  // when no connection was made.
  std::optional<double> wait_seconds;
};
struct Final {
  std::string text;
};
using AttemptOutcome = std::variant<LlmResponse, Retryable, Final>;

// 408 and 429 are the only 4xx codes that are tried again; 529 falls within the 5xx range.
bool is_retryable_status(std::uint16_t status) {
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

std::optional<std::string> error_detail(std::string_view body) {
  auto parsed = support::parse_strict(body);
  if (!parsed) {
    return std::nullopt;
  }
  const json::json_pointer pointer("/error/message");
  // Asked first because operator[] with a pointer would add nulls to the parsed document, or
  // throw, where the path is missing. A body such as {"error":{"message":"Overloaded"}} passes and
  // yields Overloaded.
  if (!parsed->contains(pointer)) {
    return std::nullopt;
  }
  const json& message = (*parsed)[pointer];
  if (!message.is_string()) {
    return std::nullopt;
  }
  return message.get<std::string>();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The body

json ephemeral() {
  return json{{"type", "ephemeral"}};
}

void mark_last_block(json* message) {
  if (message == nullptr || !message->is_object()) {
    return;
  }
  auto content = message->find("content");
  if (content == message->end() || !content->is_array() || content->empty()) {
    return;
  }
  // Assigning the key replaces a marker the block already has, so marking a block twice still
  // counts once.
  content->back()[kCacheControl] = ephemeral();
}

std::size_t count_cache_breakpoints(const json& body) {
  if (!body.is_object()) {
    return 0;
  }
  std::size_t count = 0;
  if (auto system = body.find("system"); system != body.end()) {
    count += count_marked(*system);
  }
  if (auto tools = body.find("tools"); tools != body.end()) {
    count += count_marked(*tools);
  }
  if (auto messages = body.find("messages"); messages != body.end() && messages->is_array()) {
    for (const auto& message : *messages) {
      if (message.is_object()) {
        if (auto content = message.find("content"); content != message.end()) {
          count += count_marked(*content);
        }
      }
    }
  }
  return count;
}

std::expected<json, std::string> build_body(const LlmRequest& request) {
  const bool cache = request.prompt_cache;
  json messages = json::array();
  for (const auto& message : request.messages) {
    messages.push_back(request_message(message));
  }

  json system;
  // A marker needs an object to sit on, so with caching the system prompt becomes a list of one
  // text block instead of a plain string.
  if (cache) {
    system = json::array(
        {json{{"type", "text"}, {"text", request.system}, {kCacheControl, ephemeral()}}});
  } else {
    system = request.system;
  }

  json tools = json::array();
  for (const auto& tool : request.tools) {
    tools.push_back(tool);
  }
  if (cache && !tools.empty() && tools.back().is_object()) {
    tools.back()[kCacheControl] = ephemeral();
  }

  // Marks the end of the first message and of the last user message. For user, assistant, user
  // these are messages 0 and 2; with the system prompt and the last tool that makes four markers.
  // With a single user message both are message 0, which is marked once.
  if (cache && !messages.empty()) {
    mark_last_block(&messages.front());
    // Tests i before lowering it, so the unsigned index runs from size - 1 down to 0 without
    // wrapping below zero.
    for (std::size_t i = messages.size(); i-- > 0;) {
      const json& role = messages[i]["role"];
      if (role.is_string() && role.get_ref<const std::string&>() == "user") {
        if (i != 0) {
          mark_last_block(&messages[i]);
        }
        break;
      }
    }
  }

  json body{{"model", request.model},
            {"max_tokens", request.max_tokens},
            {"system", std::move(system)},
            {"messages", std::move(messages)}};
  // The API refuses an empty tool list.
  if (!tools.empty()) {
    body["tools"] = std::move(tools);
  }
  // Counted on the finished body, because tools and blocks may bring markers of their own. The
  // steps above add at most four, so a higher count means that some came in with the request.
  const std::size_t markers = count_cache_breakpoints(body);
  if (markers > kMaxCacheBreakpoints) {
    return std::unexpected(
        fmt::format("internal error: the request carries {} cache breakpoints; the API allows {}",
                    markers, kMaxCacheBreakpoints));
  }
  return body;
}

// ---------------------------------------------------------------------------------------------
// Replies

std::string describe_status(std::uint16_t status, std::optional<std::string_view> detail) {
  std::string_view base;
  switch (status) {
    case 400: base = "Anthropic rejected the request"; break;
    case 401: base = "Anthropic rejected the API key"; break;
    case 403: base = "The API key isn't allowed to do this"; break;
    case 404: base = "Anthropic doesn't recognise the model or endpoint"; break;
    case 408: base = "Anthropic timed the request out"; break;
    case 413: base = "The request was too large for Anthropic"; break;
    case 429: base = "Anthropic is rate-limiting this key"; break;
    case 529: base = "Anthropic is overloaded right now"; break;
    default:
      base = status >= 500 && status <= 599 ? "Anthropic had a server error"
                                            : "Anthropic answered with an error";
  }
  // Trimmed so that a detail of mere white space counts as none and no blanks end up before the
  // closing full stop.
  const std::string trimmed = detail ? trim(*detail, " \t\r\n\v\f") : std::string();
  std::string text = trimmed.empty() ? fmt::format("{} (HTTP {})", base, status)
                                     : fmt::format("{} (HTTP {}): {}", base, status, trimmed);
  // The text is never empty, as it contains at least the base sentence and the status. A detail
  // that ends in its own mark, such as "Too long!", gets no second one.
  const char last = text.back();
  if (last != '.' && last != '!' && last != '?') {
    text += '.';
  }
  return text;
}

std::optional<double> parse_retry_after(std::string_view value) {
  // Refuses control characters other than tab, and bytes outside ASCII, before anything is
  // trimmed.
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (c != '\t' && (u < 0x20 || u > 0x7e)) {
      return std::nullopt;
    }
  }
  const std::string text = trim(value, " \t");
  // A view into text, which therefore has to stay alive until the end of the function.
  std::string_view digits = text;
  bool negative = false;
  // from_chars does not accept a leading plus, so the sign is taken off by hand. A second sign, as
  // in "+-5", then fails the digit check below.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // from_chars also reads "inf" and "nan"; a wait is written in digits.
  if (digits.empty() || !(std::isdigit(static_cast<unsigned char>(digits.front())) != 0 ||
                          digits.front() == '.')) {
    return std::nullopt;
  }
  double seconds = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds,
                                            std::chars_format::general);
  // The whole value must be a number: "5 s" stops at the blank and is refused. This may come
  // before the range check, since from_chars moves past the number even when it is out of range.
  if (end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  if (error == std::errc::result_out_of_range) {
    // Too small to tell from zero, or too large for any wait: which one, the exponent says.
    const bool tiny = digits.find("e-") != std::string_view::npos ||
                      digits.find("E-") != std::string_view::npos;
    if (tiny) {
      return 0.0;
    }
    // The value 1e400 becomes the largest double, which complete then finds longer than its limit,
    // so it is not mistaken for an unreadable header. A value of -1e400 gives none.
    return negative ? std::nullopt : std::optional<double>(std::numeric_limits<double>::max());
  }
  if (error != std::errc{} || !std::isfinite(seconds)) {
    return std::nullopt;
  }
  // The number was read without its sign, so "-5" is turned away here while "-0" passes as zero.
  if (negative && seconds != 0) {
    return std::nullopt;
  }
  return seconds;
}

Duration backoff_delay(Duration base, Duration max, std::uint32_t n, double r) {
  // Doubles with each retry: 1, 2, 4, 8. From n = 32 on it stays at 2^32 - 1, which also keeps the
  // shift clear of the width of the type, where it would be undefined.
  const std::uint64_t factor = n >= 32 ? 4294967295ULL : (std::uint64_t{1} << n);
  Duration product;
  // Divides the largest duration instead of multiplying the base, so the test for overflow cannot
  // itself overflow.
  if (base.count() > 0 &&
      static_cast<std::uint64_t>(base.count()) > static_cast<std::uint64_t>(Duration::max().count()) / factor) {
    product = Duration::max();
  } else {
    product = base * static_cast<Duration::rep>(factor);
  }
  // The random factor lies between one half and one. With a base of 1 s, n = 2 and r = 0.5 the
  // delay is 4 x 0.75 = 3 s.
  const double seconds =
      std::chrono::duration<double>(product).count() * (0.5 + 0.5 * r);
  const double limit = std::chrono::duration<double>(max).count();
  // Written as a negation so that a result that is not a number also gives the maximum. What
  // passes is below max and therefore fits the cast that follows.
  if (!(seconds < limit)) {
    return max;
  }
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

std::expected<LlmResponse, std::string> read_success(std::uint16_t status, std::string_view body) {
  auto parsed = support::parse_strict(body);
  if (!parsed) {
    return std::unexpected(fmt::format(
        "Anthropic's reply wasn't readable (HTTP {}, {} bytes that aren't JSON).", status,
        body.size()));
  }
  LlmResponse response;
  // Valid JSON that is not an object counts as a response with nothing in it, not as a failure.
  if (!parsed->is_object()) {
    return response;
  }
  if (auto content = parsed->find("content"); content != parsed->end()) {
    if (!content->is_array()) {
      // Called for its error text alone, which names what was found instead of an array.
      return std::unexpected(fmt::format("Anthropic's reply had unexpected content: {}",
                                         support::expect_array(*content).error().text()));
    }
    response.content.reserve(content->size());
    for (auto& element : *content) {
      // Moves each block out of the parsed tree, so content must not be read again afterwards. One
      // block that cannot be read fails the whole reply.
      auto block = llm::ContentBlock::from_json(std::move(element));
      if (!block) {
        return std::unexpected(
            fmt::format("Anthropic's reply had unexpected content: {}", block.error()));
      }
      response.content.push_back(std::move(*block));
    }
  }
  if (auto stop = parsed->find("stop_reason"); stop != parsed->end() && stop->is_string()) {
    response.stop_reason = stop->get<std::string>();
  }
  if (auto usage = parsed->find("usage"); usage != parsed->end()) {
    // Usage that cannot be read leaves the default counts and does not cost the caller the reply.
    if (auto read = llm::Usage::from_json(*usage)) {
      response.usage = *read;
    }
  }
  return response;
}

// ---------------------------------------------------------------------------------------------
// The client

double thread_jitter() {
  // Seeded on a thread's first call and kept for that thread, so overlapping calls on several
  // threads need no lock.
  thread_local std::mt19937_64 generator = [] {
    std::array<std::uint8_t, 8> seed{};
    if (!support::fill_random(seed)) {
      support::fatal("the operating system's random generator failed");
    }
    std::uint64_t value = 0;
    for (const auto byte : seed) {
      value = (value << 8) | byte;
    }
    return std::mt19937_64(value);
  }();
  // Dropping 11 of 64 bits leaves 53, as many as a double holds exactly. The largest result is
  // (2^53 - 1) / 2^53, just below 1.
  return static_cast<double>(generator() >> 11) * 0x1.0p-53;
}

asio::awaitable<void> timer_wait(Duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

http::Client http_client(Duration connect, Duration total) {
  auto client = http::Client::create(http::Limits{connect, total});
  if (!client) {
    support::fatal("the HTTP client's TLS backend failed to initialise");
  }
  return std::move(*client);
}

AnthropicClient::AnthropicClient(Settings settings, http::Client http, Jitter jitter, Wait wait)
    : settings_(std::move(settings)),
      http_(std::move(http)),
      jitter_(std::move(jitter)),
      wait_(std::move(wait)) {}

namespace {

// One exchange with the server. The client, the settings and the beta value are held by reference,
// so they must outlive the coroutine; complete awaits it directly, which ensures that. The body is
// shared, so a retry does not copy it.
asio::awaitable<AttemptOutcome> attempt(const http::Client& client, const Settings& settings,
                                        std::shared_ptr<const std::string> body,
                                        const std::optional<std::string>& beta) {
  std::vector<http::Header> headers{{"x-api-key", settings.key},
                                    {"anthropic-version", std::string(kApiVersion)},
                                    {"content-type", "application/json"}};
  if (beta) {
    headers.push_back({"anthropic-beta", *beta});
  }
  auto reply = co_await client.post(settings.endpoint, std::move(headers), std::move(body));
  if (!reply) {
    // Of the failures without a reply, only a failed connection is retried. A time-out has already
    // used up the full limit of an attempt: with 180 seconds, four of them would take 12 minutes.
    switch (reply.error().kind) {
      case http::FailureKind::connect:
        co_return Retryable{
            fmt::format("Couldn't connect to Anthropic ({}). Check the internet connection.",
                        reply.error().text),
            std::nullopt};
      case http::FailureKind::timed_out:
        co_return Final{timeout_text(settings.timeout)};
      case http::FailureKind::other:
        co_return Final{fmt::format("The request to Anthropic failed ({}).", reply.error().text)};
    }
  }
  const std::uint16_t status = reply->head.status;
  std::optional<double> wait;
  if (auto header = reply->head.header("retry-after")) {
    wait = parse_retry_after(*header);
  }
  // Checked before the status, so a reply cut off midway is final even when its status, say 503,
  // could be retried.
  if (!reply->body) {
    if (reply->body.error().timed_out) {
      co_return Final{timeout_text(settings.timeout)};
    }
    co_return Final{fmt::format("Anthropic's reply was cut off ({}).", reply->body.error().text)};
  }
  const std::string& text = *reply->body;
  if (status >= 200 && status <= 299) {
    auto response = read_success(status, text);
    if (!response) {
      co_return Final{std::move(response.error())};
    }
    co_return std::move(*response);
  }
  std::string described = describe_status(status, error_detail(text));
  if (is_retryable_status(status)) {
    co_return Retryable{std::move(described), wait};
  }
  co_return Final{std::move(described)};
}

}  // namespace

asio::awaitable<std::expected<LlmResponse, AgentError>> AnthropicClient::complete(
    const LlmRequest& request) {
  auto body = build_body(request);
  if (!body) {
    co_return std::unexpected(AgentError::llm(std::move(body.error())));
  }
  if (settings_.model) {
    (*body)["model"] = *settings_.model;
  }
  // Checked before any connection is made. The message names the problem without quoting the key.
  if (!http::is_valid_header_value(settings_.key)) {
    co_return std::unexpected(AgentError::llm(
        "The request to Anthropic failed (the API key is not a valid header value)."));
  }
  // Serialised once, after the model was replaced, so all tries send the same bytes.
  const auto text = std::make_shared<const std::string>(support::to_compact(*body));
  const double max_seconds = std::chrono::duration<double>(settings_.backoff_max).count();
  for (std::uint32_t n = 0;; ++n) {
    AttemptOutcome outcome = co_await attempt(http_, settings_, text, request.beta);
    if (auto* response = std::get_if<LlmResponse>(&outcome)) {
      co_return std::move(*response);
    }
    if (auto* final = std::get_if<Final>(&outcome)) {
      co_return std::unexpected(AgentError::llm(std::move(final->text)));
    }
    auto& retry = std::get<Retryable>(outcome);
    // n counts the retries already made. With three allowed, n reaches 3 on the fourth try, and
    // the text says "Gave up after 4 tries." The addition is done in 64 bits so that it cannot
    // wrap.
    if (n >= settings_.max_retries) {
      co_return std::unexpected(
          AgentError::llm(fmt::format("{} Gave up after {} tries.", retry.text, n + 1ULL)));
    }
    Duration delay;
    if (retry.wait_seconds) {
      // A wait equal to the limit is still honoured; a longer one ends the call at once. The
      // seconds are rounded down for the text, so 90.7 reads as 90.
      if (*retry.wait_seconds > max_seconds) {
        co_return std::unexpected(AgentError::llm(fmt::format(
            "{} Anthropic asked to wait {:.0f} seconds, which is longer than a task should sit "
            "blocked; try again later.",
            retry.text, std::floor(*retry.wait_seconds))));
      }
      // The check above keeps the value within backoff_max, so the cast cannot overflow. A wait
      // the server asked for is used as it is, without jitter.
      delay = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(*retry.wait_seconds));
    } else {
      delay = backoff_delay(settings_.backoff_base, settings_.backoff_max, n, jitter_());
    }
    co_await wait_(delay);
  }
}

}  // namespace agent_llm_anthropic
