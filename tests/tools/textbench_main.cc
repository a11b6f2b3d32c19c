// textbench: direct measures of the text helpers and the community finder,
// for bench/bench_ingest.py. From Python these are only reachable through a
// whole ingest, whose timing lines mix them with parsing and merging.
//
// Usage:
//   textbench text FILE [ROUNDS]
//       FILE holds one passage per line. Runs text::split_words and then
//       text::terms over every line, ROUNDS times each (default 5), and prints
//       one JSON line: {"bytes": n, "lines": n, "words": n, "terms": n,
//       "split_words_s": best seconds, "terms_s": best seconds}.
//   textbench louvain EDGES OUT
//       EDGES holds one edge per line, the two node names separated by a tab.
//       Runs louvain::communities once, writes "name\tcommunity" lines to OUT
//       and prints {"nodes": n, "edges": n, "communities": n, "seconds": s}.
//
// Exit status 2 on a usage or file error, with the reason on standard error.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/louvain.h"
#include "core/text.h"

namespace kv = kelavant;

namespace {

using Clock = std::chrono::steady_clock;

bool read_file(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) end = text.size();
    if (end > 0) lines.push_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

// Best wall time of `rounds` runs of f over all lines; `count` gets the
// number of items f returned over one run, so the work cannot be dropped.
template <class F>
double best_seconds(const std::vector<std::string_view>& lines, int rounds, F f,
                    std::size_t& count) {
  double best = std::numeric_limits<double>::infinity();
  for (int r = 0; r < rounds; ++r) {
    std::size_t n = 0;
    const auto t0 = Clock::now();
    for (std::string_view line : lines) n += f(line).size();
    const std::chrono::duration<double> took = Clock::now() - t0;
    best = std::min(best, took.count());
    count = n;
  }
  return best;
}

int run_text(const char* path, int rounds) {
  std::string data;
  if (!read_file(path, data)) {
    std::cerr << "textbench: cannot read " << path << "\n";
    return 2;
  }
  const std::vector<std::string_view> lines = lines_of(data);
  std::size_t words = 0, terms = 0;
  const double split_s = best_seconds(lines, rounds, kv::text::split_words, words);
  const double terms_s = best_seconds(lines, rounds, kv::text::terms, terms);
  std::printf(
      "{\"bytes\": %zu, \"lines\": %zu, \"words\": %zu, \"terms\": %zu, "
      "\"split_words_s\": %.6f, \"terms_s\": %.6f}\n",
      data.size(), lines.size(), words, terms, split_s, terms_s);
  return 0;
}

int run_louvain(const char* edges_path, const char* out_path) {
  std::string data;
  if (!read_file(edges_path, data)) {
    std::cerr << "textbench: cannot read " << edges_path << "\n";
    return 2;
  }
  std::vector<kv::louvain::Edge> edges;
  for (std::string_view line : lines_of(data)) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string a(line.substr(0, tab)), b(line.substr(tab + 1));
    // The finder requires two different names per edge.
    if (a != b) edges.emplace_back(std::move(a), std::move(b));
  }
  const auto t0 = Clock::now();
  const kv::louvain::Communities found = kv::louvain::communities(edges);
  const std::chrono::duration<double> took = Clock::now() - t0;

  std::ofstream out(out_path, std::ios::binary);
  if (!out) {
    std::cerr << "textbench: cannot write " << out_path << "\n";
    return 2;
  }
  std::uint32_t count = 0;
  for (std::size_t i = 0; i < found.names.size(); ++i) {
    out << found.names[i] << '\t' << found.ids[i] << '\n';
    count = std::max(count, found.ids[i] + 1);
  }
  std::printf("{\"nodes\": %zu, \"edges\": %zu, \"communities\": %u, \"seconds\": %.6f}\n",
              found.names.size(), edges.size(), count, took.count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "text" && (argc == 3 || argc == 4)) {
    const int rounds = argc == 4 ? std::max(1, std::atoi(argv[3])) : 5;
    return run_text(argv[2], rounds);
  }
  if (mode == "louvain" && argc == 4) return run_louvain(argv[2], argv[3]);
  std::cerr << "usage: textbench text FILE [ROUNDS] | textbench louvain EDGES OUT\n";
  return 2;
}
