#include "keltopc_host_core/agent/providers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>

#include "support/bytes.hpp"
#include "support/files.hpp"
#include "support/timeout.hpp"
#include "testing/built_path.hpp"
#include "testing/runtime.hpp"
#include "testing/temp_folder.hpp"
#include "testing/tls/refused_port.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
namespace providers = keltopc_host_core::agent::providers;
namespace platform = keltopc_host_core::platform;
using keltopc_host_core::HostError;
using providers::Machine;
using providers::ProviderStore;

// Secrets by name, with lookups that fail on request. Records the names asked for.
class SecretMap final : public platform::SecretStore {
 public:
  void set(std::string name, std::string value) {
    std::lock_guard lock(mutex_);
    secrets_[std::move(name)] = std::move(value);
  }
  void fail() {
    std::lock_guard lock(mutex_);
    failing_ = true;
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

  platform::Result<std::optional<support::SecretBytes>> get(std::string_view name) override {
    std::lock_guard lock(mutex_);
    asked_.emplace_back(name);
    if (failing_) {
      return std::unexpected(HostError::failed("the vault is locked"));
    }
    auto it = secrets_.find(std::string(name));
    if (it == secrets_.end()) {
      return std::optional<support::SecretBytes>();
    }
    return std::optional<support::SecretBytes>(support::SecretBytes(support::as_bytes(it->second)));
  }
  platform::Result<void> put(std::string_view, support::ByteView) override { return {}; }
  platform::Result<void> delete_(std::string_view) override { return {}; }
  platform::Result<support::Bytes> protect(support::ByteView data) override {
    return support::Bytes(data.begin(), data.end());
  }
  platform::Result<support::SecretBytes> unprotect(support::ByteView data) override {
    return support::SecretBytes(data);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> secrets_;
  std::vector<std::string> asked_;
  bool failing_ = false;
};

std::optional<std::string> text_of(const std::optional<support::SecretBytes>& key) {
  if (!key) {
    return std::nullopt;
  }
  return std::string(support::as_text(key->span()));
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class ProviderStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_.environment = [this](std::string_view name) -> std::optional<std::string> {
      std::lock_guard lock(env_mutex_);
      auto it = env_.find(std::string(name));
      return it == env_.end() ? std::nullopt : std::optional(it->second);
    };
  }

  ProviderStore store() { return ProviderStore(dir_ / "SarvinMac", secrets_, machine_); }
  fs::path file() { return dir_ / "SarvinMac" / "provider.json"; }

  const testing::TempFolder dir_{"keltopc-providers-"};
  std::shared_ptr<SecretMap> secrets_ = std::make_shared<SecretMap>();
  Machine machine_;
  std::mutex env_mutex_;
  std::map<std::string, std::string> env_;
};

TEST_F(ProviderStoreTest, ReadsTheChoiceLeniently) {
  struct Case {
    std::optional<std::string> file;
    std::string id;
    std::optional<std::string> model;
  };
  const Case cases[] = {
      {std::nullopt, "claude", std::nullopt},
      {"not json", "claude", std::nullopt},
      {"[]", "claude", std::nullopt},
      {R"({"provider":5,"model":"m"})", "claude", "m"},
      {R"({"provider":""})", "", std::nullopt},
      {R"({"provider":"grok","model":""})", "grok", std::nullopt},
      {R"({"provider":"ollama","model":"llava","key":"k"})", "ollama", "llava"},
      {R"({"provider":"grok","provider":"claude"})", "claude", std::nullopt},
      // As a Windows editor may save the owner's file: with a UTF-8 byte order mark, or as
      // UTF-16 (read as unreadable).
      {"\xEF\xBB\xBF" R"({"provider":"ollama","model":"llava"})", "ollama", "llava"},
      {std::string("\xFF\xFE{\0}\0", 6), "claude", std::nullopt},
  };
  for (const Case& c : cases) {
    std::error_code ignored;
    fs::remove(file(), ignored);
    if (c.file) {
      write(file(), *c.file);
    }
    EXPECT_EQ(store().active_id(), c.id) << c.file.value_or("(none)");
    EXPECT_EQ(store().active_model(), c.model) << c.file.value_or("(none)");
  }
}

TEST_F(ProviderStoreTest, SetActiveWritesOnlyTheProviderAndModel) {
  struct Case {
    std::string provider;
    std::string model;
    std::string bytes;
  };
  const Case cases[] = {
      {"grok", "", "{\n  \"provider\": \"grok\"\n}"},
      {"claude", "claude-sonnet-5", "{\n  \"model\": \"claude-sonnet-5\",\n  \"provider\": \"claude\"\n}"},
      {"", "", "{\n  \"provider\": \"\"\n}"},
  };
  for (const Case& c : cases) {
    write(file(), R"({"provider":"ollama","model":"old","key":"secret","extra":1})");
    store().set_active(c.provider, c.model);
    EXPECT_EQ(read(file()), c.bytes);
    EXPECT_FALSE(fs::exists(file().parent_path() / "provider.tmp"));
  }
  // A missing folder is created.
  fs::remove_all(dir_.path());
  store().set_active("ollama", "llava");
  EXPECT_EQ(store().active_id(), "ollama");
  EXPECT_EQ(store().active_model(), "llava");
}

TEST_F(ProviderStoreTest, FindsKeysInTheEnvironmentFirstThenTheSecretStore) {
  const std::string prefix(providers::kSecretPrefix);
  struct Case {
    const char* provider;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> stored;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {
      {"claude", {{"ANTHROPIC_API_KEY", "sk-ant-env"}}, {{"claude", "stored"}}, "sk-ant-env"},
      {"anthropic", {{"ANTHROPIC_API_KEY", "sk-ant-env"}}, {}, "sk-ant-env"},
      {"claude", {{"ANTHROPIC_API_KEY", "sk-ant"}}, {{"claude", "stored"}}, "stored"},
      {"claude", {{"ANTHROPIC_API_KEY", "other-key"}}, {{"claude", "stored"}}, "stored"},
      {"claude", {{"XAI_API_KEY", "xai"}}, {}, std::nullopt},
      {"grok", {{"XAI_API_KEY", "xai-env"}}, {{"grok", "stored"}}, "xai-env"},
      {"grok", {{"XAI_API_KEY", ""}}, {{"grok", "stored"}}, "stored"},
      {"grok", {{"XAI_API_KEY", "bad\xff"}}, {{"grok", "stored"}}, "stored"},
      {"grok", {{"ANTHROPIC_API_KEY", "sk-ant-env"}}, {}, std::nullopt},
      {"ollama", {{"ANTHROPIC_API_KEY", "sk-ant-env"}, {"XAI_API_KEY", "x"}}, {}, std::nullopt},
      {"openai", {}, {{"openai", "sk-openai"}}, "sk-openai"},
      {"grok", {}, {{"grok", "not\xc3utf8"}}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    {
      std::lock_guard lock(env_mutex_);
      env_ = c.env;
    }
    secrets_ = std::make_shared<SecretMap>();
    for (const auto& [id, value] : c.stored) {
      secrets_->set(prefix + id, value);
    }
    EXPECT_EQ(text_of(store().load_api_key(c.provider)), c.key) << i;
  }
}

TEST_F(ProviderStoreTest, AFailingSecretStoreReadsAsNoKey) {
  secrets_->set(std::string(providers::kSecretPrefix) + "claude", "stored");
  secrets_->fail();
  EXPECT_EQ(text_of(store().load_api_key("claude")), std::nullopt);
  EXPECT_EQ(secrets_->asked(), std::vector<std::string>{"com.brackwel.sarvinmac.helper:claude"});
}

TEST_F(ProviderStoreTest, OnlyTheAnthropicProvidersCanLackAKey) {
  struct Case {
    std::optional<std::string> file;
    std::optional<std::string> key;
    std::string asked;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "com.brackwel.sarvinmac.helper:claude"},
      {R"({"provider":"anthropic"})", std::nullopt, "com.brackwel.sarvinmac.helper:anthropic"},
      {R"({"provider":"ollama"})", "", "com.brackwel.sarvinmac.helper:ollama"},
      {R"({"provider":""})", "", "com.brackwel.sarvinmac.helper:"},
  };
  for (const Case& c : cases) {
    std::error_code ignored;
    fs::remove(file(), ignored);
    if (c.file) {
      write(file(), *c.file);
    }
    secrets_ = std::make_shared<SecretMap>();
    EXPECT_EQ(text_of(store().resolved_key_for_active_provider()), c.key) << c.asked;
    EXPECT_EQ(secrets_->asked(), std::vector<std::string>{c.asked});
  }
  write(file(), R"({"provider":"grok"})");
  secrets_->set("com.brackwel.sarvinmac.helper:grok", "xai-stored");
  EXPECT_EQ(text_of(store().resolved_key_for_active_provider()), "xai-stored");
}

// A probe program's path as the platform's process creation takes it.
std::string probe(const char* built) { return testing::built_path(built).make_preferred().string(); }

#ifndef _WIN32
// The parent process id in /proc/<pid>/stat, or -1. The command name before it is in
// parentheses and may hold blanks, so reading starts after the last ')'. A process that ends
// while it is read makes the read fail, which libstdc++ reports by throwing.
long parent_of(const fs::path& process) {
  std::string stat;
  try {
    std::ifstream in(process / "stat");
    stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return -1;
  }
  const auto close = stat.rfind(')');
  if (close == std::string::npos) {
    return -1;
  }
  std::istringstream fields(stat.substr(close + 1));
  char state = 0;
  long parent = -1;
  fields >> state >> parent;
  return parent;
}

// Whether a child of this process runs the program at `path` (Linux: by /proc). Other test
// programs start the same probe at the same time, so only this process's children count.
bool child_running(const fs::path& path) {
  const auto self = static_cast<long>(::getpid());
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    std::error_code ignored;
    const auto exe = fs::read_symlink(entry.path() / "exe", ignored);
    if (!ignored && exe == fs::canonical(path) && parent_of(entry.path()) == self) {
      return true;
    }
  }
  return false;
}
#endif

TEST(ClaudeCodeProbe, IsTrueOnlyForAProgramThatExitsWithZeroInTime) {
  testing::Runtime runtime;
  EXPECT_TRUE(runtime.run(providers::claude_code_on_path(probe(KELTO_PROBE_EXITS_0))));
  EXPECT_FALSE(runtime.run(providers::claude_code_on_path("keltopc-no-such-program")));

  auto hung = runtime.run(support::with_timeout(std::chrono::milliseconds(500),
                                                providers::claude_code_on_path(probe(KELTO_PROBE_SLEEPS))));
  EXPECT_FALSE(hung.has_value());
#ifndef _WIN32
  EXPECT_FALSE(child_running(testing::built_path(KELTO_PROBE_SLEEPS)));  // ended and reaped at the limit
#endif
}

TEST(OllamaProbe, ConnectsToTheGivenLoopbackPort) {
  testing::Runtime runtime;
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listener(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const auto open_port = listener.local_endpoint().port();
  EXPECT_TRUE(runtime.run(providers::ollama_running(open_port, std::chrono::seconds(20))));
  const testing::RefusedPort refused;
  EXPECT_FALSE(
      runtime.run(providers::ollama_running(refused.port(), std::chrono::milliseconds(500))));
}

TEST_F(ProviderStoreTest, ListsTheFourProvidersWithWhatWasFound) {
  testing::Runtime runtime;
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listener(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const auto open_port = listener.local_endpoint().port();

  machine_.claude_program = probe(KELTO_PROBE_EXITS_0);
  machine_.ollama_port = open_port;
  // Starting a program can take longer than the real limit on a loaded machine (or under an
  // emulator); what is checked here is the list, not the limit.
  machine_.probe_limit = std::chrono::seconds(20);
  secrets_->set("com.brackwel.sarvinmac.helper:claude", "stored");
  EXPECT_EQ(
      runtime.run(store().available_json()),
      "[{\"id\":\"claude-code\",\"name\":\"Claude subscription\",\"detail\":\"Uses Claude Code on "
      "this PC \xe2\x80\x94 no API key\",\"available\":true,\"needsKey\":false},"
      "{\"id\":\"claude\",\"name\":\"Claude API\",\"detail\":\"Fastest \xe2\x80\x94 native tool "
      "use\",\"available\":true,\"needsKey\":true},"
      "{\"id\":\"grok\",\"name\":\"Grok 4.5\",\"detail\":\"xAI \xe2\x80\x94 needs "
      "XAI_API_KEY\",\"available\":true,\"needsKey\":true},"
      "{\"id\":\"ollama\",\"name\":\"Local model\",\"detail\":\"Ollama is running on this "
      "PC\",\"available\":true,\"needsKey\":false}]");

  const testing::RefusedPort refused;
  machine_.ollama_port = refused.port();
  machine_.claude_program = probe(KELTO_PROBE_SLEEPS);
  machine_.probe_limit = providers::kProbeLimit;
  secrets_ = std::make_shared<SecretMap>();
  EXPECT_EQ(
      runtime.run(store().available_json()),
      "[{\"id\":\"claude-code\",\"name\":\"Claude subscription\",\"detail\":\"Claude Code "
      "isn\xe2\x80\x99t installed on this PC\",\"available\":false,\"needsKey\":false},"
      "{\"id\":\"claude\",\"name\":\"Claude API\",\"detail\":\"No API key found on this "
      "PC\",\"available\":false,\"needsKey\":true},"
      "{\"id\":\"grok\",\"name\":\"Grok 4.5\",\"detail\":\"xAI \xe2\x80\x94 needs "
      "XAI_API_KEY\",\"available\":true,\"needsKey\":true},"
      "{\"id\":\"ollama\",\"name\":\"Local model\",\"detail\":\"Start Ollama with a vision "
      "model\",\"available\":false,\"needsKey\":false}]");
}

}  // namespace
