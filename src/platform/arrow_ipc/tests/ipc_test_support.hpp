/*
 * Builds the inputs that the IPC tests run on, along two separate paths. compose_file turns
 * RawBatch and RawDictionary descriptions into the bytes of a whole file: it frames each message
 * through put_message and notes where it landed, so that the footer, written last, can point back
 * to it. sample_table instead fills in-memory columns with builders, to be handed to the real
 * writer. What a RawBatch states goes into the file unchecked, so contradictory lengths, counts
 * and entries reach the reader as given.
 */
#pragma once
// Helpers of the IPC tests: scratch folders, whole-file bytes, and a composer of IPC files from
// raw field nodes and buffers, for files our writer would never make (compressed, damaged).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow_ipc/schema_codec.hpp"
#include "platform/columnar/columnar.hpp"
#include "support/scratch.hpp"

namespace ipc_test {

namespace fb = platform::arrow_ipc::fb;

inline std::filesystem::path scratch(const std::string& name) { return scratch_dir(name); }

// Binary mode keeps the bytes as they are. A file that cannot be opened comes back as an empty
// vector, not as an error, so check the size before indexing.
inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
  std::filesystem::remove(p);  // a fresh file: rewriting a truncated one makes ext4 flush it
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Copies each value's in-memory bytes, so the result is little-endian where the host is. Name T in
// the call: le_bytes<std::uint32_t>({1}) gives 01 00 00 00, while a bare {1} would deduce int.
template <class T>
std::vector<std::uint8_t> le_bytes(std::initializer_list<T> values) {
  std::vector<std::uint8_t> out(values.size() * sizeof(T));
  std::size_t i = 0;
  for (T v : values) std::memcpy(out.data() + sizeof(T) * i++, &v, sizeof(T));
  return out;
}

// One batch as it should appear in the file, consistent or not. For a valid batch the caller has
// to make length, nodes and buffers agree.
struct RawBatch {
  std::int64_t length = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> nodes;  // length, null count
  std::vector<std::vector<std::uint8_t>> buffers;            // laid out one after the other, 8-aligned
  // Only names the codec in the metadata. compose_file compresses nothing, so the buffers must
  // already hold the compressed form.
  std::optional<fb::CompressionType> compression;
  // When set, the buffer entries written into the metadata instead of the real layout.
  std::optional<std::vector<std::pair<std::int64_t, std::int64_t>>> buffer_entries;
  // Changes the message only; the footer's block still records the real size of the body.
  std::optional<std::int64_t> body_length;  // metadata body length instead of the real one
  bool legacy_framing = false;              // a bare length prefix, without the continuation marker
};

// Appends prefix, metadata and zero padding. The stored length counts the padding but not the
// prefix, and both together are a multiple of 8, so a message that starts aligned leaves its body
// aligned too. The builder must be finished before the call.
inline void put_message(std::vector<std::uint8_t>& out, const flatbuffers::FlatBufferBuilder& fbb,
                        bool legacy = false) {
  std::size_t size = fbb.GetSize();
  const std::size_t prefix_size = legacy ? 4 : 8;
  // Rounds prefix and metadata up together, then takes the prefix off again. 100 bytes behind the
  // 8-byte prefix: 115 / 8 * 8 = 112, less 8 is 104, so 4 zeros follow. Behind the 4-byte prefix:
  // 111 / 8 * 8 = 104, less 4 is 100, with no padding.
  std::size_t padded = (size + prefix_size + 7) / 8 * 8 - prefix_size;
  auto prefix = legacy ? le_bytes<std::uint32_t>({static_cast<std::uint32_t>(padded)})
                       : le_bytes<std::uint32_t>({0xFFFFFFFFu, static_cast<std::uint32_t>(padded)});
  out.insert(out.end(), prefix.begin(), prefix.end());
  out.insert(out.end(), fbb.GetBufferPointer(), fbb.GetBufferPointer() + size);
  out.resize(out.size() + (padded - size), 0);
}

// A dictionary batch for a composed file: its id, whether it is a delta, and its values.
struct RawDictionary {
  // A field refers to this dictionary by having the same number in dictionary_ids.
  std::int64_t id = 0;
  bool delta = false;
  RawBatch data;
};

// A complete IPC file: magic, schema message (field i dictionary-encoded with id
// dictionary_ids[i] where that is given and not negative), the dictionary batches, the batches,
// end marker, footer, magic.
inline std::vector<std::uint8_t> compose_file(const platform::columnar::Schema& schema,
                                              const std::vector<RawBatch>& batches,
                                              const std::vector<std::int64_t>& dictionary_ids = {},
                                              const std::vector<RawDictionary>& dictionaries = {}) {
  // Two zeros bring the 6-byte magic to 8, so the first message starts aligned. Block offsets are
  // positions in this vector, which therefore has to hold the file from its first byte.
  std::vector<std::uint8_t> out = {'A', 'R', 'R', 'O', 'W', '1', 0, 0};
  {
    flatbuffers::FlatBufferBuilder fbb;
    auto s = platform::arrow_ipc::detail::encode_schema(fbb, schema, dictionary_ids);
    fbb.Finish(fb::CreateMessage(fbb, fb::MetadataVersion::V5, fb::MessageHeader::Schema, s.Union(), 0));
    // The schema message takes the form with the marker even when batches ask for legacy_framing.
    put_message(out, fbb);
  }
  std::vector<fb::Block> blocks, dictionary_blocks;
  // Dictionaries go first, so that a reader moving front to back has them before the batches that
  // use them. The pointers borrow from the arguments, which outlive the loop.
  std::vector<const RawBatch*> all;
  for (const auto& d : dictionaries) all.push_back(&d.data);
  for (const auto& b : batches) all.push_back(&b);
  for (std::size_t k = 0; k < all.size(); ++k) {
    const RawBatch& b = *all[k];
    // Position alone tells the two kinds apart: with 2 dictionaries, k = 0 and 1 are dictionary
    // batches and k = 2 is batches[0].
    const RawDictionary* dict = k < dictionaries.size() ? &dictionaries[k] : nullptr;
    std::vector<fb::FieldNode> nodes;
    for (auto [len, nulls] : b.nodes) nodes.emplace_back(len, nulls);
    std::vector<fb::Buffer> entries;
    std::vector<std::uint8_t> body;
    for (const auto& buf : b.buffers) {
      // The entry keeps the unpadded length while the body grows to the next multiple of 8:
      // buffers of 5 and 12 bytes get the entries (0, 5) and (8, 12), and the body ends at 24.
      entries.emplace_back(static_cast<std::int64_t>(body.size()), static_cast<std::int64_t>(buf.size()));
      body.insert(body.end(), buf.begin(), buf.end());
      body.resize((body.size() + 7) / 8 * 8, 0);
    }
    // The body stays as laid out; only what the metadata says about it changes, possibly even the
    // number of entries.
    if (b.buffer_entries) {
      entries.clear();
      for (auto [off, len] : *b.buffer_entries) entries.emplace_back(off, len);
    }
    flatbuffers::FlatBufferBuilder fbb;
    // A flatbuffer is built from the inside out: vectors and nested tables must be complete before
    // the table that refers to them is begun.
    auto nv = fbb.CreateVectorOfStructs(nodes);
    auto bv = fbb.CreateVectorOfStructs(entries);
    // Stays null without a codec, and the field is then absent from the record batch.
    flatbuffers::Offset<fb::BodyCompression> comp;
    if (b.compression) comp = fb::CreateBodyCompression(fbb, *b.compression);
    auto rb = fb::CreateRecordBatch(fbb, b.length, nv, bv, comp);
    auto body_len = b.body_length.value_or(static_cast<std::int64_t>(body.size()));
    if (dict != nullptr) {
      auto db = fb::CreateDictionaryBatch(fbb, dict->id, rb, dict->delta);
      fbb.Finish(
          fb::CreateMessage(fbb, fb::MetadataVersion::V5, fb::MessageHeader::DictionaryBatch, db.Union(), body_len));
    } else {
      fbb.Finish(fb::CreateMessage(fbb, fb::MetadataVersion::V5, fb::MessageHeader::RecordBatch, rb.Union(), body_len));
    }
    auto start = static_cast<std::int64_t>(out.size());
    put_message(out, fbb, b.legacy_framing);
    // Covers prefix and padding as well, so start + meta is where the body begins.
    auto meta = static_cast<std::int32_t>(out.size() - static_cast<std::size_t>(start));
    out.insert(out.end(), body.begin(), body.end());
    (dict != nullptr ? dictionary_blocks : blocks).emplace_back(start, meta, static_cast<std::int64_t>(body.size()));
  }
  auto eos = le_bytes<std::uint32_t>({0xFFFFFFFFu, 0});
  out.insert(out.end(), eos.begin(), eos.end());
  flatbuffers::FlatBufferBuilder fbb;
  // Offsets are good only within the builder that made them, so the schema is encoded a second
  // time for the footer.
  auto s = platform::arrow_ipc::detail::encode_schema(fbb, schema, dictionary_ids);
  auto dicts = fbb.CreateVectorOfStructs(dictionary_blocks);
  auto bl = fbb.CreateVectorOfStructs(blocks);
  fbb.Finish(fb::CreateFooter(fbb, fb::MetadataVersion::V5, s, dicts, bl));
  out.insert(out.end(), fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
  // The footer is found from the end of the file: 6 bytes of magic, before them these 4 bytes of
  // length, before them the footer.
  auto len = le_bytes<std::int32_t>({static_cast<std::int32_t>(fbb.GetSize())});
  out.insert(out.end(), len.begin(), len.end());
  for (char c : std::string("ARROW1")) out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

}  // namespace ipc_test

#include "platform/columnar/builder.hpp"

namespace ipc_test {

namespace col = platform::columnar;

// Text of any variable-width type from optional values (LargeUtf8 has no builder of its own).
inline col::Array text_array(col::DataType type, const std::vector<std::optional<std::string>>& values) {
  const bool large = type.id() == col::TypeId::LargeUtf8;
  col::ByteBuffer offsets, data;
  col::ValidityBuilder validity;
  // n values need n + 1 offsets, so a 0 goes in first. A null adds no data and repeats the last
  // offset: "ab", null, "c" gives 0, 2, 2, 3.
  large ? offsets.push<std::int64_t>(0) : offsets.push<std::int32_t>(0);
  for (const auto& v : values) {
    if (v) {
      data.append(v->data(), v->size());
      validity.append_valid();
    } else {
      validity.append_null();
    }
    large ? offsets.push<std::int64_t>(static_cast<std::int64_t>(data.size()))
          : offsets.push<std::int32_t>(static_cast<std::int32_t>(data.size()));
  }
  // Read before the call below, because arguments are evaluated in no fixed order and release()
  // could otherwise run first.
  auto nulls = validity.null_count();
  auto n = validity.length();
  return col::Array::variable(std::move(type), n, offsets.release(), data.release(), validity.release(), nulls);
}

struct SampleTable {
  std::shared_ptr<const col::Schema> schema;
  std::vector<col::Column> columns;
  std::int64_t rows = 0;
};

// Every type the writer writes, `rows` rows, nulls at row-dependent places in every nullable
// column, extreme values at the ends.
inline SampleTable sample_table(std::int64_t rows) {
  using col::DataType;
  auto s = std::make_shared<col::Schema>();
  SampleTable t;
  t.rows = rows;
  // Appends to both lists at once, which keeps field k and column k paired.
  auto add = [&](std::string name, DataType type, bool nullable, col::Column c) {
    s->fields.push_back({std::move(name), std::move(type), nullable});
    t.columns.push_back(std::move(c));
  };
  // The first null falls at row every - phase, or at row 0 for phase 0: every 3 with phase 1 gives
  // rows 2, 5, 8. In a one-row table the phase 0 columns are thus all null and the others have no
  // null.
  auto null_at = [](std::int64_t i, int every, int phase) { return (i + phase) % every == 0; };
  // T is the storage type and must suit the logical type. An `every` of 0 means no nulls and is
  // tested first, as null_at would take a remainder by zero.
  auto fixed = [&]<class T>(DataType type, int every, int phase, auto value_of) {
    col::FixedBuilder<T> b(type, 0);
    for (std::int64_t i = 0; i < rows; ++i) {
      if (every > 0 && null_at(i, every, phase))
        b.append_null();
      else
        b.append(static_cast<T>(value_of(i)));
    }
    return col::Column(b.finish());
  };
  add("i8", DataType::int8(), true,
      fixed.template operator()<std::int8_t>(DataType::int8(), 3, 1, [](auto i) { return i % 2 ? -128 : 127; }));
  // Past row 32 the product leaves the int16 range and the cast wraps: row 33 gives -33000, stored
  // as 32536.
  add("i16", DataType::int16(), true,
      fixed.template operator()<std::int16_t>(DataType::int16(), 4, 0, [](auto i) { return -1000 * i; }));
  add("i32", DataType::int32(), false, fixed.template operator()<std::int32_t>(DataType::int32(), 0, 0, [](auto i) {
    return i == 0 ? INT32_MIN : static_cast<std::int32_t>(i * 1000003);
  }));
  add("i64", DataType::int64(), true, fixed.template operator()<std::int64_t>(DataType::int64(), 5, 2, [](auto i) {
    return i == 1 ? INT64_MIN : INT64_MAX - i;
  }));
  add("u8", DataType::uint8(), true,
      fixed.template operator()<std::uint8_t>(DataType::uint8(), 7, 3, [](auto i) { return 255 - i; }));
  add("u16", DataType::uint16(), true,
      fixed.template operator()<std::uint16_t>(DataType::uint16(), 6, 1, [](auto i) { return 65535 - i; }));
  add("u32", DataType::uint32(), true, fixed.template operator()<std::uint32_t>(DataType::uint32(), 9, 4, [](auto i) {
    return 4294967295u - static_cast<std::uint32_t>(i);
  }));
  add("u64", DataType::uint64(), true, fixed.template operator()<std::uint64_t>(DataType::uint64(), 8, 0, [](auto i) {
    return UINT64_MAX - static_cast<std::uint64_t>(i);
  }));
  add("f32", DataType::float32(), true, fixed.template operator()<float>(DataType::float32(), 5, 0, [](auto i) {
    return i == 1 ? -0.0f : 0.1f * static_cast<float>(i);
  }));
  // NaN, negative infinity and negative zero sit at rows 0, 2 and 3, clear of the nulls at 1, 7,
  // 13.
  add("f64", DataType::float64(), true, fixed.template operator()<double>(DataType::float64(), 6, 5, [](auto i) {
    return i == 0   ? std::numeric_limits<double>::quiet_NaN()
           : i == 2 ? -std::numeric_limits<double>::infinity()
           : i == 3 ? -0.0
                    : 1.0 / static_cast<double>(i);
  }));
  {
    col::BooleanBuilder b;
    for (std::int64_t i = 0; i < rows; ++i) {
      if (null_at(i, 4, 2))
        b.append_null();
      else
        b.append(i % 3 == 0);
    }
    add("flag", DataType::boolean(), true, b.finish());
  }
  {
    col::StringBuilder req, opt;
    for (std::int64_t i = 0; i < rows; ++i) {
      // opt keeps null and empty apart: row 0 is null, row 1 empty, row 2 "text", row 3 null
      // again.
      req.append(i == 0 ? std::string() : i == 1 ? std::string("Æblegrød ✓ \"q\"\n") : "person-" + std::to_string(i));
      if (null_at(i, 3, 0))
        opt.append_null();
      else
        opt.append(std::string_view(i % 2 ? "" : "text"));
    }
    add("id", DataType::utf8(), false, req.finish());
    add("maybe", DataType::utf8(), true, opt.finish());
  }
  std::vector<std::optional<std::string>> big, bin, fsb;
  for (std::int64_t i = 0; i < rows; ++i) {
    big.push_back(null_at(i, 5, 1) ? std::nullopt
                                   : std::optional<std::string>(std::string(static_cast<std::size_t>(i), 'L')));
    // The length 2 is given because the zero byte would end a C string. Row 12 is 00 FF and then
    // the digits 12.
    bin.push_back(null_at(i, 4, 3) ? std::nullopt
                                   : std::optional<std::string>(std::string("\0\xff", 2) + std::to_string(i)));
  }
  add("large", DataType::large_utf8(), true, text_array(DataType::large_utf8(), big));
  add("bin", DataType::binary(), true, text_array(DataType::binary(), bin));
  {
    // A 32-bit integer stands for the four bytes, so the declared width and sizeof must stay
    // equal.
    col::FixedBuilder<std::uint32_t> b(DataType::fixed_size_binary(4));
    for (std::int64_t i = 0; i < rows; ++i) {
      if (null_at(i, 6, 0))
        b.append_null();
      else
        b.append(0xA0B0C000u + static_cast<std::uint32_t>(i));
    }
    add("fsb", DataType::fixed_size_binary(4), true, b.finish());
  }
  // Days around the epoch: row 1 is -2, row 3 is 0.
  add("d32", DataType::date32(), true, fixed.template operator()<std::int32_t>(DataType::date32(), 7, 0, [](auto i) {
    return static_cast<std::int32_t>(i) - 3;
  }));
  add("d64", DataType::date64(), true,
      fixed.template operator()<std::int64_t>(DataType::date64(), 7, 1, [](auto i) { return (i - 3) * 86400000; }));
  add("ts", DataType::timestamp(col::TimeUnit::Second), true,
      fixed.template operator()<std::int64_t>(DataType::timestamp(col::TimeUnit::Second), 3, 2,
                                              [](auto i) { return i * 3600 - 1; }));
  add("ts_ms_utc", DataType::timestamp(col::TimeUnit::Millisecond, "UTC"), true,
      fixed.template operator()<std::int64_t>(DataType::timestamp(col::TimeUnit::Millisecond, "UTC"), 8, 3,
                                              [](auto i) { return i * 1001; }));
  // Unscaled integers at scale 3: row 0 is -50000, meaning -50.000, and row 5 is 11725, meaning
  // 11.725.
  add("dec", DataType::decimal128(12, 3), true,
      fixed.template operator()<__int128>(DataType::decimal128(12, 3), 5, 3,
                                          [](auto i) { return static_cast<__int128>(i * 12345) - 50000; }));
  t.schema = std::move(s);
  return t;
}

// The columns as one batch (every column is one chunk here).
inline std::vector<col::Array> single_chunks(const std::vector<col::Column>& columns) {
  std::vector<col::Array> out;
  // Further chunks would be left out, so this suits sample_table's columns but not those of a
  // builder that splits its output.
  for (const auto& c : columns) out.push_back(c.chunks.at(0));
  return out;
}

}  // namespace ipc_test
