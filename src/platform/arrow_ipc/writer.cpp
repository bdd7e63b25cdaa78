/*
 * Writes column chunks to an Arrow IPC file: opening magic, schema message, dictionary batches,
 * record batches, end marker and footer. create() checks its arguments, opens the file and writes
 * everything up to the first record batch; write_batch() appends batches; finish() writes the
 * footer and commits. Rows pass from array to ColumnSlice to Piece, mostly without copying, and
 * then through StagedFile, whose running position supplies the block offsets that the footer
 * lists. Until finish() succeeds the file is provisional, and abandon() discards it on destruction
 * or when another writer is moved in.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "platform/arrow_ipc/arrow_ipc.hpp"
#include "platform/arrow_ipc/schema_codec.hpp"
#include "platform/files/files.hpp"
#include "platform/text/text.hpp"

namespace platform::arrow_ipc {

namespace col = platform::columnar;

// os() keeps the system error code beside its text, while format() leaves the code empty and
// carries only a message.
IpcError IpcError::os(std::error_code ec) { return IpcError{ec, platform::text::os_error_text(ec)}; }
IpcError IpcError::format(std::string message) { return IpcError{{}, std::move(message)}; }

namespace {

constexpr std::size_t kAlign = 64;
constexpr char kMagic[6] = {'A', 'R', 'R', 'O', 'W', '1'};
constexpr std::uint32_t kContinuation = 0xFFFFFFFFu;

// Rounds up to a multiple of 64: 0 stays 0, 1 becomes 64, 64 stays 64 and 65 becomes 128.
std::size_t pad_to(std::size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

// A write failure after the file exists is a failure of the IPC layer, not of file creation.
IpcError write_error(std::error_code ec) { return IpcError::format(platform::text::os_error_text(ec)); }

// One buffer of a record batch body: bytes that live in an array, or bytes made for this batch.
struct Piece {
  // For a view this points into the array's own memory, so that array has to stay alive until the
  // piece has been written.
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  // Moving a Piece keeps `data` valid because the vector hands over its heap block. A copy would
  // have `data` still pointing into the source's vector, so pieces are moved into place.
  std::vector<std::uint8_t> owned;

  static Piece view(const std::uint8_t* d, std::size_t n) { return Piece{d, n, {}}; }
  static Piece own(std::vector<std::uint8_t> bytes) {
    Piece p;
    p.owned = std::move(bytes);
    p.data = p.owned.data();
    p.size = p.owned.size();
    return p;
  }
};

std::size_t bitmap_bytes(std::int64_t bits) { return static_cast<std::size_t>((bits + 7) / 8); }

// Arrow bitmaps start at bit 0 of a byte, so only an offset divisible by 8 can be viewed in place:
// offset 16 with length 10 is two bytes from byte 2. An offset of 3 needs a shifted copy. In a
// view, the last byte's bits past `length` may belong to later rows.
Piece bitmap_slice(const std::uint8_t* bits, std::int64_t offset, std::int64_t length) {
  if ((offset & 7) == 0) return Piece::view(bits + (offset >> 3), bitmap_bytes(length));
  std::vector<std::uint8_t> out(bitmap_bytes(length));
  col::copy_bits(bits, offset, length, out.data());
  return Piece::own(std::move(out));
}

// Stores offset `i` of a text array: 64-bit for LargeUtf8, 32-bit otherwise.
void put_offset(std::uint8_t* offsets, std::size_t i, bool large, std::int64_t v) {
  // The target is a plain byte buffer, so memcpy stores the integer without relying on alignment
  // or on aliasing.
  if (large) {
    std::memcpy(offsets + i * 8, &v, 8);
  } else {
    const auto v32 = static_cast<std::int32_t>(v);
    std::memcpy(offsets + i * 4, &v32, 4);
  }
}

// One column's share of a record batch. The order of the pieces is the format: readers assign
// buffers to a column by position, so an absent buffer still needs an empty Piece to hold its
// place.
struct ColumnSlice {
  std::int64_t length = 0;
  std::int64_t null_count = 0;
  std::vector<Piece> pieces;  // validity first, then the type's buffers
};

// The rows [offset, offset + length) of one array as field node and body buffers; with
// `as_indices`, a dictionary array's indices (its field is dictionary-encoded).
ColumnSlice slice_array(const col::Array& a, std::int64_t offset, std::int64_t length, bool as_indices) {
  ColumnSlice s;
  s.length = length;
  // When the slice is the entire array, its stored null count can be reused instead of counting
  // bits again.
  const bool whole = offset == 0 && length == a.length();
  // Validity.
  if (a.null_count() == 0 || length == 0) {
    s.pieces.push_back(Piece{});
  } else if (a.validity().empty()) {  // nulls only, without a bitmap
    s.null_count = length;
    // A cleared bit means null, so an all-zero bitmap marks each row of the slice as null.
    s.pieces.push_back(Piece::own(std::vector<std::uint8_t>(bitmap_bytes(length), 0)));
  } else {
    s.null_count = whole ? a.null_count() : col::count_unset_bits(a.validity().data(), offset, length);
    // A slice of an array with nulls may contain none itself; its bitmap is then dropped, which
    // agrees with the null count of 0.
    s.pieces.push_back(s.null_count == 0 ? Piece{} : bitmap_slice(a.validity().data(), offset, length));
  }
  const auto& type = a.type();
  if (as_indices) {
    // Indices are four bytes each, so offset 10 with length 5 views 20 bytes from byte 40.
    s.pieces.push_back(
        Piece::view(a.values().data() + static_cast<std::size_t>(offset) * 4, static_cast<std::size_t>(length) * 4));
    return s;
  }
  if (type.id() == col::TypeId::Boolean) {
    // Booleans are packed one per bit like validity, so they go through the same bit slicing.
    s.pieces.push_back(length == 0 ? Piece{} : bitmap_slice(a.values().data(), offset, length));
    return s;
  }
  if (a.is_dictionary() || type.is_variable_width()) {
    const bool large = type.id() == col::TypeId::LargeUtf8;
    const std::size_t w = large ? 8 : 4;
    auto offset_at = [&](std::int64_t i) -> std::int64_t {
      return large ? a.values().load<std::int64_t>(static_cast<std::size_t>(i))
                   : a.values().load<std::int32_t>(static_cast<std::size_t>(i));
    };
    if (a.is_dictionary()) {
      // A field written plainly: the text is spelled out.
      std::vector<std::uint8_t> offsets((static_cast<std::size_t>(length) + 1) * w);
      // A null row adds no bytes and repeats the previous offset. Rows "ab", null, "c" give
      // offsets 0, 2, 2, 3 and the data "abc".
      std::vector<std::uint8_t> data;
      std::int64_t pos = 0;
      put_offset(offsets.data(), 0, large, 0);
      for (std::int64_t i = 0; i < length; ++i) {
        if (a.is_valid(offset + i)) {
          auto v = a.string_value(offset + i);
          data.insert(data.end(), v.begin(), v.end());
          pos += static_cast<std::int64_t>(v.size());
        }
        put_offset(offsets.data(), static_cast<std::size_t>(i) + 1, large, pos);
      }
      s.pieces.push_back(Piece::own(std::move(offsets)));
      s.pieces.push_back(Piece::own(std::move(data)));
      return s;
    }
    // `length` rows need `length + 1` offsets, the last one being the end of the final value. With
    // offsets 0, 3, 5, 9, the slice at offset 1 of length 2 has first = 3 and last = 9; its
    // offsets become 0, 2, 6 and its data is the 6 bytes from byte 3.
    const std::int64_t first = offset_at(offset);
    const std::int64_t last = offset_at(offset + length);
    const auto* off_bytes = a.values().data() + static_cast<std::size_t>(offset) * w;
    const std::size_t off_size = (static_cast<std::size_t>(length) + 1) * w;
    // Offsets that already start at zero can be viewed in place. This also holds for a later slice
    // when all rows before it are empty.
    if (first == 0) {
      s.pieces.push_back(Piece::view(off_bytes, off_size));
    } else {
      std::vector<std::uint8_t> rebased(off_size);
      for (std::int64_t i = 0; i <= length; ++i)
        put_offset(rebased.data(), static_cast<std::size_t>(i), large, offset_at(offset + i) - first);
      s.pieces.push_back(Piece::own(std::move(rebased)));
    }
    s.pieces.push_back(Piece::view(a.data().data() + first, static_cast<std::size_t>(last - first)));
    return s;
  }
  const auto w = static_cast<std::size_t>(type.fixed_width());
  s.pieces.push_back(
      Piece::view(a.values().data() + static_cast<std::size_t>(offset) * w, static_cast<std::size_t>(length) * w));
  return s;
}

// A zero-row column: no validity, one zero offset for text, nothing else.
ColumnSlice empty_slice(const col::DataType& type, bool as_indices) {
  // Builds the buffers from the type alone, since a table of zero rows may have no chunk to slice.
  // An encoded text field gets just validity and indices, so it skips the offsets buffer.
  ColumnSlice s;
  s.pieces.push_back(Piece{});
  if (type.is_variable_width() && !as_indices) {
    s.pieces.push_back(Piece::own(std::vector<std::uint8_t>(type.id() == col::TypeId::LargeUtf8 ? 8 : 4, 0)));
  }
  s.pieces.push_back(Piece{});
  return s;
}

// Where one message lies in the file, as the footer records it. `metadata_length` includes the
// 8-byte prefix and the padding, and `body_length` includes the padding after each buffer.
struct Block {
  std::int64_t offset;
  std::int32_t metadata_length;
  std::int64_t body_length;
};

// The file being written, with a staging area for metadata and padding; buffers of 64 KiB or
// more go to the file from where they lie.
class StagedFile {
 public:
  static constexpr std::size_t kStaging = 1 << 20;
  static constexpr std::size_t kDirect = 64 << 10;
  explicit StagedFile(platform::files::OutputFile file) : file_(std::move(file)) { staging_.reserve(kStaging); }

  std::error_code write(const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    // Staged bytes must reach the file before a large buffer bypasses the staging area, or the
    // file's order would differ from the order of the calls.
    if (size >= kDirect) {
      if (auto ec = flush()) return ec;
      if (auto r = file_.write(std::string_view(p, size)); !r) return r.error();
    } else {
      // Flushing before the insert keeps the staged size within the reserved capacity, so the
      // vector does not reallocate.
      if (staging_.size() + size > kStaging)
        if (auto ec = flush()) return ec;
      staging_.insert(staging_.end(), p, p + size);
    }
    // Staged bytes count as well, so position() is the logical file offset whether or not they
    // have been flushed. Block offsets depend on this.
    position_ += size;
    return {};
  }
  std::error_code write_zeros(std::size_t size) {
    static const char zeros[64] = {};
    for (; size > 0;) {
      std::size_t n = size < sizeof zeros ? size : sizeof zeros;
      if (auto ec = write(zeros, n)) return ec;
      size -= n;
    }
    return {};
  }
  std::error_code flush() {
    if (staging_.empty()) return {};
    auto r = file_.write(std::string_view(staging_.data(), staging_.size()));
    // The staging area is emptied even when the write failed, so those bytes are not sent a second
    // time.
    staging_.clear();
    return r ? std::error_code{} : r.error();
  }
  // Writes out what is staged and puts the file at its target path.
  std::error_code commit() {
    if (auto ec = flush()) return ec;
    auto r = file_.commit();
    return r ? std::error_code{} : r.error();
  }
  void discard() noexcept { file_.discard(); }
  std::uint64_t position() const noexcept { return position_; }

 private:
  platform::files::OutputFile file_;
  std::vector<char> staging_;
  std::uint64_t position_ = 0;
};

}  // namespace

// All that a writer holds between calls. After create() has filled them, `dictionaries` and
// `dictionary_ids` have one entry per schema field. `done` is set once the file has been committed
// or discarded, and it blocks further writes.
struct FileWriter::State {
  std::filesystem::path target;
  std::shared_ptr<const col::Schema> schema;
  StagedFile out;
  Dictionaries dictionaries;                 // per field, null for a plain one
  std::vector<std::int64_t> dictionary_ids;  // per field, -1 for a plain one
  std::vector<Block> dictionary_blocks;
  std::vector<Block> blocks;
  bool done = false;

  bool encoded(std::size_t field) const noexcept { return dictionary_ids[field] >= 0; }

  // Writes one framed message (continuation, length, flatbuffer, padding) and returns the
  // length of the framing plus metadata.
  std::expected<std::int32_t, IpcError> write_message(const flatbuffers::FlatBufferBuilder& fbb) {
    const std::size_t size = fbb.GetSize();
    // The padding covers prefix and metadata together, so the body starts aligned. A 200-byte
    // flatbuffer gives 208, padded to 256: the stored length is 248, 48 zeros follow, and 256 is
    // returned.
    const std::size_t framed = pad_to(8 + size);
    const auto meta_len = static_cast<std::int32_t>(framed - 8);
    std::uint32_t prefix[2] = {kContinuation, static_cast<std::uint32_t>(meta_len)};
    if (auto ec = out.write(prefix, 8)) return std::unexpected(write_error(ec));
    if (auto ec = out.write(fbb.GetBufferPointer(), size)) return std::unexpected(write_error(ec));
    if (auto ec = out.write_zeros(framed - 8 - size)) return std::unexpected(write_error(ec));
    return static_cast<std::int32_t>(framed);
  }

  // One record batch message and its body; with `dictionary_id`, wrapped as that dictionary's
  // batch.
  std::expected<Block, IpcError> write_body(std::vector<ColumnSlice>& slices, std::int64_t rows,
                                            std::int64_t dictionary_id = -1) {
    flatbuffers::FlatBufferBuilder fbb(1024);
    std::vector<fb::FieldNode> nodes;
    std::vector<fb::Buffer> buffers;
    nodes.reserve(slices.size());
    // Buffer offsets are relative to the start of the body and advance by padded sizes, while the
    // recorded lengths stay unpadded. Sizes 0, 20 and 100 get offsets 0, 0 and 64, and the body is
    // 192 bytes.
    std::size_t body = 0;
    for (const auto& s : slices) {
      nodes.emplace_back(s.length, s.null_count);
      for (const auto& p : s.pieces) {
        buffers.emplace_back(static_cast<std::int64_t>(body), static_cast<std::int64_t>(p.size));
        body += pad_to(p.size);
      }
    }
    auto nodes_vec = fbb.CreateVectorOfStructs(nodes);
    auto buffers_vec = fbb.CreateVectorOfStructs(buffers);
    auto batch = fb::CreateRecordBatch(fbb, rows, nodes_vec, buffers_vec);
    if (dictionary_id >= 0) {
      // The final `false` says that this is a complete dictionary, not a delta that extends an
      // earlier one.
      auto dict = fb::CreateDictionaryBatch(fbb, dictionary_id, batch, false);
      fbb.Finish(fb::CreateMessage(fbb, fb::MetadataVersion::V5, fb::MessageHeader::DictionaryBatch, dict.Union(),
                                   static_cast<std::int64_t>(body)));
    } else {
      fbb.Finish(fb::CreateMessage(fbb, fb::MetadataVersion::V5, fb::MessageHeader::RecordBatch, batch.Union(),
                                   static_cast<std::int64_t>(body)));
    }
    // Has to be read before the message is written, because the block offset points at the
    // message's prefix.
    const auto start = static_cast<std::int64_t>(out.position());
    auto meta = write_message(fbb);
    if (!meta) return std::unexpected(meta.error());
    // Must visit the pieces in the same order and with the same padding as the loop that computed
    // the offsets; otherwise the metadata would point at the wrong bytes.
    for (const auto& s : slices)
      for (const auto& p : s.pieces) {
        if (p.size != 0)
          if (auto ec = out.write(p.data, p.size)) return std::unexpected(write_error(ec));
        if (auto ec = out.write_zeros(pad_to(p.size) - p.size)) return std::unexpected(write_error(ec));
      }
    return Block{start, *meta, static_cast<std::int64_t>(body)};
  }

  std::expected<void, IpcError> write_segment(std::vector<ColumnSlice>& slices, std::int64_t rows) {
    auto block = write_body(slices, rows);
    if (!block) return std::unexpected(block.error());
    // Only a fully written batch is recorded, so the footer does not list one whose write failed.
    blocks.push_back(*block);
    return {};
  }

  // The dictionary batches, in field order, each once.
  std::expected<void, IpcError> write_dictionaries() {
    for (std::size_t f = 0; f < dictionaries.size(); ++f) {
      if (!encoded(f)) continue;
      const col::Array& d = *dictionaries[f];
      std::vector<ColumnSlice> slices;
      // The dictionary itself is written as a plain text array, hence `false` for `as_indices`,
      // even though the field's own batches carry indices.
      slices.push_back(d.length() == 0 ? empty_slice(d.type(), false) : slice_array(d, 0, d.length(), false));
      auto block = write_body(slices, d.length(), dictionary_ids[f]);
      if (!block) return std::unexpected(block.error());
      dictionary_blocks.push_back(*block);
    }
    return {};
  }

  void remove_temp() noexcept { out.discard(); }
};

FileWriter::FileWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
FileWriter::FileWriter(FileWriter&&) noexcept = default;
// An unfinished file held by this writer is discarded before the other's state is taken over. The
// source is left with a null state, which write_batch(), finish() and abandon() check for.
FileWriter& FileWriter::operator=(FileWriter&& o) noexcept {
  if (this != &o) {
    abandon();
    state_ = std::move(o.state_);
  }
  return *this;
}
// Destroying a writer without a successful finish() discards its file, which is how early error
// returns clean up.
FileWriter::~FileWriter() { abandon(); }

namespace {

// What is wrong with the dictionaries given for a schema, or nothing.
std::optional<std::string> dictionary_fault(const col::Schema& schema, const Dictionaries& dictionaries) {
  // Fewer dictionaries than fields is allowed; create() treats the remaining fields as plain.
  if (dictionaries.size() > schema.fields.size())
    return fmt::format("{} dictionaries given for {} fields", dictionaries.size(), schema.fields.size());
  for (std::size_t f = 0; f < dictionaries.size(); ++f) {
    if (!dictionaries[f]) continue;
    const col::Array& d = *dictionaries[f];
    const auto& field = schema.fields[f];
    if (field.type.id() != col::TypeId::Utf8 && field.type.id() != col::TypeId::Binary)
      return fmt::format("column '{}' of type {} cannot be dictionary-encoded", field.name, field.type.to_string());
    if (d.is_dictionary() || d.type() != field.type)
      return fmt::format("the dictionary of column '{}' is not a plain {} array", field.name, field.type.to_string());
    // A null row is expressed in the validity of the indices, so the dictionary's values must all
    // be present.
    if (d.null_count() != 0) return fmt::format("the dictionary of column '{}' holds nulls", field.name);
    if (auto problem = d.validate(); !problem.empty())
      return fmt::format("the dictionary of column '{}': {}", field.name, problem);
  }
  return std::nullopt;
}

}  // namespace

std::expected<FileWriter, IpcError> FileWriter::create(const std::filesystem::path& path,
                                                       std::shared_ptr<const col::Schema> schema,
                                                       Dictionaries dictionaries) {
  // All argument checks come before the first file system call, so a rejected schema or dictionary
  // leaves no directory or file behind.
  if (!schema) return std::unexpected(IpcError::format("no schema given"));
  if (auto bad = detail::unwritable_field(*schema)) return std::unexpected(IpcError::format(*bad));
  if (auto bad = dictionary_fault(*schema, dictionaries)) return std::unexpected(IpcError::format(*bad));
  if (auto made = platform::files::create_parent_dirs(path); !made) return std::unexpected(IpcError::os(made.error()));
  auto file = platform::files::OutputFile::create(path);
  if (!file) return std::unexpected(IpcError::os(file.error()));
  const std::size_t fields = schema->fields.size();
  // From here the writer owns the open file, and each error return below destroys the writer and
  // so discards the file.
  FileWriter writer(std::make_unique<State>(
      State{path, std::move(schema), StagedFile(std::move(*file)), std::move(dictionaries), {}, {}, {}, false}));
  State& s = *writer.state_;
  s.dictionaries.resize(fields);
  s.dictionary_ids.assign(fields, -1);
  // Ids are consecutive over the encoded fields only: dictionaries for fields 0 and 2 of three
  // give ids 0, -1, 1.
  std::int64_t next_id = 0;
  for (std::size_t f = 0; f < fields; ++f)
    if (s.dictionaries[f]) s.dictionary_ids[f] = next_id++;
  // Opening magic, padded so that every message and buffer after it starts 64-byte aligned.
  if (auto ec = s.out.write(kMagic, sizeof(kMagic)); ec || (ec = s.out.write_zeros(kAlign - sizeof(kMagic))))
    return std::unexpected(write_error(ec));
  // The schema goes first because it tells a reader which fields are encoded. The dictionaries
  // follow, so they precede every record batch that refers to them.
  flatbuffers::FlatBufferBuilder fbb(1024);
  auto schema_fb = detail::encode_schema(fbb, *s.schema, s.dictionary_ids);
  fbb.Finish(fb::CreateMessage(fbb, fb::MetadataVersion::V5, fb::MessageHeader::Schema, schema_fb.Union(), 0));
  if (auto r = s.write_message(fbb); !r) return std::unexpected(r.error());
  if (auto r = s.write_dictionaries(); !r) return std::unexpected(r.error());
  return writer;
}

std::expected<void, IpcError> FileWriter::write_batch(const std::vector<col::Column>& columns) {
  if (!state_ || state_->done) return std::unexpected(IpcError::format("the IPC file writer is already closed"));
  State& s = *state_;
  if (auto fault = col::check_columns(*s.schema, columns)) return std::unexpected(IpcError::format(*fault));
  const std::int64_t rows = columns.empty() ? 0 : columns.front().length();

  // Batch boundaries: every chunk boundary of every column.
  std::vector<std::int64_t> cuts{0, rows};
  for (const auto& c : columns) {
    std::int64_t pos = 0;
    for (const auto& chunk : c.chunks) cuts.push_back(pos += chunk.length());
  }
  std::sort(cuts.begin(), cuts.end());
  // Removing duplicates also removes the zero-length segments that empty chunks or shared
  // boundaries would produce.
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  if (cuts.size() == 1) cuts.push_back(0);  // zero rows: one empty batch

  // Every chunk is checked before the first segment is written, so invalid input is refused
  // without adding anything to the file.
  for (std::size_t c = 0; c < columns.size(); ++c)
    for (const auto& chunk : columns[c].chunks) {
      // An encoded field's dictionary was checked once at create().
      if (s.encoded(c) && chunk.dictionary() != s.dictionaries[c])
        return std::unexpected(IpcError::format(
            fmt::format("column '{}' is not encoded with its field's dictionary", s.schema->fields[c].name)));
      if (auto problem = chunk.validate(!s.encoded(c)); !problem.empty())
        return std::unexpected(IpcError::format(fmt::format("column '{}': {}", s.schema->fields[c].name, problem)));
    }

  // One cursor per column: the current chunk and the row at which it starts. Cuts ascend, so the
  // cursors only move forward and each chunk list is walked once per call.
  std::vector<std::size_t> chunk_index(columns.size(), 0);
  std::vector<std::int64_t> chunk_start(columns.size(), 0);
  for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
    const std::int64_t a = cuts[k];
    const std::int64_t n = cuts[k + 1] - a;
    std::vector<ColumnSlice> slices;
    slices.reserve(columns.size());
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const auto& chunks = columns[c].chunks;
      if (n == 0) {  // a table of zero rows
        slices.push_back(empty_slice(s.schema->fields[c].type, s.encoded(c)));
        continue;
      }
      // The chunk holding row a; a segment never straddles two chunks.
      while (chunk_start[c] + chunks[chunk_index[c]].length() <= a) {
        // With chunks of 3 and 2 rows and a = 3, the first chunk ends at row 3 and is passed; the
        // slice then starts at row 0 of the second. Empty chunks are skipped by the same test.
        chunk_start[c] += chunks[chunk_index[c]].length();
        ++chunk_index[c];
      }
      slices.push_back(slice_array(chunks[chunk_index[c]], a - chunk_start[c], n, s.encoded(c)));
    }
    if (auto r = s.write_segment(slices, n); !r) return r;
  }
  return {};
}

std::expected<void, IpcError> FileWriter::finish() {
  if (!state_ || state_->done) return std::unexpected(IpcError::format("the IPC file writer is already closed"));
  State& s = *state_;
  // Any failure while finishing is final: the file is discarded, and `done` makes later calls fail
  // and keeps the destructor from discarding again.
  auto fail = [&](IpcError e) -> std::expected<void, IpcError> {
    s.remove_temp();
    s.done = true;
    return std::unexpected(std::move(e));
  };
  // A continuation marker with length zero ends the message stream, for readers that go through
  // the file from the front.
  const std::uint32_t eos[2] = {kContinuation, 0};
  if (auto ec = s.out.write(eos, 8)) return fail(write_error(ec));
  flatbuffers::FlatBufferBuilder fbb(1024);
  // The footer repeats the schema with the same dictionary ids, so a reader that starts from the
  // end needs no earlier message to interpret the blocks.
  auto schema_fb = detail::encode_schema(fbb, *s.schema, s.dictionary_ids);
  auto footer_blocks = [](const std::vector<Block>& from) {
    std::vector<fb::Block> out;
    out.reserve(from.size());
    for (const auto& b : from) out.emplace_back(b.offset, b.metadata_length, b.body_length);
    return out;
  };
  // FlatBuffers does not allow nested building, so both vectors must be complete before the footer
  // table is created.
  auto dictionaries = fbb.CreateVectorOfStructs(footer_blocks(s.dictionary_blocks));
  auto batches = fbb.CreateVectorOfStructs(footer_blocks(s.blocks));
  fbb.Finish(fb::CreateFooter(fbb, fb::MetadataVersion::V5, schema_fb, dictionaries, batches));
  const auto footer_size = static_cast<std::int32_t>(fbb.GetSize());
  if (auto ec = s.out.write(fbb.GetBufferPointer(), fbb.GetSize())) return fail(write_error(ec));
  // The size follows the footer so that a reader can work backwards: closing magic, four-byte
  // size, then the footer itself.
  if (auto ec = s.out.write(&footer_size, 4)) return fail(write_error(ec));
  if (auto ec = s.out.write(kMagic, sizeof(kMagic))) return fail(write_error(ec));
  if (auto ec = s.out.commit()) return fail(write_error(ec));
  s.done = true;
  return {};
}

// Can be called repeatedly, and does nothing on a finished or moved-from writer.
void FileWriter::abandon() noexcept {
  if (state_ && !state_->done) {
    state_->remove_temp();
    state_->done = true;
  }
}

const col::Schema& FileWriter::schema() const noexcept { return *state_->schema; }
// Counts record batches in the file, not calls: one write_batch() adds as many as its chunk
// boundaries require. Like the other accessors, it needs a writer that has not been moved from.
std::size_t FileWriter::batches_written() const noexcept { return state_->blocks.size(); }
const std::filesystem::path& FileWriter::path() const noexcept { return state_->target; }

std::expected<void, IpcError> write_file(const std::filesystem::path& path, std::shared_ptr<const col::Schema> schema,
                                         const std::vector<col::Column>& columns, Dictionaries dictionaries) {
  if (!schema) return std::unexpected(IpcError::format("no schema given"));
  // Checked ahead of create() so that mismatched columns do not cause a file to be opened. If a
  // later step fails, the local writer's destructor discards the file.
  if (auto fault = col::check_columns(*schema, columns)) return std::unexpected(IpcError::format(*fault));
  auto writer = FileWriter::create(path, std::move(schema), std::move(dictionaries));
  if (!writer) return std::unexpected(writer.error());
  if (auto r = writer->write_batch(columns); !r) return r;
  return writer->finish();
}

}  // namespace platform::arrow_ipc
