#include "core/query.h"

// Context assembly: the text of a query's hits and blocks cut to a budget.

#include <algorithm>
#include <optional>
#include <string>

namespace kelavant {
namespace {

// Context assembly.
constexpr std::size_t kContextBlockLabels = 8;

}  // namespace

ContextResult context_with(const Graph& graph, const Index& index, std::string_view query,
                           std::uint64_t limit, std::uint64_t max_chars, const DenseQuery* dense) {
  ContextResult out;
  out.result = query_with(graph, index, query, limit, dense);
  if (out.result.handoff) return out;

  std::string& context = out.context;
  // Appends `line` when it fits the byte budget; says whether it did.
  auto append = [&](const std::string& line) {
    if (context.size() + line.size() > max_chars) return false;
    context += line;
    return true;
  };
  std::string line;
  for (const Hit& hit : out.result.hits) {
    line = "- " + hit.label;
    if (!hit.text.empty()) {
      line += ": ";
      line += hit.text;
    }
    line += '\n';
    if (!append(line)) break;
  }
  for (const BlockContext& block : out.result.blocks) {
    line = "[" + block.name + "] related: ";
    const std::size_t shown = std::min(block.members.size(), kContextBlockLabels);
    for (std::size_t i = 0; i < shown; ++i) {
      if (i > 0) line += ", ";
      if (std::optional<NodeIndex> node = graph.find(block.members[i])) {
        line += graph.nodes[*node].label;
      }
    }
    line += '\n';
    if (!append(line)) break;
  }
  return out;
}

}  // namespace kelavant
