#pragma once
// A set of texts compared exactly (case and white space count), such as the person identifiers
// the readers filter by or the LPR record and contact identifiers: every register row of a
// national delivery is tested against one, often from many threads at once, so it is an
// open-addressing table of 8-byte slots (a hash fragment and the text's number) over texts
// stored once in blocks that never move. A lookup touches one or two slots and, on a match, the
// stored text.
//
// Iteration and numbering follow the order of first insertion. Views of stored texts stay valid
// until the set is cleared or destroyed. Const members may be called from several threads at
// once.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace cohort_builder_common {

class TextSet {
 public:
  static constexpr std::uint32_t npos = 0xFFFFFFFFu;

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    const_iterator() = default;
    std::string_view operator*() const { return set_->id(index_); }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++index_;
      return old;
    }
    const_iterator& operator--() {
      --index_;
      return *this;
    }
    const_iterator operator--(int) {
      const_iterator old = *this;
      --index_;
      return old;
    }
    const_iterator& operator+=(difference_type n) {
      index_ = static_cast<std::uint32_t>(static_cast<difference_type>(index_) + n);
      return *this;
    }
    const_iterator& operator-=(difference_type n) { return *this += -n; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    std::string_view operator[](difference_type n) const { return *(*this + n); }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index_ == b.index_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.index_ <=> b.index_; }

   private:
    friend class TextSet;
    const_iterator(const TextSet* set, std::uint32_t index) : set_(set), index_(index) {}
    const TextSet* set_ = nullptr;
    std::uint32_t index_ = 0;
  };
  using iterator = const_iterator;
  using value_type = std::string_view;
  using size_type = std::size_t;

  TextSet() = default;
  TextSet(std::initializer_list<std::string_view> ids);
  TextSet(const TextSet& other);
  TextSet& operator=(const TextSet& other);
  TextSet(TextSet&&) noexcept = default;
  TextSet& operator=(TextSet&&) noexcept = default;
  ~TextSet() = default;

  bool contains(std::string_view id) const noexcept { return index_of(id) != npos; }
  std::size_t count(std::string_view id) const noexcept { return contains(id) ? 1 : 0; }
  const_iterator find(std::string_view id) const noexcept {
    const std::uint32_t i = index_of(id);
    return i == npos ? end() : const_iterator(this, i);
  }
  // The number of the text (its rank in insertion order), or npos.
  std::uint32_t index_of(std::string_view id) const noexcept;
  // The text numbered `index`.
  std::string_view id(std::uint32_t index) const noexcept { return ids_[index]; }

  // Adds the text unless it is there; the iterator names it, the flag says whether it was added.
  std::pair<const_iterator, bool> insert(std::string_view id);
  std::pair<const_iterator, bool> emplace(std::string_view id) { return insert(id); }
  // Adds every text of `other` not yet here, in its order.
  void merge(const TextSet& other);

  void reserve(std::size_t n);
  void clear() noexcept;
  std::size_t size() const noexcept { return ids_.size(); }
  bool empty() const noexcept { return ids_.empty(); }
  const_iterator begin() const noexcept { return {this, 0}; }
  const_iterator end() const noexcept { return {this, static_cast<std::uint32_t>(ids_.size())}; }

  // The same texts, whatever their order.
  friend bool operator==(const TextSet& a, const TextSet& b) noexcept;

 private:
  std::string_view store(std::string_view id);
  void grow_table(std::size_t min_ids);
  void place(std::uint64_t hash, std::uint32_t index) noexcept;

  // Slot: the hash's upper 32 bits, then the text's number plus one (0: empty).
  std::vector<std::uint64_t> slots_;
  std::vector<std::string_view> ids_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t block_used_ = 0;
  std::size_t block_size_ = 0;
};

// The person identifiers a reader keeps rows of.
using PersonIdSet = TextSet;

// Texts known only by a 64-bit digest each: the keys of the register rows a reader's scope left
// out (rows of persons, years or ages outside the study), which a national delivery holds by the
// million, so that a row of another file whose key links to one of them can be told from a row
// whose key links to nothing at all, at 8 bytes a key instead of the text. Two texts share a
// digest with odds of about one in 2^64 per pair; a lookup can then answer yes for a text never
// added, never no for one that was.
//
// Filled by add (and merge), then sealed once; contains is for sealed sets, and may be called
// from several threads at once.
class TextDigests {
 public:
  void add(std::string_view text);
  void merge(TextDigests&& other);
  // Sorts and drops repeats; adding after sealing needs another seal.
  void seal();
  bool contains(std::string_view text) const noexcept;
  std::size_t size() const noexcept { return digests_.size(); }
  bool empty() const noexcept { return digests_.empty(); }
  bool operator==(const TextDigests&) const = default;

 private:
  std::vector<std::uint64_t> digests_;
};

}  // namespace cohort_builder_common
