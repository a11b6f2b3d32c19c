/*
 * Opens a file without blocking and uses fstat to accept only a regular file within a byte cap. It
 * then reads the file in 64 KiB pieces, checking the cap again against the running total.
 * read_regular gathers the pieces into a string; Fingerprint::add_file feeds them to an inner
 * Fingerprint whose digest is then added to the outer one. Fingerprint mixes 8-byte words into two
 * 64-bit lanes and holds a partial word in its tail until more bytes arrive.
 */
#include "core/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/unicode.h"

namespace kelavant::file {

std::string errno_text(int errnum) { return std::strerror(errnum); }

namespace {

// An open descriptor, closed on destruction.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Status check_stat(const std::filesystem::path& path, const struct stat& st,
                  std::uint64_t max_bytes) {
  // A directory fails as reading it would.
  if (S_ISDIR(st.st_mode)) return VantError::Io(errno_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return VantError::Io(path.string() + ": not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return VantError::Io(path.string() + ": larger than " + std::to_string(max_bytes) + " bytes");
  }
  return OkStatus();
}

// Opens `path` for reading without blocking (a named pipe without a writer
// would block a plain open) and checks what it is.
Result<int> open_regular(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // O_NONBLOCK lets a pipe without a writer open at once, so check_stat can refuse it; O_CLOEXEC
  // keeps the descriptor out of programs started by exec.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return VantError::Io(errno_text(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return VantError::Io(errno_text(err));
  }
  if (Status ok = check_stat(path, st, max_bytes); !ok.ok()) {
    ::close(fd);
    return ok.error();
  }
  return fd;
}

// Reads `fd` to its end in pieces handed to `sink`, failing past
// `max_bytes` (a file may grow after it was looked at).
template <class Sink>
Status read_all(const std::filesystem::path& path, int fd, std::uint64_t max_bytes, Sink sink) {
  char buf[65536];
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      return VantError::Io(errno_text(errno));
    }
    if (got == 0) return OkStatus();
    total += static_cast<std::uint64_t>(got);
    // Checked before the piece reaches sink, so sink never receives more than max_bytes bytes in
    // all.
    if (total > max_bytes) {
      return VantError::Io(path.string() + ": larger than " + std::to_string(max_bytes) + " bytes");
    }
    sink(std::string_view(buf, static_cast<std::size_t>(got)));
  }
}

constexpr std::uint64_t kMul0 = 0x9e3779b97f4a7c15ULL;
constexpr std::uint64_t kMul1 = 0xc2b2ae3d27d4eb4fULL;

// Each xor-shift and each multiplication by an odd constant is invertible mod 2^64, so distinct
// inputs give distinct outputs.
std::uint64_t finalise(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace

Status check_no_nul(std::string_view what, std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return OkStatus();
  return VantError::InvalidInput(std::string(what) +
                                 " holds a NUL character: " + unicode::debug_quote(path));
}

Result<std::string> read_regular(const std::filesystem::path& path, std::uint64_t max_bytes) {
  ASSIGN_OR_RETURN(const int raw, open_regular(path, max_bytes));
  const Fd fd(raw);
  std::string text;
  RETURN_IF_ERROR(
      read_all(path, fd.get(), max_bytes, [&](std::string_view piece) { text.append(piece); }));
  return text;
}

Status check_regular_if_present(const std::filesystem::path& path, std::uint64_t max_bytes) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return OkStatus();
  return check_stat(path, st, max_bytes);
}

// ---- Fingerprint ---------------------------------------------------------------

Fingerprint::Fingerprint() : lanes_{0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL} {}

void Fingerprint::mix(std::uint64_t word) {
  lanes_[0] = (lanes_[0] ^ finalise(word + kMul0)) * kMul1 + 0x27d4eb2f165667c5ULL;
  lanes_[0] ^= lanes_[0] >> 29;
  lanes_[1] = (lanes_[1] + finalise(word ^ kMul1)) * kMul0;
  lanes_[1] = (lanes_[1] << 23) | (lanes_[1] >> 41);
}

void Fingerprint::add_raw(std::string_view bytes) {
  length_ += bytes.size();
  std::size_t i = 0;
  // Tops up a partial tail first, so the stream is cut into the same 8-byte words however it was
  // split: with 5 bytes pending and 12 added, 3 complete and flush the tail, 8 form one word and 1
  // stays pending.
  while (tail_size_ != 0 && i < bytes.size()) {
    tail_[tail_size_++] = static_cast<unsigned char>(bytes[i++]);
    if (tail_size_ == tail_.size()) flush_tail();
  }
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    mix(word);
  }
  // Any bytes left here are fewer than 8 and go into an empty tail, so tail_size_ stays below 8
  // between calls.
  for (; i < bytes.size(); ++i) tail_[tail_size_++] = static_cast<unsigned char>(bytes[i]);
}

void Fingerprint::flush_tail() {
  std::uint64_t word = 0;
  std::memcpy(&word, tail_.data(), tail_size_);
  // The byte count is xored into the top bits, so a 3-byte tail and the same bytes followed by a
  // zero byte give different words.
  mix(word ^ (static_cast<std::uint64_t>(tail_size_) << 59));
  tail_size_ = 0;
}

void Fingerprint::add(std::string_view bytes) {
  const std::uint64_t size = bytes.size();
  // The 8-byte size is taken in host byte order; ("ab", "c") becomes 2, "ab", 1, "c" and ("a",
  // "bc") becomes 1, "a", 2, "bc".
  add_raw(std::string_view(reinterpret_cast<const char*>(&size), sizeof size));
  add_raw(bytes);
}

Status Fingerprint::add_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  ASSIGN_OR_RETURN(const int raw, open_regular(path, max_bytes));
  const Fd fd(raw);
  // The content is framed by its length once it is known, like add().
  Fingerprint content;
  RETURN_IF_ERROR(
      read_all(path, fd.get(), max_bytes, [&](std::string_view piece) { content.add_raw(piece); }));
  // Adds the 32-digit inner digest as one framed piece; after a failed read nothing has been added
  // to this fingerprint.
  add(content.hex());
  return OkStatus();
}

std::string Fingerprint::hex() const {
  // Works on a copy, so hex() can be called again or more input added afterwards.
  Fingerprint done = *this;
  if (done.tail_size_ != 0) done.flush_tail();
  done.mix(done.length_);
  const std::uint64_t a = finalise(done.lanes_[0] ^ finalise(done.lanes_[1]));
  const std::uint64_t b = finalise(done.lanes_[1] + a * kMul0);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    // Nibbles are written right to left, so each half reads most significant digit first.
    out[15 - i] = kDigits[(a >> (4 * i)) & 0xf];
    out[31 - i] = kDigits[(b >> (4 * i)) & 0xf];
  }
  return out;
}

}  // namespace kelavant::file
