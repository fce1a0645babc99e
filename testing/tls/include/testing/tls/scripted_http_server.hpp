// A scripted HTTP server for tests of HTTP clients: it listens on a loopback port, plain or with
// TLS, and hands every accepted connection in turn to the test's script on its own thread. The
// script reads the request bytes and writes whatever bytes the test wants, so heads, bodies,
// stalls and cut connections are all exact.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "testing/tls/test_authority.hpp"

namespace testing {

class ScriptedHttpServer {
 public:
  class Connection {
   public:
    // The request's head and body, read by its Content-Length; empty when the client closed
    // first.
    std::string read_request() {
      boost::system::error_code error;
      const std::size_t head_end = tls_ ? boost::asio::read_until(*tls_, buffer_, "\r\n\r\n", error)
                                        : boost::asio::read_until(plain_, buffer_, "\r\n\r\n", error);
      if (error) {
        return {};
      }
      std::string text(boost::asio::buffers_begin(buffer_.data()),
                       boost::asio::buffers_begin(buffer_.data()) + head_end);
      buffer_.consume(head_end);
      std::size_t length = 0;
      if (const auto at = text.find("\r\nContent-Length: "); at != std::string::npos) {
        const char* start = text.data() + at + 18;
        std::from_chars(start, text.data() + text.size(), length);
      }
      if (buffer_.size() < length) {
        if (tls_) {
          boost::asio::read(*tls_, buffer_, boost::asio::transfer_exactly(length - buffer_.size()),
                            error);
        } else {
          boost::asio::read(plain_, buffer_, boost::asio::transfer_exactly(length - buffer_.size()),
                            error);
        }
      }
      const std::size_t take = std::min(length, buffer_.size());
      text.append(boost::asio::buffers_begin(buffer_.data()),
                  boost::asio::buffers_begin(buffer_.data()) + take);
      buffer_.consume(take);
      return text;
    }

    bool write(std::string_view bytes) {
      boost::system::error_code error;
      if (tls_) {
        boost::asio::write(*tls_, boost::asio::buffer(bytes), error);
      } else {
        boost::asio::write(plain_, boost::asio::buffer(bytes), error);
      }
      return !error;
    }

    // Blocks until the client closes the connection; true when it did so (rather than the
    // connection failing on this side).
    bool wait_for_close() {
      char byte;
      for (;;) {
        boost::system::error_code error;
        if (tls_) {
          tls_->read_some(boost::asio::buffer(&byte, 1), error);
        } else {
          plain_.read_some(boost::asio::buffer(&byte, 1), error);
        }
        if (error) {
          return true;
        }
      }
    }

   private:
    friend class ScriptedHttpServer;
    explicit Connection(boost::asio::ip::tcp::socket socket) : plain_(std::move(socket)) {}

    boost::asio::ip::tcp::socket plain_;
    std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls_;
    boost::asio::streambuf buffer_;
  };

  using Script = std::function<void(Connection&)>;

  // `identity`: serve TLS with it; none: plain HTTP. `handshake`: with TLS, whether to take
  // part in the handshake at all (false leaves the client waiting for it).
  ScriptedHttpServer(Script script, std::optional<ServerIdentity> identity = std::nullopt,
                 bool handshake = true)
      : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        tls_context_(boost::asio::ssl::context::tls_server),
        script_(std::move(script)),
        tls_(identity.has_value()),
        handshake_(handshake) {
    if (identity) {
      tls_context_.use_certificate_chain(
          boost::asio::buffer(identity->certificate_pem.data(), identity->certificate_pem.size()));
      tls_context_.use_private_key(
          boost::asio::buffer(identity->key_pem.data(), identity->key_pem.size()),
          boost::asio::ssl::context::pem);
    }
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }

  ~ScriptedHttpServer() {
    stopping_ = true;
    // Wakes the blocking accept.
    boost::system::error_code ignored;
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ignored);
    thread_.join();
  }

  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  [[nodiscard]] unsigned short port() const { return port_; }
  [[nodiscard]] std::string url(std::string_view host = "127.0.0.1",
                                std::string_view path = "/v1/messages") const {
    return std::string(tls_ ? "https://" : "http://") + std::string(host) + ":" +
           std::to_string(port_) + std::string(path);
  }
  // Connections handed to the script so far.
  [[nodiscard]] int connections() const { return connections_; }

 private:
  void serve() {
    while (!stopping_) {
      boost::system::error_code error;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, error);
      if (error || stopping_) {
        continue;
      }
      Connection connection(std::move(socket));
      if (tls_) {
        if (!handshake_) {
          connection.wait_for_close();
          continue;
        }
        connection.tls_.emplace(connection.plain_, tls_context_);
        connection.tls_->handshake(boost::asio::ssl::stream_base::server, error);
        if (error) {
          continue;
        }
      }
      ++connections_;
      script_(connection);
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ssl::context tls_context_;
  Script script_;
  bool tls_;
  bool handshake_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace testing
