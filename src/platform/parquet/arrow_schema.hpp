#pragma once
// The Arrow schema that Arrow writers store in Parquet key-value metadata ("ARROW:schema":
// an IPC schema message).
#include <optional>
#include <string_view>

#include "platform/columnar/columnar.hpp"

namespace platform::parquet {

// Decodes the bytes of an IPC schema message (with or without its continuation marker and
// length prefix); nothing when they are not one.
std::optional<columnar::Schema> decode_arrow_schema_message(std::string_view bytes);

}  // namespace platform::parquet
