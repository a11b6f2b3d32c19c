// Replays a fuzz harness's kept inputs without libFuzzer, so that the unit
// test build (any compiler, any sanitizer) runs each of them once as a
// regression test: `<harness>_replay DIR...` feeds every file in the
// directories to the harness, which aborts on a finding. Exits 1 when a
// directory holds no input, so that a moved corpus cannot pass unseen.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  for (int a = 1; a < argc; ++a) {
    std::vector<std::filesystem::path> inputs;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(argv[a], ec)) {
      if (entry.is_regular_file()) inputs.push_back(entry.path());
    }
    if (ec || inputs.empty()) {
      std::fprintf(stderr, "%s: no inputs\n", argv[a]);
      return 1;
    }
    std::sort(inputs.begin(), inputs.end());
    for (const std::filesystem::path& path : inputs) {
      std::ifstream in(path, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
      // The harness reads its input in place: a copy of exactly its size
      // lets AddressSanitizer see a read past the end.
      const std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
      std::fprintf(stderr, "%s\n", path.filename().c_str());
      LLVMFuzzerTestOneInput(data.data(), data.size());
    }
    std::printf("%s: %zu inputs\n", argv[a], inputs.size());
  }
  return 0;
}
