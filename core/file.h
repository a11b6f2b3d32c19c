// Reading the files of model directories: only regular files (after
// following links) are read, each up to a size cap, so that a named pipe, a
// device or a runaway file can neither block a load nor exhaust memory; and
// paths are refused when they hold a NUL character, which the system calls
// would silently cut off.
#ifndef KELAVANT_CORE_FILE_H_
#define KELAVANT_CORE_FILE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kelavant::file {

// Largest JSON file of a model directory that is read (configuration files
// and tokenizer descriptions).
inline constexpr std::uint64_t kMaxJsonBytes = std::uint64_t{256} << 20;
// Largest ONNX graph file handed to ONNX Runtime.
inline constexpr std::uint64_t kMaxModelBytes = std::uint64_t{16} << 30;

// The system's text for the error number `errnum` (strerror's).
std::string errno_text(int errnum);

// VantError::InvalidInput "{what} holds a NUL character: {path in debug
// quoting}" when `path` holds one; success otherwise.
Status check_no_nul(std::string_view what, std::string_view path);

// The whole content of the regular file at `path` (links followed), which
// must hold at most `max_bytes` bytes. The file is opened without blocking,
// so a named pipe fails at once. VantError::Io with the system's text when it
// cannot be opened or read (a directory: "Is a directory"), "{path}: not a
// regular file" for anything else that is not a regular file, "{path}: larger than {max_bytes}
// bytes" past the cap.
Result<std::string> read_regular(const std::filesystem::path& path, std::uint64_t max_bytes);

// Whether `path` names a regular file (links followed) of at most
// `max_bytes` bytes, without opening it: the errors of read_regular for a
// file that exists but is not one, and success for a path that does not
// exist, cannot be looked at or is a directory (the caller's own open
// reports those).
Status check_regular_if_present(const std::filesystem::path& path, std::uint64_t max_bytes);

// A 128-bit fingerprint of byte strings, fed in pieces: equal contents give
// equal digests; different contents collide with negligible probability. Not
// a cryptographic hash.
class Fingerprint {
 public:
  Fingerprint();
  // Adds `bytes`, framed by their length, so that the pieces ("ab", "c")
  // and ("a", "bc") give different digests.
  void add(std::string_view bytes);
  // Adds the regular file at `path` as read_regular would read it (the same
  // errors), without holding more than a small buffer of it.
  Status add_file(const std::filesystem::path& path, std::uint64_t max_bytes);
  // The digest as 32 lower-case hexadecimal digits.
  std::string hex() const;

 private:
  void mix(std::uint64_t word);
  void add_raw(std::string_view bytes);
  void flush_tail();

  std::array<std::uint64_t, 2> lanes_;
  std::uint64_t length_ = 0;
  std::array<unsigned char, 8> tail_{};
  std::size_t tail_size_ = 0;
};

}  // namespace kelavant::file

#endif  // KELAVANT_CORE_FILE_H_
