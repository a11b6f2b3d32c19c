// textbench: direct measures of the text helpers, the document readers and
// the community finder, for bench/bench_ingest.py. From Python these are only
// reachable through a whole ingest, whose timing lines mix them with merging,
// graph and index building.
//
// Usage:
//   textbench text FILE [ROUNDS [THREADS]]
//       FILE holds one passage per line. Runs text::split_words, text::terms
//       and text::sentences over every line, ROUNDS times each (default 5),
//       on THREADS threads (default 1) that each take a contiguous slice of
//       the lines, and prints one JSON line: {"bytes", "lines", "threads",
//       "words", "terms", "sentences": counts, "split_words_s", "terms_s",
//       "sentences_s": best seconds}. Several threads show whether the
//       helpers scale or meet a shared lock.
//   textbench ingest FILE FORMAT [ROUNDS [THREADS]]
//       FILE holds documents separated by the byte 0x1e; FORMAT is "auto",
//       "atf", "entity_tags" or "text". Runs ingest::ingest on every document
//       (source "doc"), ROUNDS times (default 3), on THREADS threads (default
//       1) that each take a contiguous slice of the documents, and prints
//       {"bytes", "docs", "threads", "atfs": counts, "seconds": best}: the
//       readers alone, without the memory's merge.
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
#include <thread>
#include <vector>

#include "core/ingest.h"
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

// Best wall time of `rounds` runs of f over all lines, the lines cut into
// `threads` contiguous slices that run on their own threads (1: the calling
// thread only). `count` gets the number of items f returned over one run, so
// the work cannot be dropped.
template <class F>
double best_seconds(const std::vector<std::string_view>& lines, int rounds, int threads, F f,
                    std::size_t& count) {
  double best = std::numeric_limits<double>::infinity();
  for (int r = 0; r < rounds; ++r) {
    std::vector<std::size_t> counts(threads, 0);
    auto slice = [&](int t) {
      const std::size_t begin = lines.size() * t / threads;
      const std::size_t end = lines.size() * (t + 1) / threads;
      for (std::size_t i = begin; i < end; ++i) counts[t] += f(lines[i]).size();
    };
    const auto t0 = Clock::now();
    if (threads == 1) {
      slice(0);
    } else {
      std::vector<std::thread> pool;
      for (int t = 0; t < threads; ++t) pool.emplace_back(slice, t);
      for (std::thread& th : pool) th.join();
    }
    const std::chrono::duration<double> took = Clock::now() - t0;
    best = std::min(best, took.count());
    count = 0;
    for (std::size_t c : counts) count += c;
  }
  return best;
}

int run_text(const char* path, int rounds, int threads) {
  std::string data;
  if (!read_file(path, data)) {
    std::cerr << "textbench: cannot read " << path << "\n";
    return 2;
  }
  const std::vector<std::string_view> lines = lines_of(data);
  std::size_t words = 0, terms = 0, sentences = 0;
  const double split_s = best_seconds(lines, rounds, threads, kv::text::split_words, words);
  const double terms_s = best_seconds(lines, rounds, threads, kv::text::terms, terms);
  const double sentences_s = best_seconds(lines, rounds, threads, kv::text::sentences, sentences);
  std::printf(
      "{\"bytes\": %zu, \"lines\": %zu, \"threads\": %d, \"words\": %zu, \"terms\": %zu, "
      "\"sentences\": %zu, \"split_words_s\": %.6f, \"terms_s\": %.6f, \"sentences_s\": %.6f}\n",
      data.size(), lines.size(), threads, words, terms, sentences, split_s, terms_s, sentences_s);
  return 0;
}

int run_ingest(const char* path, std::string_view format_name, int rounds, int threads) {
  std::string data;
  if (!read_file(path, data)) {
    std::cerr << "textbench: cannot read " << path << "\n";
    return 2;
  }
  const kv::Format* format = nullptr;
  for (const auto& v : kv::kFormatVariants) {
    if (v.name == format_name) format = &v.value;
  }
  if (format == nullptr) {
    std::cerr << "textbench: unknown format " << format_name << "\n";
    return 2;
  }
  std::vector<std::string_view> docs;
  for (std::string_view rest = data; !rest.empty();) {
    std::size_t end = rest.find('\x1e');
    if (end == std::string_view::npos) end = rest.size();
    docs.push_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  std::size_t atfs = 0;
  const double seconds = best_seconds(
      docs, rounds, threads,
      [&](std::string_view doc) { return kv::ingest::ingest(doc, *format, "doc").atfs; }, atfs);
  std::printf(
      "{\"bytes\": %zu, \"docs\": %zu, \"threads\": %d, \"atfs\": %zu, \"seconds\": %.6f}\n",
      data.size(), docs.size(), threads, atfs, seconds);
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
  if (mode == "text" && argc >= 3 && argc <= 5) {
    const int rounds = argc >= 4 ? std::max(1, std::atoi(argv[3])) : 5;
    const int threads = argc == 5 ? std::max(1, std::atoi(argv[4])) : 1;
    return run_text(argv[2], rounds, threads);
  }
  if (mode == "ingest" && argc >= 4 && argc <= 6) {
    const int rounds = argc >= 5 ? std::max(1, std::atoi(argv[4])) : 3;
    const int threads = argc == 6 ? std::max(1, std::atoi(argv[5])) : 1;
    return run_ingest(argv[2], argv[3], rounds, threads);
  }
  if (mode == "louvain" && argc == 4) return run_louvain(argv[2], argv[3]);
  std::cerr << "usage: textbench text FILE [ROUNDS [THREADS]] | "
               "textbench ingest FILE FORMAT [ROUNDS [THREADS]] | textbench louvain EDGES OUT\n";
  return 2;
}
