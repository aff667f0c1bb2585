#pragma once
// Text the host gathers for a script, held to the engine's limit: bytes read from a descriptor stop
// one byte past the limit (enough to know the text is too long, never more), and a text made of
// pieces is sized before any of them is copied. Reads land in blocks joined once into a string of
// the exact size, not in a buffer grown by doubling that copies everything at each step.
//
// Plain values, used by one thread at a time.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zurno::script {

class BoundedText {
 public:
  // `expected`: the size the text is likely to have (a regular file's), so that one block holds it.
  explicit BoundedText(size_t limit, size_t expected = 0);

  // Where the next read goes; empty once the text is past the limit.
  std::span<char> room();
  // Counts `n` bytes read into room().
  void filled(size_t n);
  size_t size() const { return size_; }
  bool too_long() const { return size_ > limit_; }
  // The text in one string of its exact size: the block itself when there is one, else the blocks
  // joined, each freed once copied.
  std::string take();

 private:
  size_t limit_;
  size_t next_block_;
  size_t size_ = 0;
  size_t used_ = 0;  // bytes in the last block
  std::vector<std::string> blocks_;
};

size_t total_size(std::span<const std::string_view> pieces);
// The pieces in turn, in one string of the exact size.
std::string concat(std::span<const std::string_view> pieces);

}  // namespace zurno::script
