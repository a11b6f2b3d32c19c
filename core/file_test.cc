/*
 * Checks Fingerprint framing and file digests, the cap and file-type rules of read_regular and
 * check_regular_if_present, and the NUL check, each in a fresh directory under /tmp that is
 * removed when the test ends.
 */
#include "core/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace kelavant::file {
namespace {

class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the X's in place, so name is a writable array rather than a string literal.
    char name[] = "/tmp/kv-file-XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::filesystem::path write(const std::string& name, const std::string& text) const {
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // its path is returned.
    std::ofstream(path_ / name, std::ios::binary) << text;
    return path_ / name;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string Digest(std::initializer_list<std::string_view> pieces) {
  Fingerprint f;
  for (std::string_view p : pieces) f.add(p);
  return f.hex();
}

TEST(FingerprintTest, PiecesAreFramed) {
  EXPECT_EQ(Digest({"ab", "c"}), Digest({"ab", "c"}));
  EXPECT_NE(Digest({"ab", "c"}), Digest({"a", "bc"}));
  // An empty piece still adds its 8-byte zero length, so it differs from adding nothing.
  EXPECT_NE(Digest({""}), Digest({}));
  EXPECT_NE(Digest({std::string(9, 'x')}), Digest({std::string(8, 'x')}));
  EXPECT_EQ(Digest({"x"}).size(), 32u);
}

TEST(FingerprintTest, FilesByContent) {
  TempDir dir;
  // 200000 bytes take four reads of at most 65536 bytes, so each digest spans several read pieces.
  const std::string big(200000, 'q');
  const auto a = dir.write("a", big);
  const auto b = dir.write("b", big);
  const auto c = dir.write("c", big + "!");
  const auto digest = [](const std::filesystem::path& p) {
    Fingerprint f;
    EXPECT_TRUE(f.add_file(p, kMaxModelBytes).ok());
    return f.hex();
  };
  EXPECT_EQ(digest(a), digest(b));
  EXPECT_NE(digest(a), digest(c));
  Fingerprint f;
  // The cap is checked on the fstat size before any read.
  EXPECT_EQ(f.add_file(a, 10).error().text(), "io error: " + a.string() + ": larger than 10 bytes");
}

TEST(ReadRegularTest, OnlyRegularFilesWithinTheCap) {
  TempDir dir;
  const auto text = dir.write("t.json", "{}");
  // The cap is inclusive: a 2-byte file passes with max_bytes 2.
  EXPECT_EQ(*read_regular(text, 2), "{}");
  EXPECT_EQ(read_regular(text, 1).error().text(),
            "io error: " + text.string() + ": larger than 1 bytes");
  const auto fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_regular(fifo, kMaxJsonBytes).error().text(),
            "io error: " + fifo.string() + ": not a regular file");
  EXPECT_FALSE(check_regular_if_present(fifo, kMaxModelBytes).ok());
  const auto zero = dir.path() / "zero";
  // open follows the link to a character device, which is refused before any read.
  std::filesystem::create_symlink("/dev/zero", zero);
  EXPECT_EQ(read_regular(zero, kMaxJsonBytes).error().text(),
            "io error: " + zero.string() + ": not a regular file");
  EXPECT_EQ(read_regular(dir.path(), kMaxJsonBytes).error().text(), "io error: Is a directory");
  EXPECT_TRUE(check_regular_if_present(dir.path() / "missing", kMaxModelBytes).ok());
  EXPECT_TRUE(check_regular_if_present(text, kMaxModelBytes).ok());
}

TEST(CheckNoNulTest, NamesWhatAndQuotesThePath) {
  EXPECT_TRUE(check_no_nul("dir", "/models/good").ok());
  EXPECT_EQ(check_no_nul("dir", std::string_view("/models/good\0junk", 17)).error().text(),
            R"(invalid input: dir holds a NUL character: "/models/good\0junk")");
}

}  // namespace
}  // namespace kelavant::file
