#pragma once
// Schema <-> flatbuffer metadata (internal to the IPC layer).
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/arrow_ipc/arrow_format_generated.h"
#include "platform/arrow_ipc/arrow_ipc.hpp"

namespace platform::arrow_ipc::detail {

constexpr std::int16_t kVersionV5 = static_cast<std::int16_t>(fb::MetadataVersion::V5);

// A field type this layer cannot write (Unsupported), named, or nothing.
std::optional<std::string> unwritable_field(const columnar::Schema& schema);

// `dictionary_ids[i]`, where given and not negative, makes field i dictionary-encoded with that
// id and Int32 indices.
flatbuffers::Offset<fb::Schema> encode_schema(flatbuffers::FlatBufferBuilder& fbb, const columnar::Schema& schema,
                                              std::span<const std::int64_t> dictionary_ids = {});

// How one top-level field sits in a record batch message: its type as the layer presents it,
// whether its values are read, and how many field nodes and buffers it spans (children
// included), so that the fields after it are found.
struct FieldPlan {
  columnar::DataType type;
  bool readable = false;
  std::size_t nodes = 0;
  std::size_t buffers = 0;
  std::size_t variadic_fields = 0;  // view-typed fields inside: each adds a variadic buffer count
  std::int64_t dictionary_id = -1;  // a readable dictionary-encoded field: its dictionary's id
};

struct DecodedSchema {
  columnar::Schema schema;
  std::vector<FieldPlan> plans;
};

std::expected<DecodedSchema, IpcError> decode_schema(const fb::Schema* schema, std::int16_t version);

}  // namespace platform::arrow_ipc::detail
