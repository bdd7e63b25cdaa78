/*
 * Keeps distinct texts in an open-addressing hash table and, separately, digests for membership
 * tests that need no text. An insert first looks the text up, then grows the table if needed,
 * copies the bytes into a block and writes a slot pointing at the new number. Slots, numbered
 * views and blocks describe the same texts, so they change together. The digests are gathered
 * unsorted and must be sealed before they are searched.
 */
#include "cohort_builder_common/text_set.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

namespace cohort_builder_common {

namespace {

constexpr std::size_t kBlockBytes = std::size_t{1} << 16;

std::uint64_t hash_of(std::string_view id) noexcept {
  // The library's string hash, with its bits mixed so that both the slot (low bits) and the
  // stored fragment (high bits) depend on every byte.
  std::uint64_t h = std::hash<std::string_view>{}(id);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

}  // namespace

TextSet::TextSet(std::initializer_list<std::string_view> ids) {
  reserve(ids.size());
  for (std::string_view id : ids) insert(id);
}

TextSet::TextSet(const TextSet& other) {
  reserve(other.size());
  for (std::string_view id : other) insert(id);
}

TextSet& TextSet::operator=(const TextSet& other) {
  if (this != &other) {
    TextSet copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Probes linearly from the hash's low bits until an empty slot proves the text absent. The loop
// ends because the table is never more than half full.
std::uint32_t TextSet::index_of(std::string_view id) const noexcept {
  if (slots_.empty()) return npos;
  const std::uint64_t h = hash_of(id);
  const std::uint64_t fragment = h >> 32;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t pos = h & mask;; pos = (pos + 1) & mask) {
    const std::uint64_t slot = slots_[pos];
    if (slot == 0) return npos;
    if ((slot >> 32) == fragment) {
      // Equal fragments are only a hint, so the stored text decides. The slot holds the number
      // plus one, hence the subtraction.
      const auto index = static_cast<std::uint32_t>(slot) - 1;
      if (ids_[index] == id) return index;
    }
  }
}

// Expects a text not yet in the table and a free slot; it checks neither.
void TextSet::place(std::uint64_t hash, std::uint32_t index) noexcept {
  const std::size_t mask = slots_.size() - 1;
  std::size_t pos = hash & mask;
  while (slots_[pos] != 0) pos = (pos + 1) & mask;
  slots_[pos] = (hash >> 32) << 32 | (std::uint64_t{index} + 1);
}

void TextSet::grow_table(std::size_t min_ids) {
  // At most half full, so a missing identifier ends its probe soon.
  std::size_t capacity = 16;
  while (capacity < 2 * min_ids) capacity *= 2;
  // Never shrinks. A larger table changes the mask, so every text is placed again under its old
  // number.
  if (capacity <= slots_.size()) return;
  slots_.assign(capacity, 0);
  for (std::uint32_t i = 0; i < ids_.size(); ++i) place(hash_of(ids_[i]), i);
}

std::string_view TextSet::store(std::string_view id) {
  if (id.empty()) return {};
  // A moved-from set keeps its block sizes but has no blocks, hence the second test. A text longer
  // than a block gets one of its own size.
  if (id.size() > block_size_ - block_used_ || blocks_.empty()) {
    block_size_ = std::max(kBlockBytes, id.size());
    blocks_.push_back(std::make_unique<char[]>(block_size_));
    block_used_ = 0;
  }
  char* at = blocks_.back().get() + block_used_;
  std::memcpy(at, id.data(), id.size());
  block_used_ += id.size();
  return {at, id.size()};
}

std::pair<TextSet::const_iterator, bool> TextSet::insert(std::string_view id) {
  if (const std::uint32_t found = index_of(id); found != npos) return {const_iterator(this, found), false};
  // The ninth text finds 16 slots, 18 > 16, and the table grows to 32.
  if (2 * (ids_.size() + 1) > slots_.size()) grow_table(std::max<std::size_t>(ids_.size() + 1, ids_.size() * 2));
  const auto index = static_cast<std::uint32_t>(ids_.size());
  ids_.push_back(store(id));
  place(hash_of(id), index);
  return {const_iterator(this, index), true};
}

void TextSet::merge(const TextSet& other) {
  if (this == &other) return;
  reserve(size() + other.size());
  for (std::string_view id : other) insert(id);
}

void TextSet::reserve(std::size_t n) {
  ids_.reserve(n);
  grow_table(n);
}

void TextSet::clear() noexcept {
  slots_.clear();
  ids_.clear();
  blocks_.clear();
  block_used_ = 0;
  block_size_ = 0;
}

bool operator==(const TextSet& a, const TextSet& b) noexcept {
  if (a.size() != b.size()) return false;
  // Texts are distinct, so equal sizes make a one-way check enough.
  return std::all_of(a.begin(), a.end(), [&](std::string_view id) { return b.contains(id); });
}

void TextDigests::add(std::string_view text) { digests_.push_back(hash_of(text)); }

void TextDigests::merge(TextDigests&& other) {
  if (digests_.empty()) {
    digests_ = std::move(other.digests_);
  } else {
    digests_.insert(digests_.end(), other.digests_.begin(), other.digests_.end());
  }
  other.digests_ = {};
}

void TextDigests::seal() {
  // Sorting brings repeats together for unique and gives binary_search the order it relies on.
  std::ranges::sort(digests_);
  digests_.erase(std::unique(digests_.begin(), digests_.end()), digests_.end());
  digests_.shrink_to_fit();
}

bool TextDigests::contains(std::string_view text) const noexcept {
  return std::ranges::binary_search(digests_, hash_of(text));
}

}  // namespace cohort_builder_common
