/*
 * Turns a blob index, offset and length into an owned UTF-8 string, checking the whole range
 * against the blob before any byte is read and reporting a bad reference as corruption of the
 * column section.
 */
#include "sas7bdat/parser/metadata/text_store.hpp"

#include "platform/charset/charset.hpp"
#include "platform/text/text.hpp"

namespace sas7bdat {

SasResult<std::optional<std::string>> resolve_text_ref(const TextStore& store, TextRef ref) {
  if (ref.length == 0) return std::optional<std::string>{};
  auto column_error = [&](const char* details) {
    return std::unexpected(SasError::corrupted(SasErrorSection::column(ref.index), details));
  };
  if (ref.index >= store.blobs.size()) return column_error("text reference points outside blob storage");
  // Summed in 32 bits, so two 16-bit values cannot wrap: 65000 + 1000 gives 66000 and is refused.
  const std::uint32_t end = std::uint32_t{ref.offset} + ref.length;
  if (end > 65535) return column_error("text reference overflow");
  const auto& blob = store.blobs[ref.index];
  if (end > blob.size()) return column_error("text reference exceeds blob length");
  std::string_view bytes(reinterpret_cast<const char*>(blob.data()) + ref.offset, ref.length);
  const auto& encoding = store.encoding ? *store.encoding : platform::charset::utf8_encoding();
  std::string text;
  if (platform::charset::decode_append(encoding, bytes, text)) text = platform::text::utf8_lossy(bytes);
  return std::optional<std::string>(std::move(text));
}

}  // namespace sas7bdat
