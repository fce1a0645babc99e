// The agent's conversation on the hot paths of every step: reading a model reply (strict parse
// plus the block and usage readers) against nlohmann's own parse of the same text, and writing
// a request that carries seven screenshots against dumping the same value built beforehand.
// Also a run's tool registry filled as a tool server's registration fills it, with 1,000 tools
// and with 20,000, against a hash set of the same names: the time per tool should grow no more
// than the set's does as the tools outgrow the caches. And the briefing's redaction of pages of
// 16 KiB and 128 KiB, whose time per byte should not grow with the page.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

#include "agent_core/briefing.hpp"
#include "agent_core/json_read.hpp"
#include "agent_core/llm.hpp"
#include "agent_core/tool.hpp"
#include "support/json.hpp"
#include "timing_reporter.hpp"

namespace {

using agent_core::llm::ContentBlock;
using agent_core::llm::Message;
using agent_core::llm::Usage;
using nlohmann::json;

// A reply of 240 blocks, about 54 KB: text blocks with prose and escapes, tool uses of the
// computer tool and of other tools, and a thinking block at the start.
const std::string& reply_text() {
  static const std::string text = [] {
    json content = json::array();
    content.push_back({{"type", "thinking"},
                       {"thinking", std::string(3000, 't')},
                       {"signature", std::string(200, 's')}});
    for (int i = 1; i < 240; ++i) {
      if (i % 3 == 0) {
        content.push_back(
            {{"type", "text"},
             {"text", "Step " + std::to_string(i) +
                          ": the \"Save\" dialog is open; I will type the file name and press "
                          "Enter.\nThen I check the title bar.\tDone \u00e9\u4e2d."}});
      } else if (i % 3 == 1) {
        content.push_back(
            {{"type", "tool_use"},
             {"id", "toolu_01A09q90qw90lq917835l" + std::to_string(i)},
             {"name", "computer"},
             {"input",
              {{"action", "left_click"}, {"coordinate", {120 + i, 640 - i}}, {"text", "ctrl"}}}});
      } else {
        content.push_back({{"type", "tool_use"},
                           {"id", "toolu_01Fq8sHN2vEXbiSyQnx7E" + std::to_string(i)},
                           {"name", "notes__search"},
                           {"input", {{"query", "quarterly report draft"}, {"limit", 10}}}});
      }
    }
    const json reply{{"id", "msg_01XFDUDYJgAACzvnptvVoYEL"},
                     {"type", "message"},
                     {"role", "assistant"},
                     {"model", "claude-opus-4-8"},
                     {"content", std::move(content)},
                     {"stop_reason", "tool_use"},
                     {"stop_sequence", nullptr},
                     {"usage",
                      {{"input_tokens", 2095},
                       {"output_tokens", 503},
                       {"cache_creation_input_tokens", 2051},
                       {"cache_read_input_tokens", 0},
                       {"service_tier", "standard"}}}};
    return reply.dump(2);
  }();
  return text;
}

void BM_NlohmannParseReply(benchmark::State& state) {
  const std::string& text = reply_text();
  for (auto _ : state) {
    json value = json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParseReply);

void BM_ReadReply(benchmark::State& state) {
  const std::string& text = reply_text();
  for (auto _ : state) {
    auto value = agent_core::json_read::parse(text);
    std::vector<ContentBlock> blocks;
    auto& content = (*value)["content"];
    blocks.reserve(content.size());
    for (auto& element : content) {
      blocks.push_back(*ContentBlock::from_json(std::move(element)));
    }
    auto usage = Usage::from_json((*value)["usage"]);
    benchmark::DoNotOptimize(blocks);
    benchmark::DoNotOptimize(usage);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadReply);

// A conversation of the kind the loop sends: seven screenshots of 150 KB of base64 among tool
// uses, tool results and text.
const std::vector<Message>& conversation() {
  static const std::vector<Message> messages = [] {
    std::vector<Message> list;
    list.push_back(Message::user({ContentBlock::text("Save the quarterly report as a PDF.")}));
    std::string base64(150 * 1024, 'A');
    for (int i = 0; i < 7; ++i) {
      base64[static_cast<std::size_t>(i)] = 'B';
      const std::string id = "toolu_" + std::to_string(i);
      list.push_back(Message::assistant(
          {ContentBlock::text("I'll take a screenshot."),
           ContentBlock::tool_use(id, "computer", json{{"action", "screenshot"}})}));
      list.push_back(Message::user({ContentBlock::tool_result(
          id, {ContentBlock::image({base64, "image/jpeg", 1280, 800})}, false)}));
    }
    return list;
  }();
  return messages;
}

void BM_DumpPrebuiltRequest(benchmark::State& state) {
  json messages = json::array();
  for (const auto& m : conversation()) {
    messages.push_back(m.to_json());
  }
  const json request{{"model", "claude-opus-4-8"}, {"max_tokens", 4096}, {"messages", messages}};
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = support::to_compact(request);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_DumpPrebuiltRequest);

void BM_WriteRequest(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = R"({"model":"claude-opus-4-8","max_tokens":4096,"messages":[)";
    bool first = true;
    for (const auto& m : conversation()) {
      if (!first) {
        text += ',';
      }
      first = false;
      m.append_json(text);
    }
    text += "]}";
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteRequest);

void BM_BuildAndDumpRequest(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    json messages = json::array();
    for (const auto& m : conversation()) {
      messages.push_back(m.to_json());
    }
    const json request{{"model", "claude-opus-4-8"}, {"max_tokens", 4096}, {"messages", messages}};
    std::string text = support::to_compact(request);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BuildAndDumpRequest);

// A step's copy of the whole conversation: the images are shared, not copied.
void BM_CopyConversation(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<Message> copy = conversation();
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyConversation);

// A tool that only has a name.
class NamedTool final : public agent_core::tool::Tool {
 public:
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  [[nodiscard]] std::string_view name() const override { return name_; }
  [[nodiscard]] json schema() const override { return json{{"name", name_}}; }
  [[nodiscard]] boost::asio::awaitable<
      std::expected<std::vector<ContentBlock>, agent_core::types::AgentError>>
  call(const json&) override {
    co_return std::vector<ContentBlock>{};
  }

 private:
  std::string name_;
};

// Each tool is looked up before it is registered, as a server's registration does.
void BM_RegisterTools(benchmark::State& state) {
  std::vector<std::shared_ptr<agent_core::tool::Tool>> tools;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    tools.push_back(std::make_shared<NamedTool>("server__tool_" + std::to_string(i)));
  }
  for (auto _ : state) {
    agent_core::tool::ToolRegistry registry;
    for (const auto& tool : tools) {
      if (!registry.contains(tool->name())) {
        (void)registry.register_(tool);
      }
    }
    benchmark::DoNotOptimize(registry);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RegisterTools)->Arg(1'000)->Arg(20'000)->Unit(benchmark::kMicrosecond);

// The baseline: the same names put into a hash set, which grows out of the caches as well.
void BM_HashSetOfNames(benchmark::State& state) {
  std::vector<std::string> names;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    names.push_back("server__tool_" + std::to_string(i));
  }
  for (auto _ : state) {
    std::unordered_set<std::string> set;
    for (const auto& name : names) {
      if (!set.contains(name)) {
        set.insert(name);
      }
    }
    benchmark::DoNotOptimize(set);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HashSetOfNames)->Arg(1'000)->Arg(20'000)->Unit(benchmark::kMicrosecond);

// The redaction of one page as long as a vault read gives (128 KiB) and of one an eighth of
// that, each page made of one shape that could make a line or a fence cost more than its bytes:
// one line of fence and heading marks, one line repeated, many fences under an excluded
// heading, containers nested as deep as the page is long (block quotes, list items), and lines
// in another script; items nested line after line over blank lines, HTML elements and
// disclosures opened and never closed, many distinct references, and one paragraph wrapped over
// the whole page; and labels: one table under a header naming a workspace, description lists,
// footnotes of many paragraphs, headings named only in their markup, and raw-text elements
// holding closes. The time per byte should not grow with the page, but for the items over blank
// lines: cmark matches every line against each item still open, so its own reading of them
// grows with the page's lines times the items' depth.
enum class PageShape {
  LongLine,
  RepeatedLine,
  ManyFences,
  DeepQuotes,
  DeepItems,
  Greek,
  ItemsOverBlanks,
  OpenElements,
  References,
  WrappedParagraph,
  LabelledTable,
  DescriptionLists,
  Footnotes,
  MarkupLabels,
  RawText,
  kCount
};

std::string page_of(PageShape shape, std::size_t bytes) {
  std::string page;
  switch (shape) {
    case PageShape::LongLine:
      page = "# ";
      while (page.size() < bytes) {
        page += "```~~~###\xEF\xBB\xBF   Acme Web ";
      }
      break;
    case PageShape::RepeatedLine:
      while (page.size() < bytes) {
        page += "  # Acme Web ``` ~~~ loan 4711 due Friday\n";
      }
      break;
    case PageShape::ManyFences:
      page = "# Acme Web\n";
      while (page.size() < bytes) {
        page += "```sh\n# deploy\n~~~\n````\n   ~~~ x\n```\n";
      }
      break;
    case PageShape::DeepQuotes:
      while (page.size() + 16 < bytes) {
        page += "> ";
      }
      page += "## Acme Web";
      break;
    case PageShape::DeepItems:
      while (page.size() + 16 < bytes) {
        page += "- 1. ";
      }
      page += "## Acme Web";
      break;
    case PageShape::Greek:
      while (page.size() < bytes) {
        page += "## Ωμέγα\n- <!-- δάνειο -->\n  ```\n  ΩΜΈΓΑ ＡＣＭＥ\n";
      }
      break;
    case PageShape::ItemsOverBlanks: {
      std::string indent;
      while (page.size() * 2 < bytes) {
        page += indent + "- Acme\n";
        indent += "  ";
      }
      while (page.size() < bytes) {
        page += "\n";
      }
      break;
    }
    case PageShape::OpenElements:
      page = "## Acme Web\n";
      while (page.size() < bytes) {
        page += "<details><summary>Acme <b>Web</b><div><h2>x<span>\n\n## y\n\n";
      }
      break;
    case PageShape::References:
      for (int i = 0; page.size() < bytes; ++i) {
        page += "Acme&x" + std::to_string(i) + ";Web&#" + std::to_string(i % 1000) + "; ";
      }
      break;
    case PageShape::WrappedParagraph:
      while (page.size() < bytes) {
        page += "the Acme\nWeb loan <b>x</b> [a](b) *c*\n";
      }
      break;
    case PageShape::LabelledTable:
      page = "| item | **Acme** Web | Harbor |\n|---|:-:|---|\n";
      while (page.size() < bytes) {
        page += "| loan | [4711](x) | <b>12</b> |\n";
      }
      break;
    case PageShape::DescriptionLists:
      while (page.size() < bytes) {
        page += "<dl>\n<dt>Acme Web</dt>\n<dd>loan</dd>\n\n<dt>Harbor<dd>ok\n</dl>\n\n";
      }
      break;
    case PageShape::Footnotes:
      for (int i = 0; page.size() < bytes; ++i) {
        page += "[^" + std::to_string(i) + "]: Acme Web\n\n    loan 4711\n\n> [^x]: Harbor\n\n";
      }
      break;
    case PageShape::MarkupLabels:
      while (page.size() < bytes) {
        page +=
            "<h2><img alt=\"Acme&#32;Web\"></h2>\n\n<details><summary title=\"Harbor\">"
            "x</summary>\n\n## [y][z]\n\n";
      }
      page += "\n\n[z]: https://acme-web.example\n";
      break;
    case PageShape::RawText:
      page = "## Acme Web\n<div>\n\n";
      while (page.size() < bytes) {
        page += "<script>\"</div>\"</script>\n<span title=\"a>b</div>\">x</span>\n\n## y\n\n";
      }
      break;
    case PageShape::kCount:
      break;
  }
  page.resize(bytes);
  return page;
}

void BM_RedactPage(benchmark::State& state) {
  const auto redactor =
      agent_core::briefing::Redactor::for_excluded(std::vector<agent_core::workspace::Workspace>{
          {"acme-web", "Acme Web", false, std::nullopt}, {"om", "Ωμέγα", false, std::nullopt}});
  const std::string page =
      page_of(static_cast<PageShape>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    auto redacted = redactor.apply(page);
    benchmark::DoNotOptimize(redacted);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_RedactPage)
    ->ArgsProduct({benchmark::CreateDenseRange(0, static_cast<int>(PageShape::kCount) - 1, 1),
                   {16'384, 131'072}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  std::printf("reply: %zu bytes, 240 blocks\n", reply_text().size());
  bench::TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("BM_ReadReply", "BM_NlohmannParseReply");
  reporter.print_ratio("BM_WriteRequest", "BM_DumpPrebuiltRequest");
  reporter.print_ratio("BM_BuildAndDumpRequest", "BM_DumpPrebuiltRequest");
  for (const char* name : {"BM_RegisterTools", "BM_HashSetOfNames"}) {
    const auto few = reporter.time_of(std::string(name) + "/1000");
    const auto many = reporter.time_of(std::string(name) + "/20000");
    if (few && many && *few > 0) {
      std::printf("%s per item, 20,000 / 1,000 = %.2f\n", name, (*many / 20'000) / (*few / 1'000));
    }
  }
  reporter.print_ratio("BM_RegisterTools/20000", "BM_HashSetOfNames/20000");
  for (int shape = 0; shape < static_cast<int>(PageShape::kCount); ++shape) {
    const std::string name = "BM_RedactPage/" + std::to_string(shape);
    const auto small = reporter.time_of(name + "/16384");
    const auto large = reporter.time_of(name + "/131072");
    if (small && large && *small > 0) {
      std::printf("%s per byte, 128 KiB / 16 KiB = %.2f\n", name.c_str(),
                  (*large / 131'072) / (*small / 16'384));
    }
  }
  benchmark::Shutdown();
  return 0;
}
