#include "script/host_text.hpp"

#include <algorithm>

namespace zurno::script {

namespace {

// Blocks of a text of unknown size start small and double up to the largest, so a long text takes
// few of them; one of the largest size is a mapping of its own, returned to the system when freed.
constexpr size_t kFirstBlock = size_t(64) << 10;
constexpr size_t kLargestBlock = size_t(64) << 20;

// `n` bytes left for reads to fill. (g++ 12's resize_and_overwrite may hand its operation a larger
// size than asked for: the operations here return the size they were built for.)
std::string unwritten(size_t n) {
  std::string s;
  s.resize_and_overwrite(n, [n](char*, size_t) { return n; });
  return s;
}

}  // namespace

BoundedText::BoundedText(size_t limit, size_t expected)
    : limit_(limit), next_block_(expected ? expected + 1 : kFirstBlock) {}

std::span<char> BoundedText::room() {
  if (too_long()) return {};
  if (blocks_.empty() || used_ == blocks_.back().size()) {
    // Never past one byte beyond the limit.
    size_t n = std::min(next_block_, limit_ + 1 - size_);
    blocks_.push_back(unwritten(n));
    used_ = 0;
    next_block_ = std::min(std::max(n, kFirstBlock) * 2, kLargestBlock);
  }
  std::string& last = blocks_.back();
  return {last.data() + used_, last.size() - used_};
}

void BoundedText::filled(size_t n) {
  used_ += n;
  size_ += n;
}

std::string BoundedText::take() {
  std::string out;
  if (blocks_.size() == 1) {
    out = std::move(blocks_.front());
    out.resize(used_);
  } else if (blocks_.size() > 1) {
    out.resize_and_overwrite(size_, [this](char* p, size_t) {
      for (size_t i = 0; i < blocks_.size(); ++i) {
        size_t len = i + 1 == blocks_.size() ? used_ : blocks_[i].size();
        p = std::copy_n(blocks_[i].data(), len, p);
        blocks_[i] = std::string();
      }
      return size_;
    });
  }
  blocks_.clear();
  size_ = used_ = 0;
  return out;
}

size_t total_size(std::span<const std::string_view> pieces) {
  size_t n = 0;
  for (std::string_view p : pieces) n += p.size();
  return n;
}

std::string concat(std::span<const std::string_view> pieces) {
  std::string out;
  size_t size = total_size(pieces);
  out.resize_and_overwrite(size, [pieces, size](char* p, size_t) {
    for (std::string_view s : pieces) p = std::copy(s.begin(), s.end(), p);
    return size;
  });
  return out;
}

}  // namespace zurno::script
