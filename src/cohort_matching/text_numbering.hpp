#pragma once
// Numbers texts by equality in one pass: the first text of each value keeps the number it was
// offered, later equal texts get that number. Matching numbers a million identifiers or family
// keys per call; an open-addressing table with cached hashes does that without an allocation
// per text. The texts are borrowed and must outlive the table.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace cohort_matching {

class TextNumbering {
 public:
  // `expected`: about how many distinct texts will be added (the table grows when needed).
  explicit TextNumbering(std::size_t expected = 0);

  // The number of `text`; a new text is added with `number_if_new` (below 0xffffffff).
  std::uint32_t number(std::string_view text, std::uint32_t number_if_new);
  std::optional<std::uint32_t> find(std::string_view text) const noexcept;
  std::size_t size() const noexcept { return count_; }

 private:
  static constexpr std::uint32_t kFree = 0xffffffffu;  // never a number: numbers are positions
  struct Slot {
    std::string_view text;
    std::uint32_t hash = 0;
    std::uint32_t number = kFree;
  };
  std::size_t probe(std::string_view text, std::uint32_t hash) const noexcept;
  void grow();

  std::vector<Slot> slots_;  // a power of two in size, at most three quarters full
  std::size_t count_ = 0;
};

}  // namespace cohort_matching
