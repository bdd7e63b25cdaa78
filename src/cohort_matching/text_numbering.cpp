/*
 * Maps each distinct text to the first number offered for it, in an open-addressing table with
 * linear probing. number() and find() share probe(), which stops at the text's slot or at the
 * first free one. Entries are never removed, so a free slot proves the text absent.
 */
#include "cohort_matching/text_numbering.hpp"

#include <algorithm>
#include <bit>
#include <functional>

namespace cohort_matching {

namespace {

std::uint32_t text_hash(std::string_view text) noexcept {
  // Spread the standard hash so that the low bits used for the slot are well mixed.
  std::uint64_t h = std::hash<std::string_view>{}(text);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return static_cast<std::uint32_t>(h);
}

bool too_full(std::size_t count, std::size_t slots) noexcept { return 4 * count > 3 * slots; }

}  // namespace

TextNumbering::TextNumbering(std::size_t expected) {
  // Leaves room below the three-quarters limit: 12 expected texts ask for 17 slots and get 32.
  slots_.resize(std::bit_ceil(std::max<std::size_t>(16, expected + expected / 3 + 1)));
}

std::size_t TextNumbering::probe(std::string_view text, std::uint32_t hash) const noexcept {
  // Masking works as a modulo because the slot count is a power of two.
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = hash & mask;
  while (slots_[at].number != kFree && !(slots_[at].hash == hash && slots_[at].text == text)) at = (at + 1) & mask;
  return at;
}

void TextNumbering::grow() {
  std::vector<Slot> old(slots_.size() * 2);
  old.swap(slots_);
  for (const Slot& s : old) {
    if (s.number != kFree) slots_[probe(s.text, s.hash)] = s;
  }
}

std::uint32_t TextNumbering::number(std::string_view text, std::uint32_t number_if_new) {
  const std::uint32_t hash = text_hash(text);
  std::size_t at = probe(text, hash);
  if (slots_[at].number != kFree) return slots_[at].number;
  if (too_full(count_ + 1, slots_.size())) {
    grow();
    // Growing moved the entries, so the earlier position no longer holds.
    at = probe(text, hash);
  }
  slots_[at] = {text, hash, number_if_new};
  ++count_;
  return number_if_new;
}

std::optional<std::uint32_t> TextNumbering::find(std::string_view text) const noexcept {
  const std::size_t at = probe(text, text_hash(text));
  if (slots_[at].number == kFree) return std::nullopt;
  return slots_[at].number;
}

}  // namespace cohort_matching
