/*
 * Returns nothing for every input, without looking at the bytes.
 */
#include "platform/parquet/arrow_schema.hpp"

namespace platform::parquet {

std::optional<columnar::Schema> decode_arrow_schema_message(std::string_view) { return std::nullopt; }

}  // namespace platform::parquet
