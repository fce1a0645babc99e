#include "testing/agent/mock_model_server.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

namespace testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// 64 MiB. Beast's own limit for a request body is 1 MiB, and a larger request would end the
// session with a read error.
constexpr std::size_t kBodyLimit = 64 * 1024 * 1024;
// Makes awaited operations hand back their error code as the first tuple element instead of
// throwing.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Ends the test process when set-up fails. The length is passed to the format because a
// string_view need not end in a null byte.
[[noreturn]] void give_up(std::string_view what) {
  std::fprintf(stderr, "MockModelServer: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// Compares header names without regard to ASCII case: 'X' is 88, and 88 + 32 is 120, 'x'. Names of
// different lengths are unequal.
bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// ---- A certificate authority made for one server ---------------------------------------------

struct TestAuthority {
  // The certificate a client has to trust. The authority's private key is not kept, so nothing
  // more can be signed once make_authority returns.
  std::string ca_pem;
  // The server's own certificate; with the key below it is loaded into the TLS context.
  std::string cert_pem;
  std::string key_pem;
};

// Turns an OpenSSL free function into a deleter type. The function is part of the type, so the
// unique_ptr has no pointer to it to store.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;

KeyPtr new_key() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) {
    give_up("could not make a key");
  }
  return key;
}

// Appends one extension, built from OpenSSL's configuration text. Some values, such as the key
// identifiers, are worked out from the certificates in ctx, so those must be filled in far enough
// first.
void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (extension == nullptr || X509_add_ext(cert, extension, -1) != 1) {
    give_up(fmt::format("could not add the certificate extension {}", value));
  }
  // X509_add_ext stores a copy, so this one still has to be freed.
  X509_EXTENSION_free(extension);
}

// A certificate for `key`, signed by `issuer_key` (and named after `issuer`, or itself). A leaf
// (one with an issuer) names `alt_names`.
CertPtr new_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                 long serial, const char* alt_names = nullptr) {
  CertPtr cert(X509_new());
  // The version field counts from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, so a clock that is slightly behind still accepts it; the end is a year
  // from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 365);
  X509_set_pubkey(cert.get(), key);
  // Points into the certificate, so adding the entry below changes the certificate itself; it is
  // not freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // Must follow the entry above: a certificate that is its own issuer copies its finished subject
  // name here.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  // Hashes the public key, which is why X509_set_pubkey comes earlier. Leaves need this on their
  // issuer as well, for the identifier below.
  add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Copies the issuer's subject key identifier; "always" makes a missing one an error instead of
    // leaving it out.
    add_extension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
    add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
    // Clients check the host against these names, so a leaf must be given alt_names.
    add_extension(cert.get(), &ctx, NID_subject_alt_name, alt_names);
  }
  // Signing comes last because the signature covers the fields and extensions set above. It
  // returns the signature's size, or 0 on failure.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) {
    give_up("could not sign a certificate");
  }
  return cert;
}

// Runs an OpenSSL PEM writer, which returns 1 on success, against a memory BIO and gives back the
// text.
template <class Write>
std::string pem(Write write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) {
    give_up("could not write PEM");
  }
  BUF_MEM* memory = nullptr;
  // The buffer still belongs to the BIO, so the text is copied out before the BIO is freed on
  // return.
  BIO_get_mem_ptr(bio.get(), &memory);
  return std::string(memory->data, memory->length);
}

// Makes the certificates for one server. The authority given out is made in each case; the leaf
// kind decides who signs the leaf and which host it names.
TestAuthority make_authority(MockModelServer::Leaf leaf) {
  using Leaf = MockModelServer::Leaf;
  const KeyPtr ca_key = new_key();
  const CertPtr ca = new_cert(ca_key.get(), "Kelto test authority", nullptr, ca_key.get(), 1);
  // The authority that signs the leaf: the one given out, or a stranger.
  KeyPtr stranger_key;
  CertPtr stranger;
  if (leaf == Leaf::UnknownAuthority) {
    stranger_key = new_key();
    // Same name and serial as the real authority but another key, so a client that trusts ca_pem
    // sees an issuer name it knows and a signature that does not fit it.
    stranger = new_cert(stranger_key.get(), "Kelto test authority", nullptr, stranger_key.get(), 1);
  }
  X509* issuer = stranger ? stranger.get() : ca.get();
  EVP_PKEY* issuer_key = stranger ? stranger_key.get() : ca_key.get();
  const bool other_name = leaf == Leaf::AnotherName;
  const KeyPtr key = new_key();
  const CertPtr cert = new_cert(key.get(), other_name ? "other.example" : "localhost", issuer,
                                issuer_key, 2,
                                other_name ? "DNS:other.example" : "DNS:localhost,IP:127.0.0.1");
  return TestAuthority{
      .ca_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); }),
      .cert_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); }),
      .key_pem = pem([&](BIO* b) {
        // No cipher and no passphrase: the key is written in the clear, so the TLS context can
        // load it without a password callback.
        return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      }),
  };
}

constexpr std::string_view kMessages = "/v1/messages";
constexpr std::string_view kChat = "/v1/chat/completions";

// The target is compared whole, so a path with a query string does not match and gets the 404
// reply.
bool is_model_path(const RecordedRequest& request) {
  return request.method == "POST" && (request.target == kMessages || request.target == kChat);
}

// ---- What the services check before they answer ----------------------------------------------

using nlohmann::json;

// Their error bodies: Anthropic's {"type":"error","error":{...},"request_id":...}, OpenAI's
// {"error":{"message","type","param","code"}}.
MockReply anthropic_error(unsigned status, std::string_view type, std::string_view message) {
  const json body{{"type", "error"},
                  {"error", {{"type", type}, {"message", message}}},
                  {"request_id", "req_011CMockModelServer"}};
  return MockReply::json(body.dump(), status);
}

MockReply openai_error(unsigned status, std::string_view message, const json& param,
                       const json& code) {
  const json body{{"error",
                   {{"message", message},
                    {"type", "invalid_request_error"},
                    {"param", param},
                    {"code", code}}}};
  return MockReply::json(body.dump(), status);
}

// Counts members named cache_control at any depth, stepping through objects and arrays. A body
// with one on a system block and one on a tool gives 2.
std::size_t count_cache_markers(const json& value) {
  std::size_t count = 0;
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      count += (name == "cache_control" ? 1 : 0) + count_cache_markers(member);
    }
  } else if (value.is_array()) {
    for (const auto& item : value) {
      count += count_cache_markers(item);
    }
  }
  return count;
}

// Allows parameters after a semicolon, as in "application/json; charset=utf-8", but not a longer
// type that merely starts the same way.
bool is_json_type(const RecordedRequest& request) {
  const auto type = request.header("content-type");
  return type && (*type == "application/json" || type->starts_with("application/json;"));
}

// The first check that fails decides the reply: key, version header, body, then cache markers.
// std::nullopt means the request may go on to the script.
std::optional<MockReply> anthropic_refusal(const RecordedRequest& request, const std::string& key) {
  const auto given = request.header("x-api-key");
  if (!given) {
    return anthropic_error(401, "authentication_error", "x-api-key header is required");
  }
  if (*given != key) {
    return anthropic_error(401, "authentication_error", "invalid x-api-key");
  }
  if (!request.header("anthropic-version")) {
    return anthropic_error(400, "invalid_request_error", "anthropic-version: header is required");
  }
  // With exceptions off, broken JSON gives a discarded value. That is not an object, so it takes
  // the same branch as a body that is a list or a number.
  const json body = json::parse(request.body, nullptr, false);
  if (!is_json_type(request) || !body.is_object()) {
    return anthropic_error(400, "invalid_request_error",
                           "The request body is not valid JSON: expected a JSON object.");
  }
  // Four markers pass; the fifth is refused.
  if (const std::size_t markers = count_cache_markers(body); markers > 4) {
    return anthropic_error(
        400, "invalid_request_error",
        fmt::format("A maximum of 4 blocks with cache_control may be provided. Found {}.", markers));
  }
  return std::nullopt;
}

// The chat completions API's bound on the functions of one request.
constexpr std::size_t kMaxOpenAiTools = 128;

// Where in `schema` an array schema has no "items", as the API names the place: the keys on
// the way to it ("'properties', 'tags'"); none when every array schema has its items.
std::optional<std::string> array_without_items(const json& schema, const std::string& context) {
  // A schema may also be true or false, and a missing one arrives as null; neither has anything to
  // look into.
  if (!schema.is_object()) {
    return std::nullopt;
  }
  // The type can be one name or a list such as ["array", "null"]; both forms count as an array
  // schema.
  const auto type = schema.find("type");
  const bool array =
      type != schema.end() &&
      (*type == "array" ||
       (type->is_array() && std::find(type->begin(), type->end(), json("array")) != type->end()));
  // Checked before going deeper, so the outermost array without items is the one reported.
  if (array && !schema.contains("items")) {
    return context;
  }
  // Adds a key to the place so far: from an empty context "properties" gives "'properties'", and
  // from "'items'" it gives "'items', 'properties'".
  const auto within = [&](std::string_view key) {
    return context.empty() ? fmt::format("'{}'", key) : fmt::format("{}, '{}'", context, key);
  };
  for (const auto& [key, value] : schema.items()) {
    // Members here are schemas under names of the caller's choosing, so each name goes into the
    // context but is not read as a keyword. A property called "items" is therefore not mistaken
    // for the items of an array.
    if (key == "properties" || key == "$defs" || key == "definitions" ||
        key == "patternProperties") {
      if (!value.is_object()) {
        continue;
      }
      for (const auto& [name, member] : value.items()) {
        if (auto found = array_without_items(member, within(key) + fmt::format(", '{}'", name))) {
          return found;
        }
      }
    } else if (key == "anyOf" || key == "oneOf" || key == "allOf" || key == "prefixItems") {
      // These hold lists of schemas, placed by an unquoted index, as in "'anyOf', 0". A value that
      // is not an array ends the loop before it starts.
      for (std::size_t i = 0; value.is_array() && i < value.size(); ++i) {
        if (auto found = array_without_items(value[i], within(key) + fmt::format(", {}", i))) {
          return found;
        }
      }
    } else if (key == "items" || key == "additionalProperties" || key == "not") {
      if (auto found = array_without_items(value, within(key))) {
        return found;
      }
    }
  }
  return std::nullopt;
}

std::optional<MockReply> openai_tools_refusal(const json& tools) {
  // A request without tools arrives here as null and passes.
  if (!tools.is_array()) {
    return std::nullopt;
  }
  // Exactly 128 tools pass; 129 are refused.
  if (tools.size() > kMaxOpenAiTools) {
    return openai_error(400,
                        fmt::format("Invalid 'tools': array too long. Expected an array with "
                                    "maximum length {}, but got an array with length {} instead.",
                                    kMaxOpenAiTools, tools.size()),
                        "tools", "array_above_max_length");
  }
  for (std::size_t i = 0; i < tools.size(); ++i) {
    // value() throws on anything but an object, so the entry's type is checked first. An entry
    // without a function becomes null and is skipped.
    const json function = tools[i].is_object() ? tools[i].value("function", json()) : json();
    if (!function.is_object()) {
      continue;
    }
    // A function without parameters yields null, which has no array to report.
    if (auto context = array_without_items(function.value("parameters", json()), "")) {
      return openai_error(
          400,
          fmt::format("Invalid schema for function '{}': In context=({}), array schema missing "
                      "items.",
                      function.value("name", std::string()), *context),
          fmt::format("tools[{}].function.parameters", i), "invalid_function_parameters");
    }
  }
  return std::nullopt;
}

// Checks the key, the body, images in tool messages and then the tools; the first failure gives
// the reply, and std::nullopt lets the request through.
std::optional<MockReply> openai_refusal(const RecordedRequest& request, const std::string& key) {
  const auto authorization = request.header("authorization");
  if (!authorization || !authorization->starts_with("Bearer ")) {
    return openai_error(401,
                        "You didn't provide an API key. You need to provide your API key in an "
                        "Authorization header using Bearer auth (i.e. Authorization: Bearer "
                        "YOUR_KEY).",
                        nullptr, nullptr);
  }
  // Skips the seven characters of "Bearer ", space included; the rest must equal the key exactly.
  if (authorization->substr(7) != key) {
    return openai_error(401, "Incorrect API key provided.", nullptr, "invalid_api_key");
  }
  const json body = json::parse(request.body, nullptr, false);
  if (!is_json_type(request) || !body.is_object()) {
    return openai_error(400,
                        "We could not parse the JSON body of your request. The OpenAI API "
                        "expects a JSON payload.",
                        nullptr, nullptr);
  }
  // Reading an absent key from a const json is not allowed, hence the contains check. The
  // reference keeps the resulting temporary alive to the end of the function.
  const json& messages = body.contains("messages") ? body["messages"] : json();
  for (std::size_t i = 0; messages.is_array() && i < messages.size(); ++i) {
    const json& message = messages[i];
    // Looks just at tool messages whose content is a list; plain text content has no parts to
    // check. The null default makes a missing role differ from "tool" instead of throwing.
    if (!message.is_object() || message.value("role", json()) != "tool" ||
        !message.contains("content") || !message["content"].is_array()) {
      continue;
    }
    for (const json& part : message["content"]) {
      if (part.is_object() && part.value("type", json()) == "image_url") {
        return openai_error(
            400,
            fmt::format("Invalid 'messages[{}]'. Image URLs are only allowed for messages with "
                        "role 'user', but this message with role 'tool' contains an image URL.",
                        i),
            fmt::format("messages[{}]", i), "invalid_value");
      }
    }
  }
  return openai_tools_refusal(body.contains("tools") ? body["tools"] : json());
}

// Relies on is_model_path having passed: a target other than the messages path is taken for chat
// completions.
std::optional<MockReply> refusal(const RecordedRequest& request, const std::string& key) {
  return request.target == kMessages ? anthropic_refusal(request, key)
                                     : openai_refusal(request, key);
}

// The reply's body in chunks of about a third of it (at least one byte each), then the last.
std::string chunked_body(std::string_view body) {
  std::string out;
  // Ten bytes give a size of 3 and so chunks of 3, 3, 3 and 1. For a body of one or two bytes the
  // division gives 0, and without the minimum the loop would not advance.
  const std::size_t size = std::max<std::size_t>(1, body.size() / 3);
  for (std::size_t at = 0; at < body.size(); at += size) {
    const std::string_view chunk = body.substr(at, size);
    // The size line is in hex: a chunk of 26 bytes starts with "1a". An empty body skips the loop
    // and sends just the closing chunk.
    out += fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
  }
  return out + "0\r\n\r\n";
}

}  // namespace

MockReply MockReply::json(std::string body, unsigned status) {
  return MockReply{.status = status,
                   .headers = {{"content-type", "application/json"}},
                   .body = std::move(body)};
}

// Finds the name in either case and returns a copy of the first match; later fields of the same
// name are not seen.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

// ---- The server ------------------------------------------------------------------------------

class MockModelServer::Impl {
 public:
  // Has the server listening before it returns, so port() is valid and a client can connect at
  // once. Failures abort through give_up.
  Impl(Transport transport, Leaf leaf) : transport_(transport), acceptor_(io_) {
    if (transport_ == Transport::Tls) {
      authority_ = make_authority(leaf);
      tls_.emplace(asio::ssl::context::tls_server);
      boost::system::error_code ec;
      tls_->use_certificate_chain(asio::buffer(authority_.cert_pem), ec);
      if (!ec) {
        tls_->use_private_key(asio::buffer(authority_.key_pem), asio::ssl::context::pem, ec);
      }
      if (ec) {
        give_up(fmt::format("TLS set-up failed: {}", ec.message()));
      }
    }
    // Port 0 lets the system pick a free one, so several servers can run side by side; the number
    // is read back below.
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    boost::system::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) {
      acceptor_.bind(endpoint, ec);
    }
    if (!ec) {
      acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
      give_up(fmt::format("cannot listen on 127.0.0.1: {}", ec.message()));
    }
    port_ = acceptor_.local_endpoint().port();
    // Queued before the thread starts, because run() returns at once when the io_context has no
    // work.
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  ~Impl() {
    // Makes run() return without waiting for open connections. The join must follow, as the thread
    // uses the members that are destroyed next.
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  Transport transport() const { return transport_; }
  const std::string& ca_pem() const { return authority_.ca_pem; }

  void push(MockReply reply) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
  }

  void respond_with(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }

  // Until this is called key_ is empty and requests go to the script unchecked.
  void check_requests(std::string key) {
    std::lock_guard lock(mutex_);
    key_ = std::move(key);
  }

  void release_stalls() {
    // The list has no lock, so the work moves to the server's thread. Cancelling just queues the
    // waiting session to resume, so no entry leaves the list during the loop. A stall that begins
    // later is not released by this.
    asio::post(io_, [this] {
      for (auto* timer : stalls_) {
        timer->cancel();
      }
    });
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Counts the requests since the server started, not new ones, so it returns at once if enough
  // have come. False means the limit passed first.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kAwait);
      if (ec) {
        co_return;
      }
      // Each connection gets its own coroutine, so a stalled one does not keep others from being
      // served on the single thread.
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    // A client that goes away mid-exchange is part of what these tests do.
    try {
      if (tls_) {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
        auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kAwait);
        // After a failed handshake the stream is dropped, and no request is recorded.
        if (!ec) {
          co_await session(stream);
        }
      } else {
        co_await session(socket);
      }
    } catch (const std::exception&) {
    }
  }

  // Serves one connection, plain or TLS, until an error, a fault or a request that does not keep
  // it alive. Returning lets serve destroy the stream, which closes the socket.
  template <class Stream>
  asio::awaitable<void> session(Stream& stream) {
    // Lives across requests because a read may already take in the start of the next one.
    boost::beast::flat_buffer buffer;
    for (;;) {
      // A parser handles one message, so each round needs a new one.
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, kAwait);
      // The client closing the connection between requests ends the session here too.
      if (ec) {
        co_return;
      }
      auto request = parser.release();
      // Moves out the body alone; the request's header fields and keep-alive setting are still
      // read below.
      RecordedRequest recorded{std::string(request.method_string()), std::string(request.target()),
                               {}, std::move(request.body())};
      for (const auto& field : request) {
        recorded.headers.emplace_back(field.name_string(), field.value());
      }
      // Recorded before anything is sent, so a client that has its reply can already find the
      // request in requests().
      const MockReply reply = record(std::move(recorded));

      switch (reply.fault) {
        case MockReply::Fault::Close:
          co_return;
        case MockReply::Fault::Stall: {
          // Set so far ahead that in practice just a cancel ends the wait.
          asio::steady_timer timer(io_, asio::steady_timer::time_point::max());
          stalls_.push_back(&timer);
          [[maybe_unused]] auto [waited] = co_await timer.async_wait(kAwait);
          // The timer is local to this block, so its pointer must leave the list before it does.
          // The connection then ends without a reply.
          std::erase(stalls_, &timer);
          co_return;
        }
        case MockReply::Fault::CutBody: {
          std::string head = status_and_headers(reply);
          // Announces the full length but sends half: a body of 10 bytes claims 10 and delivers 5
          // before the connection drops.
          head += fmt::format("content-length: {}\r\n\r\n", reply.body.size());
          head.append(reply.body, 0, reply.body.size() / 2);
          [[maybe_unused]] auto [written, w] = co_await asio::async_write(stream, asio::buffer(head), kAwait);
          co_return;
        }
        case MockReply::Fault::None: {
          // Framed by hand, so the transfer-encoding header and the blank line are added here and
          // not by Beast.
          if (reply.chunked) {
            std::string bytes = status_and_headers(reply);
            bytes += request.keep_alive() ? "transfer-encoding: chunked\r\n\r\n"
                                          : "transfer-encoding: chunked\r\nconnection: close\r\n\r\n";
            bytes += chunked_body(reply.body);
            auto [written, w] = co_await asio::async_write(stream, asio::buffer(bytes), kAwait);
            // An error code converts to true when it holds an error, so this closes after a failed
            // write as well as when the client asked for it.
            if (written || !request.keep_alive()) {
              co_await close(stream);
              co_return;
            }
            // Leaves the switch but not the loop, so the next request is read from the same
            // connection.
            break;
          }
          http::response<http::string_body> response(http::int_to_status(reply.status), 11);
          // Sets the number as given, which keeps a status that Beast has no name for.
          response.result(reply.status);
          for (const auto& [name, value] : reply.headers) {
            // insert adds a field even if the name is present, so a reply can carry the same
            // header twice.
            response.insert(name, value);
          }
          response.body() = reply.body;
          // Works out content-length from the body, so it must come after the body is set.
          response.prepare_payload();
          response.keep_alive(request.keep_alive());
          auto [written, w] = co_await http::async_write(stream, response, kAwait);
          if (written || !request.keep_alive()) {
            co_await close(stream);
            co_return;
          }
        }
      }
    }
  }

  // Leaves out the blank line that ends the headers, so the caller can add its own framing fields
  // first.
  static std::string status_and_headers(const MockReply& reply) {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status,
                                   std::string_view(http::obsolete_reason(
                                       http::int_to_status(reply.status))));
    for (const auto& [name, value] : reply.headers) {
      head += fmt::format("{}: {}\r\n", name, value);
    }
    return head;
  }

  // Ends just the sending side, so the client reads the reply and then the end of the stream. An
  // error is ignored, as the client may already be gone. There is nothing to await, but co_return
  // makes this a coroutine like the TLS overload.
  static asio::awaitable<void> close(tcp::socket& socket) {
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    co_return;
  }

  static asio::awaitable<void> close(asio::ssl::stream<tcp::socket>& stream) {
    // Sends the TLS closing message, by which a client tells a finished stream from one that was
    // cut off.
    [[maybe_unused]] auto [ec] = co_await stream.async_shutdown(kAwait);
  }

  // Picks the reply and stores the request under one lock, so replies are used in the order
  // requests are stored. Unknown paths and refused requests are answered first and do not use up a
  // queued reply, but they are still recorded.
  MockReply record(RecordedRequest request) {
    std::lock_guard lock(mutex_);
    MockReply reply;
    if (!is_model_path(request)) {
      reply = MockReply::json(R"({"error":"not found"})", 404);
    } else if (auto refused = key_ ? refusal(request, *key_) : std::nullopt) {
      reply = std::move(*refused);
    } else if (!replies_.empty()) {
      reply = std::move(replies_.front());
      replies_.pop_front();
    } else if (responder_) {
      // Runs on the server's thread with mutex_ held, so a responder that called push() or
      // requests() would lock the mutex twice.
      reply = responder_(request);
    } else {
      reply = MockReply::json(R"({"error":"no scripted reply"})", 500);
    }
    // Moved just after the responder has read it.
    requests_.push_back(std::move(request));
    arrived_.notify_all();
    return reply;
  }

  // Declared before the io_context: the connections it still holds when it is destroyed use
  // the TLS context and the script.
  const Transport transport_;
  // Stays empty for a plain server.
  TestAuthority authority_;
  std::optional<asio::ssl::context> tls_;
  // Guards the members below it down to requests_; the test's threads and the server's thread
  // share them.
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<MockReply> replies_;
  Responder responder_;
  std::optional<std::string> key_;
  std::vector<RecordedRequest> requests_;
  // Touched only on the server's thread.
  std::list<asio::steady_timer*> stalls_;

  asio::io_context io_;
  // Built on io_, so it must be declared after it.
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  // Started at the end of the constructor, when the members it uses are ready.
  std::thread thread_;
};

MockModelServer::MockModelServer(Transport transport, Leaf leaf)
    : impl_(std::make_unique<Impl>(transport, leaf)) {}
// Defined here, where Impl is a complete type, as the unique_ptr needs in order to delete it.
MockModelServer::~MockModelServer() = default;

std::uint16_t MockModelServer::port() const { return impl_->port(); }

// Uses the address and not localhost, so over TLS the client checks it against the IP entry in the
// certificate.
std::string MockModelServer::base_url() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->transport() == Transport::Tls ? "https" : "http",
                     impl_->port());
}

// Empty unless the transport is TLS. The reference is good for as long as the server lives.
const std::string& MockModelServer::ca_pem() const { return impl_->ca_pem(); }
void MockModelServer::push(MockReply reply) { impl_->push(std::move(reply)); }
void MockModelServer::respond_with(Responder responder) {
  impl_->respond_with(std::move(responder));
}
void MockModelServer::check_requests(std::string key) { impl_->check_requests(std::move(key)); }
void MockModelServer::release_stalls() { impl_->release_stalls(); }
std::vector<RecordedRequest> MockModelServer::requests() const { return impl_->requests(); }
bool MockModelServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) {
  return impl_->wait_for_requests(count, limit);
}

}  // namespace testing
