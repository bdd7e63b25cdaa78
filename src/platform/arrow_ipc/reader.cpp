/*
 * Turns the bytes of an Arrow IPC file into columnar arrays, checking lengths and offsets before
 * using them. Opening works from the end of the file: the footer gives the schema, the
 * dictionaries are decoded at once, and the record batches are only indexed. Each batch request
 * then fetches one block, unframes and verifies its metadata, and walks the schema's column plans
 * over the flat lists of field nodes and buffers. Uncompressed buffers are views that share
 * ownership of the block, while decompressed ones own their memory. Dictionaries must be complete
 * before a batch that refers to them is decoded.
 */
#include <fmt/format.h>
#include <lz4frame.h>
#include <zstd.h>

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>

#include "platform/arrow_ipc/arrow_ipc.hpp"
#include "platform/arrow_ipc/file_io.hpp"
#include "platform/arrow_ipc/schema_codec.hpp"

namespace platform::arrow_ipc {

namespace col = platform::columnar;

namespace {

// Six characters without a terminating zero, so it is compared with memcmp over exactly 6 bytes.
constexpr char kMagic[6] = {'A', 'R', 'R', 'O', 'W', '1'};
// Read as a signed length this marker is -1, so it cannot be mistaken for a valid legacy length
// prefix.
constexpr std::uint32_t kContinuation = 0xFFFFFFFFu;
// A decompressed buffer larger than this is taken as a damaged length, not as data.
constexpr std::int64_t kMaxDecompressed = std::int64_t{1} << 40;

IpcError damaged(std::string what) { return IpcError::format("invalid Arrow IPC file: " + std::move(what)); }

// Metadata versions V4 and V5 are read; any other is named by its number (V3 is 3).
std::optional<IpcError> version_fault(std::int16_t version) {
  if (version >= static_cast<std::int16_t>(fb::MetadataVersion::V4) && version <= detail::kVersionV5)
    return std::nullopt;
  // The stored enum counts from 0 for V1, hence the added 1: a stored 2 is reported as version 3.
  return damaged(fmt::format("unsupported metadata version {}", version + 1));
}

// Memory that lives as long as any buffer view of it; 64-byte aligned.
struct Block64 {
  // Rounds the size up to a multiple of 64, as aligned_alloc expects: 100 bytes become 128. A size
  // of 0 becomes 64, so null means only that the allocation failed. The memory is not zeroed;
  // callers fill it by a read or a decompression.
  static std::shared_ptr<std::uint8_t> allocate(std::size_t size) {
    std::size_t rounded = (size + 63) / 64 * 64;
    if (rounded == 0) rounded = 64;
    auto* p = static_cast<std::uint8_t*>(std::aligned_alloc(64, rounded));
    if (p == nullptr) return nullptr;
    return std::shared_ptr<std::uint8_t>(p, [](std::uint8_t* q) { std::free(q); });
  }
};

// Raises the verifier's limits above the FlatBuffers defaults, so that deeply nested or very wide
// schemas still pass while the work spent on a damaged file stays bounded.
flatbuffers::Verifier::Options verifier_options() {
  flatbuffers::Verifier::Options o;
  o.max_depth = 128;
  o.max_tables = 10'000'000;
  return o;
}

// A message's flatbuffer as it sits in a framed (continuation marker) or legacy prefix.
struct MessageBytes {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t prefix;
};

// Finds the metadata behind either prefix form. With the marker, bytes 4 to 7 hold the length and
// the metadata starts at 8; without it, the first four bytes are the length and the metadata
// starts at 4. The result is a view into `data`, which must outlive it.
std::expected<MessageBytes, IpcError> unframe(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return std::unexpected(damaged("message shorter than its length prefix"));
  std::uint32_t first;
  // Copied rather than read through a cast pointer, because the bytes may lie at any address.
  std::memcpy(&first, data, 4);
  std::size_t prefix = 4;
  std::uint32_t length = first;
  if (first == kContinuation) {
    if (size < 8) return std::unexpected(damaged("message shorter than its length prefix"));
    std::memcpy(&length, data + 4, 4);
    prefix = 8;
  }
  // A zero length is the end-of-stream marker of the format, which has no metadata to parse.
  if (length == 0) return std::unexpected(damaged("empty message where metadata was expected"));
  // The prefix is known to fit by now, so size - prefix cannot wrap. With 100 bytes and a marker,
  // a length of up to 92 is accepted.
  if (static_cast<std::int32_t>(length) < 0 || length > size - prefix)
    return std::unexpected(damaged(fmt::format("message metadata length {} exceeds the {} bytes available",
                                               static_cast<std::int32_t>(length), size - prefix)));
  return MessageBytes{data + prefix, length, prefix};
}

// Verifies and opens a message's flatbuffer; one that does not start 8-byte aligned (legacy
// framing, or bytes handed in from elsewhere) is first copied into `aligned`.
std::expected<const fb::Message*, IpcError> parse_message(MessageBytes m, std::vector<std::uint64_t>& aligned) {
  // The returned pointer leads into `aligned` when a copy was made, and into the caller's bytes
  // otherwise, so both must outlive its use. Words of 64 bits give the alignment: 13 bytes take
  // (13 + 7) / 8 = 2 words.
  if (reinterpret_cast<std::uintptr_t>(m.data) % 8 != 0) {
    aligned.assign((m.size + 7) / 8, 0);
    std::memcpy(aligned.data(), m.data, m.size);
    m.data = reinterpret_cast<const std::uint8_t*>(aligned.data());
  }
  flatbuffers::Verifier v(m.data, m.size, verifier_options());
  // Nothing may be read from the message before this check, since flatbuffer accessors follow the
  // stored offsets without testing them.
  if (!v.VerifyBuffer<fb::Message>(nullptr))
    return std::unexpected(damaged("message metadata is not a valid flatbuffer"));
  const auto* msg = flatbuffers::GetRoot<fb::Message>(m.data);
  if (auto fault = version_fault(static_cast<std::int16_t>(msg->version()))) return std::unexpected(std::move(*fault));
  return msg;
}

// A body buffer, decompressed when the batch says so.
std::expected<col::Buffer, IpcError> body_buffer(const std::shared_ptr<const void>& owner, const std::uint8_t* body,
                                                 std::int64_t body_size, const fb::Buffer* b,
                                                 const fb::BodyCompression* compression) {
  const std::int64_t off = b->offset();
  const std::int64_t len = b->length();
  // The offset is tested before it is subtracted, so the comparison cannot overflow as off + len
  // could. In a body of 100 bytes, a buffer at 96 may hold at most 4.
  if (off < 0 || len < 0 || off > body_size || len > body_size - off)
    return std::unexpected(
        damaged(fmt::format("buffer at {} of {} bytes lies outside the {}-byte body", off, len, body_size)));
  col::Buffer raw(owner, body + off, static_cast<std::size_t>(len));
  // An empty buffer has no length prefix even in a compressed batch, so it is returned before the
  // prefix is read.
  if (compression == nullptr || len == 0) return raw;
  if (len < 8) return std::unexpected(damaged("compressed buffer shorter than its length prefix"));
  // A compressed buffer starts with its plain size as 8 bytes, and the codec's data follows. The
  // size decides how much is allocated, so it is bounded before the allocation.
  std::int64_t plain = raw.load<std::int64_t>(0);
  const std::uint8_t* src = raw.data() + 8;
  const std::size_t src_len = static_cast<std::size_t>(len - 8);
  if (plain == -1) return raw.slice(8, src_len);  // stored uncompressed
  if (plain < 0 || plain > kMaxDecompressed)
    return std::unexpected(damaged(fmt::format("compressed buffer claims {} bytes", plain)));
  auto out = Block64::allocate(static_cast<std::size_t>(plain));
  if (!out) return std::unexpected(damaged(fmt::format("cannot allocate {} bytes for a decompressed buffer", plain)));
  const auto want = static_cast<std::size_t>(plain);
  if (compression->codec() == fb::CompressionType::ZSTD) {
    std::size_t got = ZSTD_decompress(out.get(), want, src, src_len);
    if (ZSTD_isError(got)) return std::unexpected(damaged(fmt::format("zstd: {}", ZSTD_getErrorName(got))));
    // A shorter result would leave the end of the block uninitialised, so the size must match
    // exactly.
    if (got != want) return std::unexpected(damaged(fmt::format("zstd buffer gave {} bytes, {} expected", got, want)));
  } else if (compression->codec() == fb::CompressionType::LZ4_FRAME) {
    LZ4F_dctx* ctx = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION)))
      return std::unexpected(damaged("lz4: cannot create a decompression context"));
    std::size_t produced = 0, consumed = 0;
    // LZ4F_decompress returns 0 once the frame is complete and otherwise a hint of how much input
    // it wants next. Starting at 1 lets the loop run the first time.
    std::size_t result = 1;
    while (result != 0 && consumed < src_len) {
      // On entry these hold the room and input left, and on return what was written and read. With
      // 1000 bytes wanted and 400 produced, the call is offered 600, so it cannot write past the
      // block.
      std::size_t dst_size = want - produced;
      std::size_t src_size = src_len - consumed;
      result = LZ4F_decompress(ctx, out.get() + produced, &dst_size, src + consumed, &src_size, nullptr);
      if (LZ4F_isError(result)) {
        std::string name = LZ4F_getErrorName(result);
        LZ4F_freeDecompressionContext(ctx);
        return std::unexpected(damaged("lz4: " + name));
      }
      produced += dst_size;
      consumed += src_size;
      // A call that neither reads nor writes would repeat forever, for example when the frame
      // holds more than the claimed size and the output is full.
      if (dst_size == 0 && src_size == 0) break;
    }
    LZ4F_freeDecompressionContext(ctx);
    // Both must hold: a result other than 0 means the frame was cut off or did not fit, and a
    // differing count means the size prefix was wrong.
    if (result != 0 || produced != want)
      return std::unexpected(damaged(fmt::format("lz4 buffer gave {} bytes, {} expected", produced, want)));
  } else {
    return std::unexpected(
        damaged(fmt::format("unknown compression codec {}", static_cast<int>(compression->codec()))));
  }
  // The buffer takes ownership of the decompressed block, so it no longer depends on the memory
  // the batch was read into.
  std::shared_ptr<const void> keep = out;
  return col::Buffer(std::move(keep), out.get(), want);
}

// The dictionaries of a file by id, read at open.
using DictionaryMap = std::map<std::int64_t, std::shared_ptr<const col::Array>>;

// Builds the batch's arrays from a verified RecordBatch message and its body.
std::expected<col::RecordBatch, IpcError> decode_batch(const detail::DecodedSchema& decoded,
                                                       std::shared_ptr<const col::Schema> schema,
                                                       const fb::RecordBatch* rb, std::shared_ptr<const void> owner,
                                                       const std::uint8_t* body, std::int64_t body_size,
                                                       const DictionaryMap& dictionaries) {
  // The message type and its table are separate fields, so a message can name a record batch and
  // still carry none.
  if (rb == nullptr) return std::unexpected(damaged("record batch message without a record batch"));
  const std::int64_t rows = rb->length();
  if (rows < 0) return std::unexpected(damaged(fmt::format("negative record batch length {}", rows)));
  const auto* nodes = rb->nodes();
  const auto* buffers = rb->buffers();
  const std::size_t node_count = nodes ? nodes->size() : 0;
  const std::size_t buffer_count = buffers ? buffers->size() : 0;
  const auto* variadic = rb->variadic_buffer_counts();
  std::size_t variadic_used = 0;
  const fb::BodyCompression* compression = rb->compression();

  col::RecordBatch out;
  out.schema = std::move(schema);
  out.num_rows = rows;
  out.columns.reserve(decoded.plans.size());
  // Nodes and buffers are flat lists without column names. These two cursors mark where the
  // current column starts, and they stay right only if each column moves them by exactly what its
  // plan takes.
  std::size_t node = 0, buffer = 0;
  for (std::size_t i = 0; i < decoded.plans.size(); ++i) {
    const auto& plan = decoded.plans[i];
    const auto& name = out.schema->fields[i].name;
    // Some fields have a number of buffers that varies by batch and is listed apart. The counts
    // are summed so that the cursor can pass those buffers: a plan of 2 buffers with one such
    // field of count 3 moves it by 5.
    std::size_t extra = 0;
    for (std::size_t v = 0; v < plan.variadic_fields; ++v) {
      if (variadic == nullptr || variadic_used >= variadic->size())
        return std::unexpected(damaged(fmt::format("column '{}': missing variadic buffer count", name)));
      auto count = variadic->Get(static_cast<flatbuffers::uoffset_t>(variadic_used++));
      if (count < 0 || static_cast<std::uint64_t>(count) > buffer_count)
        return std::unexpected(damaged(fmt::format("column '{}': variadic buffer count {}", name, count)));
      extra += static_cast<std::size_t>(count);
    }
    if (node + plan.nodes > node_count || buffer + plan.buffers + extra > buffer_count)
      return std::unexpected(
          damaged(fmt::format("record batch has too few field nodes or buffers for column '{}'", name)));
    const fb::FieldNode* n = nodes->Get(static_cast<flatbuffers::uoffset_t>(node));
    if (n->length() < 0 || n->null_count() < 0 || n->null_count() > n->length())
      return std::unexpected(
          damaged(fmt::format("column '{}': length {} with {} nulls", name, n->length(), n->null_count())));
    if (!plan.readable) {
      // Keeps the column's position with its length and null count. Its buffers are neither looked
      // at nor decompressed, and its length is not held against the batch's row count.
      out.columns.push_back(col::Array::unsupported(plan.type, n->length(), n->null_count()));
    } else {
      if (n->length() != rows)
        return std::unexpected(
            damaged(fmt::format("column '{}' has {} rows in a batch of {}", name, n->length(), rows)));
      // Fetches the column's k-th buffer: 0 is the validity bitmap, 1 the values, offsets or
      // dictionary indices, and 2 the bytes of a variable-width column.
      auto buf = [&](std::size_t k) {
        return body_buffer(owner, body, body_size, buffers->Get(static_cast<flatbuffers::uoffset_t>(buffer + k)),
                           compression);
      };
      auto validity = buf(0);
      if (!validity) return std::unexpected(validity.error());
      // Without nulls the bitmap is dropped even if the file holds one, so an empty validity
      // buffer stands for a column free of nulls.
      if (n->null_count() == 0) *validity = col::Buffer{};
      auto values = buf(1);
      if (!values) return std::unexpected(values.error());
      col::Array array;
      // Must be tested before the width: a dictionary-encoded text column has a variable-width
      // value type, but its buffer 1 holds indices and not offsets.
      if (plan.dictionary_id >= 0) {
        auto dict = dictionaries.find(plan.dictionary_id);
        if (dict == dictionaries.end())
          return std::unexpected(
              damaged(fmt::format("column '{}': no dictionary batch with id {}", name, plan.dictionary_id)));
        array = col::Array::dictionary(rows, std::move(*values), dict->second, std::move(*validity), n->null_count());
      } else if (plan.type.is_variable_width()) {
        auto data = buf(2);
        if (!data) return std::unexpected(data.error());
        array = col::Array::variable(plan.type, rows, std::move(*values), std::move(*data), std::move(*validity),
                                     n->null_count());
      } else {
        array = col::Array::fixed(plan.type, rows, std::move(*values), std::move(*validity), n->null_count());
      }
      // A dictionary was checked once when it was read.
      if (auto problem = array.validate(plan.dictionary_id < 0); !problem.empty())
        return std::unexpected(damaged(fmt::format("column '{}': {}", name, problem)));
      out.columns.push_back(std::move(array));
    }
    // Runs for unreadable columns too; otherwise every later column would take its data from the
    // wrong buffers.
    node += plan.nodes;
    buffer += plan.buffers + extra;
  }
  return out;
}

// A block's place copied out of the footer, whose memory is released when open() returns. The
// metadata length counts the prefix and padding, so the body starts at offset + metadata_length.
struct FooterBlock {
  std::int64_t offset;
  std::int32_t metadata_length;
  std::int64_t body_length;
};

// Whether a footer block lies within the data part of the file.
bool block_fits(const fb::Block* b, std::uint64_t data_end) {
  // Each part is compared with the room left by the parts before it, so no sum can overflow. With
  // data_end 1000, a block at 800 with 150 bytes of metadata may have a body of at most 50. The
  // first 8 bytes belong to the opening magic and its padding.
  return b->offset() >= 8 && b->meta_data_length() > 0 && b->body_length() >= 0 &&
         static_cast<std::uint64_t>(b->offset()) <= data_end &&
         static_cast<std::uint64_t>(b->meta_data_length()) <= data_end - static_cast<std::uint64_t>(b->offset()) &&
         static_cast<std::uint64_t>(b->body_length()) <=
             data_end - static_cast<std::uint64_t>(b->offset()) - static_cast<std::uint64_t>(b->meta_data_length());
}

// Reads the dictionary batch of one footer block into memory of its own and decodes its values
// as a plain array of the type of the fields that use it.
std::expected<void, IpcError> read_dictionary(const detail::InFile& file, const FooterBlock& b,
                                              const detail::DecodedSchema& decoded, DictionaryMap& out) {
  // Both lengths passed block_fits in the caller, so neither is negative here.
  const auto total = static_cast<std::size_t>(b.metadata_length) + static_cast<std::size_t>(b.body_length);
  auto copy = Block64::allocate(total);
  if (!copy) return std::unexpected(damaged(fmt::format("cannot allocate {} bytes for a dictionary batch", total)));
  if (auto ec = file.read_at(static_cast<std::uint64_t>(b.offset), copy.get(), total))
    return std::unexpected(IpcError::os(ec));
  // Only the metadata part is offered, so a damaged length cannot reach into the body.
  auto bytes = unframe(copy.get(), static_cast<std::size_t>(b.metadata_length));
  if (!bytes) return std::unexpected(bytes.error());
  std::vector<std::uint64_t> aligned;
  auto msg = parse_message(*bytes, aligned);
  if (!msg) return std::unexpected(msg.error());
  if ((*msg)->header_type() != fb::MessageHeader::DictionaryBatch)
    return std::unexpected(damaged(fmt::format("dictionary block at {} does not hold a dictionary batch", b.offset)));
  const auto* batch = (*msg)->header_as_DictionaryBatch();
  if (batch == nullptr || batch->data() == nullptr)
    return std::unexpected(damaged("dictionary batch without its data"));
  if (batch->is_delta())
    return std::unexpected(damaged(fmt::format("delta dictionary batch for id {} is not supported", batch->id())));
  // A second batch for an id would replace the dictionary, which this reader does not support.
  if (out.contains(batch->id()))
    return std::unexpected(damaged(fmt::format("dictionary id {} is given twice", batch->id())));
  if ((*msg)->body_length() < 0 || (*msg)->body_length() > b.body_length)
    return std::unexpected(damaged(fmt::format("dictionary batch claims a body of {} bytes, its block has {}",
                                               (*msg)->body_length(), b.body_length)));
  // The value type is that of the first field using the id; one unused by any field is skipped.
  const detail::FieldPlan* user = nullptr;
  std::size_t user_index = 0;
  for (std::size_t i = 0; i < decoded.plans.size() && user == nullptr; ++i)
    if (decoded.plans[i].dictionary_id == batch->id()) {
      user = &decoded.plans[i];
      user_index = i;
    }
  if (user == nullptr) return {};
  // The values are decoded as a batch of one column. The id is set to -1 so that decode_batch
  // reads them as plain values instead of looking up the dictionary being built.
  detail::DecodedSchema values;
  values.schema.fields.push_back(decoded.schema.fields[user_index]);
  detail::FieldPlan plain = *user;
  plain.dictionary_id = -1;
  values.plans.push_back(plain);
  auto values_schema = std::make_shared<const col::Schema>(values.schema);
  std::shared_ptr<const void> owner = copy;
  auto decoded_values = decode_batch(values, values_schema, batch->data(), owner, copy.get() + b.metadata_length,
                                     (*msg)->body_length(), out);
  if (!decoded_values)
    return std::unexpected(damaged(fmt::format("dictionary {}: {}", batch->id(), decoded_values.error().message)));
  // The map shares ownership of the array, and so do the batches that use it; the dictionary
  // therefore outlives the reader if a batch does.
  out.emplace(batch->id(), std::make_shared<const col::Array>(std::move(decoded_values->columns.front())));
  return {};
}

}  // namespace

// What a reader keeps between calls. Batches share ownership of the memory and the dictionaries
// they use, so they stay valid after the reader is gone.
struct FileReader::State {
  std::filesystem::path path;
  detail::InFile file;
  detail::DecodedSchema decoded;
  std::shared_ptr<const col::Schema> schema;
  DictionaryMap dictionaries;
  std::vector<FooterBlock> blocks;
  // The memory the last batch was read into, and its size. A caller that drops each batch
  // before asking for the next gets the same memory again; one that keeps its batches gets views
  // of a read-only mapping of the file from then on.
  std::shared_ptr<std::uint8_t> last_block;
  // The capacity of the remembered block, not the size of the latest batch: a smaller batch read
  // into the same memory leaves it unchanged.
  std::size_t last_block_size = 0;
  // Once set it stays set, so a caller that kept a single batch gets no reused memory later.
  bool batches_kept = false;
};

// The special members are defined here because State is incomplete in the header and unique_ptr
// needs the full type to delete it. A moved-from reader has no state and may only be assigned to
// or destroyed.
FileReader::FileReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
FileReader::FileReader(FileReader&&) noexcept = default;
FileReader& FileReader::operator=(FileReader&&) noexcept = default;
FileReader::~FileReader() = default;

std::expected<FileReader, IpcError> FileReader::open(const std::filesystem::path& path) {
  auto state = std::make_unique<State>();
  state->path = path;
  if (auto ec = state->file.open(path)) return std::unexpected(IpcError::os(ec));
  const std::uint64_t size = state->file.size();
  // Opening magic (6 bytes, padded to 8), footer, footer length, closing magic.
  if (size < 8 + 4 + 6)
    return std::unexpected(
        damaged(fmt::format("file of {} bytes is too short (truncated or not an Arrow file)", size)));
  char head[6];
  if (auto ec = state->file.read_at(0, head, 6)) return std::unexpected(IpcError::os(ec));
  if (std::memcmp(head, kMagic, 6) != 0) return std::unexpected(damaged("missing the opening magic ARROW1"));
  std::uint8_t tail[10];
  // The last 10 bytes are the footer length (4) and the closing magic (6). The size check above
  // makes the subtraction valid.
  if (auto ec = state->file.read_at(size - 10, tail, 10)) return std::unexpected(IpcError::os(ec));
  if (std::memcmp(tail + 4, kMagic, 6) != 0)
    return std::unexpected(damaged("missing the closing magic ARROW1 (truncated or unfinished file)"));
  std::int32_t footer_len;
  std::memcpy(&footer_len, tail, 4);
  // The footer must leave room for the 8 bytes at the start and the 10 at the end: in a file of
  // 1000 bytes it can take at most 982.
  if (footer_len <= 0 || static_cast<std::uint64_t>(footer_len) > size - 10 - 8)
    return std::unexpected(damaged(fmt::format("footer length {} does not fit a file of {} bytes", footer_len, size)));
  std::vector<std::uint64_t> footer((static_cast<std::size_t>(footer_len) + 7) / 8);  // 8-byte aligned
  auto* footer_bytes = reinterpret_cast<std::uint8_t*>(footer.data());
  if (auto ec = state->file.read_at(size - 10 - static_cast<std::uint64_t>(footer_len), footer_bytes,
                                    static_cast<std::size_t>(footer_len)))
    return std::unexpected(IpcError::os(ec));
  flatbuffers::Verifier v(footer_bytes, static_cast<std::size_t>(footer_len), verifier_options());
  if (!v.VerifyBuffer<fb::Footer>(nullptr)) return std::unexpected(damaged("footer is not a valid flatbuffer"));
  const auto* f = flatbuffers::GetRoot<fb::Footer>(footer_bytes);
  auto version = static_cast<std::int16_t>(f->version());
  if (auto fault = version_fault(version)) return std::unexpected(std::move(*fault));
  // The schema comes before the dictionaries, whose value types are found through the column
  // plans.
  auto decoded = detail::decode_schema(f->schema(), version);
  if (!decoded) return std::unexpected(damaged(decoded.error().message));
  state->decoded = std::move(*decoded);
  state->schema = std::make_shared<const col::Schema>(state->decoded.schema);
  // The footer starts where the data ends: with 1000 bytes and a footer of 300, blocks must end by
  // 690.
  const std::uint64_t data_end = size - 10 - static_cast<std::uint64_t>(footer_len);
  if (f->dictionaries() != nullptr) {
    for (const auto* b : *f->dictionaries()) {
      if (!block_fits(b, data_end))
        return std::unexpected(damaged(fmt::format("dictionary block at {} ({} + {} bytes) lies outside the file",
                                                   b->offset(), b->meta_data_length(), b->body_length())));
      // Dictionaries are decoded in footer order into the map that decode_batch later searches by
      // id.
      if (auto r = read_dictionary(state->file, {b->offset(), b->meta_data_length(), b->body_length()}, state->decoded,
                                   state->dictionaries);
          !r)
        return std::unexpected(r.error());
    }
  }
  if (f->record_batches() != nullptr) {
    for (const auto* b : *f->record_batches()) {
      if (!block_fits(b, data_end))
        return std::unexpected(damaged(fmt::format("record batch block at {} ({} + {} bytes) lies outside the file",
                                                   b->offset(), b->meta_data_length(), b->body_length())));
      // Only the position is checked and stored here; damage inside a batch is reported when that
      // batch is read.
      state->blocks.push_back({b->offset(), b->meta_data_length(), b->body_length()});
    }
  }
  return FileReader(std::move(state));
}

const std::shared_ptr<const col::Schema>& FileReader::schema() const noexcept { return state_->schema; }
std::size_t FileReader::num_batches() const noexcept { return state_->blocks.size(); }

// Picks the block's memory in one of three ways (the mapping, the last batch's memory, or a fresh
// allocation), then decodes all of them alike. Batches can be asked for in any order and more than
// once.
std::expected<col::RecordBatch, IpcError> FileReader::read_batch(std::size_t index) {
  if (index >= state_->blocks.size())
    return std::unexpected(
        IpcError::format(fmt::format("record batch {} of {} requested", index, state_->blocks.size())));
  const FooterBlock& b = state_->blocks[index];
  const auto total = static_cast<std::size_t>(b.metadata_length) + static_cast<std::size_t>(b.body_length);
  std::shared_ptr<const void> owner;
  const std::uint8_t* block = nullptr;
  State& st = *state_;
  // Memory that is not fresh costs far less than memory the kernel must first map and zero. A
  // caller that drops each batch before the next gets the last batch's memory again; one that
  // keeps them gets views of a read-only mapping of the file, whose pages the page cache already
  // holds. Under AddressSanitizer every batch is read into memory of its own, so that a read past
  // a buffer is caught.
#if !defined(__SANITIZE_ADDRESS__)
  if (st.last_block && st.last_block.use_count() > 1) st.batches_kept = true;
  if (st.batches_kept) {
    // If the file cannot be mapped, block stays null and the batch is read into fresh memory
    // below.
    if (const auto& mapped = st.file.mapping()) {
      const auto end = static_cast<std::uint64_t>(b.offset) + total;
      // The block was checked against the size at open; the file may have been cut since, and
      // touching a mapped page past its end raises a signal instead of an error.
      if (auto ec = st.file.check_holds(end)) return std::unexpected(IpcError::os(ec));
      block = mapped.get() + b.offset;
      // The batch's pages mapped in one call rather than fault by fault (a hint).
      const std::uintptr_t page = 4096;
      // madvise needs an address on a page boundary. A block 64 bytes into a page starts the range
      // 64 bytes earlier, and the length grows by the same amount.
      const auto from = reinterpret_cast<std::uintptr_t>(block) / page * page;
      ::madvise(reinterpret_cast<void*>(from), reinterpret_cast<std::uintptr_t>(block) + total - from,
                MADV_POPULATE_READ);
      // Shares the mapping's reference count while pointing at the block, so any view of one batch
      // keeps the whole file mapped.
      owner = std::shared_ptr<const void>(mapped, block);
      st.last_block.reset();
    }
  } else if (st.last_block && st.last_block_size >= total) {
    // Overwriting is allowed because a count of 1 shows that no buffer views this memory any more.
    // Decompressed buffers do not count, as they own theirs.
    if (auto ec = st.file.read_at(static_cast<std::uint64_t>(b.offset), st.last_block.get(), total))
      return std::unexpected(IpcError::os(ec));
    block = st.last_block.get();
    // A copy, not a move: the reader's own reference is the one that the next call counts beside
    // those of the batch.
    owner = st.last_block;
  }
#endif
  // Reached for the first batch, for one larger than the remembered block, when mapping failed,
  // and always under AddressSanitizer.
  if (block == nullptr) {
    auto copy = Block64::allocate(total);
    if (!copy)
      return std::unexpected(damaged(fmt::format("cannot allocate {} bytes for record batch {}", total, index)));
    if (auto ec = st.file.read_at(static_cast<std::uint64_t>(b.offset), copy.get(), total))
      return std::unexpected(IpcError::os(ec));
    block = copy.get();
    // For a caller that keeps its batches the block is not remembered, so its memory goes when the
    // batch does.
    if (!st.batches_kept) {
      st.last_block = copy;
      st.last_block_size = total;
    }
    owner = std::move(copy);
  }
  auto bytes = unframe(block, static_cast<std::size_t>(b.metadata_length));
  if (!bytes) return std::unexpected(bytes.error());
  // Must live until decode_batch returns, since the message may lie in it. The finished arrays
  // view only the body, so it can go afterwards.
  std::vector<std::uint64_t> aligned;
  auto msg = parse_message(*bytes, aligned);
  if (!msg) return std::unexpected(msg.error());
  if ((*msg)->header_type() != fb::MessageHeader::RecordBatch)
    return std::unexpected(damaged(fmt::format("block {} does not hold a record batch", index)));
  // The block's length was checked against the file, so the message's own claim may be smaller but
  // not larger.
  if ((*msg)->body_length() < 0 || (*msg)->body_length() > b.body_length)
    return std::unexpected(damaged(fmt::format("record batch {} claims a body of {} bytes, its block has {}", index,
                                               (*msg)->body_length(), b.body_length)));
  // Uses the footer's metadata length, which includes the padding, rather than the length in the
  // message prefix.
  const std::uint8_t* body = block + b.metadata_length;
  return decode_batch(state_->decoded, state_->schema, (*msg)->header_as_RecordBatch(), owner, body,
                      (*msg)->body_length(), state_->dictionaries);
}

// Holds every batch at once. With uncompressed columns, the reader therefore turns to the file
// mapping from the second batch on, and the table keeps that mapping alive after the reader is
// gone.
std::expected<col::Table, IpcError> read_file(const std::filesystem::path& path) {
  auto reader = FileReader::open(path);
  if (!reader) return std::unexpected(reader.error());
  col::Table table;
  table.schema = reader->schema();
  table.batches.reserve(reader->num_batches());
  for (std::size_t i = 0; i < reader->num_batches(); ++i) {
    auto batch = reader->read_batch(i);
    // A failed batch discards those read before it, so a caller never receives part of a file.
    if (!batch) return std::unexpected(batch.error());
    table.batches.push_back(std::move(*batch));
  }
  return table;
}

std::expected<col::Schema, IpcError> decode_schema_message(const std::uint8_t* data, std::size_t size) {
  auto bytes = unframe(data, size);
  if (!bytes) return std::unexpected(bytes.error());
  std::vector<std::uint64_t> aligned;
  auto msg = parse_message(*bytes, aligned);
  if (!msg) return std::unexpected(msg.error());
  if ((*msg)->header_type() != fb::MessageHeader::Schema)
    return std::unexpected(damaged("message does not hold a schema"));
  // The message's version goes along with the schema, as the footer's does in open().
  auto decoded = detail::decode_schema((*msg)->header_as_Schema(), static_cast<std::int16_t>((*msg)->version()));
  if (!decoded) return std::unexpected(decoded.error());
  // Only the schema is returned; the column plans serve the decoding of batches, and there are
  // none here.
  return std::move(decoded->schema);
}

}  // namespace platform::arrow_ipc
