// footprint: where the memory's heap goes, for bench/bench_memory.py.
//
// Usage:
//   footprint ARGS
//       ARGS holds the arguments of one "ingest_batch" call ({"docs": [...]}).
//       Ingests them into a fresh Memory (as the engine does, without the
//       density pass), then frees the memory's parts one by one and prints one
//       JSON object: {"passages": records, "heap": bytes the memory holds,
//       "parts": {holder: bytes freed when it went, ...}}. Bytes are the
//       allocator's in-use figure (mallinfo2: chunk sizes, headers included,
//       mmapped blocks too), so they count what malloc holds for each part.
//
// Exit status 2 on a usage or file error, with the reason on standard error.
#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/json/json.h"
#include "core/memory.h"

namespace kv = kelavant;

namespace {

std::size_t in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Bytes of the heap that `drop` gives back.
template <class F>
std::size_t freed_by(F&& drop) {
  const std::size_t before = in_use();
  drop();
  malloc_trim(0);
  const std::size_t after = in_use();
  return before > after ? before - after : 0;
}

template <class T>
void release(T& value) {
  T gone = std::move(value);
  value = T();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: footprint ARGS\n";
    return 2;
  }
  std::string text;
  {
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
      std::cerr << "cannot read " << argv[1] << "\n";
      return 2;
    }
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  kv::Result<kv::json::Value> args = kv::json::parse(text);
  const kv::json::Value* docs = args.ok() ? args->find("docs") : nullptr;
  if (docs == nullptr || !docs->is_array()) {
    std::cerr << "no \"docs\" array in " << argv[1] << "\n";
    return 2;
  }
  std::vector<kv::IngestDocument> batch;
  for (const kv::json::Value& d : docs->as_array()) {
    const kv::json::Value* t = d.find("text");
    const kv::json::Value* s = d.find("source");
    if (t == nullptr || !t->is_string()) continue;
    batch.push_back({t->as_string(), kv::Format::Text,
                     s != nullptr && s->is_string() ? std::string_view(s->as_string()) : "doc"});
  }

  malloc_trim(0);
  const std::size_t start = in_use();
  kv::Memory memory;
  memory.ingest_many(batch);
  malloc_trim(0);
  const std::size_t heap = in_use() - start;
  const std::size_t passages = memory.atfs.size();

  std::vector<std::pair<std::string, std::size_t>> parts;
  auto part = [&](std::string name, auto&& drop) { parts.emplace_back(name, freed_by(drop)); };
  kv::Graph& g = memory.graph;
  kv::Index& ix = memory.index;

  part("index.trigrams", [&] { release(ix.trigrams); });
  part("index.vocabulary", [&] { release(ix.vocabulary); });
  part("index.words", [&] { release(ix.words); });
  part("index.stems", [&] { release(ix.stems); });
  part("index.doc_len", [&] { release(ix.doc_len); });
  part("graph.lowercase_keys", [&] { release(g.lowercase_keys); });
  part("graph.node_index", [&] { release(g.node_index); });
  part("graph.adjacency", [&] { release(g.adjacency); });
  part("graph.blocks", [&] { release(g.blocks); });
  part("graph.strings", [&] { release(g.strings); });
  part("graph.nodes", [&] { release(g.nodes); });
  part("texts", [&] { release(memory.texts); });
  part("atfs.data_connections", [&] {
    for (kv::Atf& a : memory.atfs) release(a.data_connections);
  });
  part("atfs", [&] { release(memory.atfs); });
  part("links+concepts", [&] {
    release(memory.links);
    release(memory.concepts);
  });
  part("dense+embed_cache", [&] {
    release(memory.dense);
    release(memory.embed_cache);
  });
  std::size_t rest = heap;
  for (const auto& [name, bytes] : parts) rest -= std::min(rest, bytes);
  parts.emplace_back("other", rest);

  kv::json::Object counts;
  for (const auto& [name, bytes] : parts) counts.push_back(name, std::uint64_t{bytes});
  kv::json::Object out;
  out.push_back("passages", std::uint64_t{passages});
  out.push_back("heap", std::uint64_t{heap});
  out.push_back("parts", kv::json::Value(std::move(counts)));
  std::cout << kv::json::write(kv::json::Value(std::move(out))) << "\n";
  return 0;
}
