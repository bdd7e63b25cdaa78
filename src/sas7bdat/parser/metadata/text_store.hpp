#pragma once
// The text blobs of a file (one per column text subheader) and references into them.
#include "sas7bdat/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::charset {
struct Encoding;
}

namespace sas7bdat {

// Blob index, byte offset in the blob and byte length; length 0 means no text.
struct TextRef {
  std::uint16_t index = 0;
  std::uint16_t offset = 0;
  std::uint16_t length = 0;
  bool operator==(const TextRef&) const = default;
};

struct TextStore {
  std::vector<std::vector<std::uint8_t>> blobs;
  const platform::charset::Encoding* encoding = nullptr;  // nullptr reads as UTF-8
};

// The referenced text decoded with the store's encoding (raw UTF-8 with replacement when the
// encoding reports malformed bytes), untrimmed; absent for a zero-length reference.
SasResult<std::optional<std::string>> resolve_text_ref(const TextStore& store, TextRef ref);

}  // namespace sas7bdat
