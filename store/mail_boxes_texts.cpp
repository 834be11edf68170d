// Memory of large boxes and the store that holds the texts of their records.

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "store/mail_boxes.h"

namespace mail_boxes {
namespace {

// hold() starts small, so a box of a few messages takes little, and doubles
// its blocks up to this size.
constexpr std::size_t kFirstBlock = 4 * 1024;
// Caps the doubling in claim(); a single claim that asks for more still gets a block of its own
// size, because claim() takes the larger of the two.
constexpr std::size_t kLargestBlock = 8 * kBulkPage;

}  // namespace

std::size_t bulk_size(std::size_t bytes) {
  if (bytes < kBulkPage) return bytes;
  // Rounds up to a whole number of bulk pages, so bytes of one page plus one becomes two pages.
  // Near SIZE_MAX the sum wraps and the result falls below bytes, which bulk_allocate then
  // rejects.
  return (bytes + kBulkPage - 1) / kBulkPage * kBulkPage;
}

void* bulk_allocate(std::size_t bytes) {
  // Small requests go through operator new. bulk_release must get the same byte count to pick the
  // matching release.
  if (bytes < kBulkPage) return ::operator new(bytes);
  std::size_t size = bulk_size(bytes);
  if (size < bytes) throw std::bad_alloc();
  // aligned_alloc needs a size that is a multiple of the alignment, which bulk_size guarantees.
  void* block = std::aligned_alloc(kBulkPage, size);
  if (block == nullptr) throw std::bad_alloc();
  // Only advice: without huge pages the block works the same.
  ::madvise(block, size, MADV_HUGEPAGE);
  return block;
}

void bulk_release(void* block, std::size_t bytes) noexcept {
  if (bytes < kBulkPage) {
    ::operator delete(block);
  } else {
    std::free(block);
  }
}

bulk_bytes& bulk_bytes::operator=(bulk_bytes&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) bulk_release(data_, size_);
    size_ = other.size_;
    data_ = other.data_;
    // Nulling the other's pointer means the block is released once, by this object.
    other.data_ = nullptr;
  }
  return *this;
}

char* text_store::claim(std::size_t size) {
  // current_ is SIZE_MAX after clear(), so the first test also covers a store with no block.
  if (current_ >= blocks_.size() || blocks_[current_].size() - used_ < size) {
    // Doubles the current block up to kLargestBlock, or starts at kFirstBlock. For example, a 4 KB
    // block with 4000 bytes used and a claim of 200 gets a new 8 KB block. The old block's tail
    // stays unused.
    std::size_t next = current_ < blocks_.size() ? std::min(2 * blocks_[current_].size(), kLargestBlock) : kFirstBlock;
    blocks_.emplace_back(std::max(next, size));
    current_ = blocks_.size() - 1;
    used_ = 0;
  }
  char* at = blocks_[current_].data() + used_;
  used_ += size;
  return at;
}

text text_store::hold(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  // An empty result claims nothing, so empty texts cost no block space.
  if (size == 0) return text();
  char* start = claim(size);
  char* at = start;
  for (std::string_view piece : pieces) {
    // An empty piece may carry a null data pointer, which memcpy must not receive.
    if (!piece.empty()) std::memcpy(at, piece.data(), piece.size());
    at += piece.size();
  }
  return text(std::string_view(start, size));
}

text text_store::hold(std::string_view bytes, const std::array<unsigned char, 256>& table) {
  if (bytes.empty()) return text();
  char* start = claim(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) start[i] = static_cast<char>(table[static_cast<unsigned char>(bytes[i])]);
  return text(std::string_view(start, bytes.size()));
}

bool text_store::holds(std::string_view bytes) const {
  std::less<const char*> before;
  for (const bulk_bytes& block : blocks_) {
    const char* end = block.data() + block.size();
    // std::less gives a total order even for pointers into unrelated blocks, where plain < is
    // unspecified. A view counts as held only if it lies wholly inside one block.
    if (!before(bytes.data(), block.data()) && !before(end, bytes.data() + bytes.size())) return true;
  }
  return false;
}

text text_store::held(std::string_view bytes) {
  if (bytes.empty()) return text();
  // Reuses a view already in this store and copies any other.
  return holds(bytes) ? text(bytes) : hold(bytes);
}

std::span<char> text_store::room(std::size_t size) {
  // Put in front of the block that hold() fills, which stays the last one.
  std::size_t at = current_ < blocks_.size() ? current_ : blocks_.size();
  blocks_.emplace(blocks_.begin() + static_cast<std::ptrdiff_t>(at), size);
  // The filling block shifts one place to the right, so the index follows it.
  if (current_ < blocks_.size()) ++current_;
  return {blocks_[at].data(), size};
}

void text_store::take(text_store&& other) {
  if (&other == this) return;
  // The other store's blocks go in front; this store goes on filling its own.
  std::size_t moved = other.blocks_.size();
  blocks_.insert(blocks_.begin(), std::make_move_iterator(other.blocks_.begin()),
                 std::make_move_iterator(other.blocks_.end()));
  // Shifted by the count inserted in front, so claim() keeps filling the same block.
  if (current_ != SIZE_MAX) current_ += moved;
  other.clear();
}

void text_store::clear() {
  blocks_.clear();
  current_ = SIZE_MAX;
  used_ = 0;
}

message copied_into(const message& record, text_store& texts) {
  message copy = record;
  // Each text field is re-pointed into texts, so the copy no longer depends on the store behind
  // record.
  copy.PATH = texts.hold(record.PATH);
  copy.WHO = texts.hold(record.WHO);
  copy.SUBJECT = texts.hold(record.SUBJECT);
  copy.DATE = texts.hold(record.DATE);
  if (record.WHO_KEY) copy.WHO_KEY = texts.hold(*record.WHO_KEY);
  if (record.SUBJECT_KEY) copy.SUBJECT_KEY = texts.hold(*record.SUBJECT_KEY);
  return copy;
}

}  // namespace mail_boxes
