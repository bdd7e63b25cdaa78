/*
 * Turns a Parquet file into columnar record batches, one row group at a time. Opening parses the
 * footer, builds a column plan for each output column and checks where every planned chunk lies,
 * so later reads can index the metadata without checking it again. A row group read then loads
 * each wanted chunk, decodes it, validates the arrays and, when whole batches are asked for, cuts
 * the columns at common row boundaries. All reads of one reader share its raw-byte buffer and
 * decoder scratch, so calls on the same reader must not overlap.
 */
#include "platform/parquet/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <set>

#include "platform/arrow_ipc/arrow_ipc.hpp"
#include "platform/parquet/column_reader.hpp"
#include "platform/parquet/metadata.hpp"
#include "platform/parquet/out_buffer.hpp"
#include "platform/parquet/schema.hpp"
#include "platform/text/text.hpp"

namespace platform::parquet {

using columnar::Array;
using columnar::Buffer;
using columnar::RecordBatch;

namespace {

constexpr char kMagic[4] = {'P', 'A', 'R', '1'};
// Looked for at the end of the file only, where it marks an encrypted footer.
constexpr char kEncryptedMagic[4] = {'P', 'A', 'R', 'E'};

// Owns an open file descriptor.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  // The source gives up its descriptor, so just one of the two objects closes it.
  File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept {
    // Without this test a self-move would close the descriptor and then store -1.
    if (this != &o) {
      close_fd();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~File() { close_fd(); }
  int fd() const noexcept { return fd_; }

 private:
  void close_fd() {
    // Zero is a valid descriptor, so the empty state is -1 and the test is for non-negative
    // values.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// Reads exactly `n` bytes at `offset`; returns errno, or -1 when the file ended first.
int read_at(int fd, std::uint8_t* out, std::size_t n, std::uint64_t offset) {
  // One pread may deliver fewer bytes than asked, so the loop advances all three positions until
  // nothing is left. A request for zero bytes succeeds without a system call.
  while (n > 0) {
    const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
    if (got < 0) {
      // An interrupted call has transferred nothing, so the same range is simply asked for again.
      if (errno == EINTR) continue;
      return errno;
    }
    // End of file is told apart from a system error by sign, since errno values are positive.
    if (got == 0) return -1;
    out += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return 0;
}

// Rows [from, from + n) of an array; buffers are shared where the layout allows.
Array slice_array(const Array& a, std::int64_t from, std::int64_t n) {
  // An empty bitmap has two meanings, told apart by the null count: with a count of zero no row is
  // null, with a non-zero count every row is. The slice keeps that convention.
  Buffer validity;
  std::int64_t nulls = 0;
  if (a.null_count() != 0) {
    if (a.validity().empty()) {
      nulls = n;  // all null
    } else {
      // The slice may begin in the middle of a byte, so the bits are copied to start at bit zero
      // rather than shared. The null count has to be taken again for just these rows.
      validity = copy_bits(a.validity().data(), from, n);
      nulls = columnar::count_unset_bits(a.validity().data(), from, n);
    }
  }
  const auto f = static_cast<std::size_t>(from);
  const auto k = static_cast<std::size_t>(n);
  const columnar::DataType& type = a.type();
  if (a.is_dictionary()) {
    // Indices are 4 bytes wide and stay valid because the whole dictionary is passed on with them.
    return Array::dictionary(n, a.values().slice(f * 4, k * 4), a.dictionary(), std::move(validity), nulls);
  }
  switch (type.id()) {
    case columnar::TypeId::Unsupported:
      return Array::unsupported(type, n, nulls, std::move(validity));
    case columnar::TypeId::Boolean:
      // Boolean values are packed bits, so like the validity they are copied instead of sliced by
      // bytes.
      return Array::fixed(type, n, copy_bits(a.values().data(), from, n), std::move(validity), nulls);
    case columnar::TypeId::Utf8:
    case columnar::TypeId::Binary:
      // n rows need n + 1 offsets: for from = 10 and n = 5 the slice starts at byte 40 and is 24
      // bytes long. The offsets keep their values and so need not start at zero, which is why the
      // text bytes are passed on whole.
      return Array::variable(type, n, a.values().slice(f * 4, (k + 1) * 4), a.data(), std::move(validity), nulls);
    case columnar::TypeId::LargeUtf8:
      // Same as above with 8-byte offsets.
      return Array::variable(type, n, a.values().slice(f * 8, (k + 1) * 8), a.data(), std::move(validity), nulls);
    default: {
      const auto w = static_cast<std::size_t>(type.fixed_width());
      return Array::fixed(type, n, a.values().slice(f * w, k * w), std::move(validity), nulls);
    }
  }
}

// One batch per stretch of rows over which every column is a single array.
std::vector<RecordBatch> assemble(const std::shared_ptr<const columnar::Schema>& schema,
                                  std::vector<columnar::Column>& columns, std::int64_t rows) {
  std::vector<RecordBatch> out;
  // The common case: arrays are moved into a single batch without slicing. It also holds when
  // there are no columns at all, which gives a batch with a row count and no arrays.
  const bool simple =
      std::all_of(columns.begin(), columns.end(), [](const columnar::Column& c) { return c.chunks.size() == 1; });
  if (simple) {
    RecordBatch b;
    b.schema = schema;
    b.num_rows = rows;
    b.columns.reserve(columns.size());
    for (auto& c : columns) b.columns.push_back(std::move(c.chunks.front()));
    out.push_back(std::move(b));
    return out;
  }
  // Collects the row number at which any array of any column ends, sorted and without duplicates.
  // With one column in arrays of 60 and 40 rows and another in a single array of 100, the cuts are
  // 60 and 100, giving batches of 60 and 40 rows.
  std::set<std::int64_t> cuts;
  for (const auto& c : columns) {
    std::int64_t at = 0;
    for (const auto& a : c.chunks) {
      at += a.length();
      cuts.insert(at);
    }
  }
  std::int64_t from = 0;
  for (const std::int64_t to : cuts) {
    // An empty leading array puts a cut at row 0, which would make a batch without rows.
    if (to <= from) continue;
    RecordBatch b;
    b.schema = schema;
    b.num_rows = to - from;
    for (const auto& c : columns) {
      std::int64_t start = 0;
      for (const auto& a : c.chunks) {
        // Finds the first array that ends after `from`. Its end is itself a cut, so it reaches at
        // least to `to` and one array covers the whole batch.
        if (from < start + a.length()) {
          // An array that matches the batch exactly is passed on as it is; otherwise the row
          // numbers are made relative to the array's start.
          b.columns.push_back(from == start && to == start + a.length() ? a : slice_array(a, from - start, to - from));
          break;
        }
        start += a.length();
      }
    }
    out.push_back(std::move(b));
    from = to;
  }
  return out;
}

// Where a column chunk's bytes begin: its dictionary page when it has one before the data.
std::int64_t chunk_start(const ColumnMetaData& m) {
  // An offset below 4 would point into the leading magic and is treated as no dictionary. With
  // data at 120, a dictionary offset of 4 gives 4, while 0 or 200 gives 120.
  if (m.dictionary_page_offset && *m.dictionary_page_offset >= 4 && *m.dictionary_page_offset < m.data_page_offset) {
    return *m.dictionary_page_offset;
  }
  return m.data_page_offset;
}

// Collects 6 bits per character and emits a byte once 8 are there: four characters give three
// bytes, two give one byte with 4 bits left over and dropped. Bad input is not reported, so the
// caller must cope with a result that makes no sense.
std::string base64_decode(std::string_view in) {
  static constexpr signed char kTable[256] = {
#define X -1
      X,  X,  X,  X,  X,  X,  X,  X, X,  X, X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,
      X,  X,  X,  X,  X,  X,  X,  X, X,  X, X,  X,  X,  X,  62, X,  62, X,  63, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61,
      X,  X,  X,  X,  X,  X,  X,  0, 1,  2, 3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
      22, 23, 24, 25, X,  X,  X,  X, 63, X, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44,
      45, 46, 47, 48, 49, 50, 51, X, X,  X, X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,
      X,  X,  X,  X,  X,  X,  X,  X, X,  X, X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,
      X,  X,  X,  X,  X,  X,  X,  X, X,  X, X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,
      X,  X,  X,  X,  X,  X,  X,  X, X,  X, X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,
      X,  X,  X,  X,  X,  X,  X,  X, X,  X, X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,
#undef X
  };
  std::string out;
  out.reserve(in.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char ch : in) {
    // The cast matters where char is signed: a byte above 127 would otherwise index before the
    // table.
    const int v = kTable[static_cast<unsigned char>(ch)];
    if (v < 0) continue;  // padding, line breaks
    // Bits already emitted are left in `acc` and drift out at the top; the mask below keeps them
    // out of the output.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

// Everything a reader owns, held behind a pointer so that moving the reader leaves the addresses
// of plans, metadata and scratch unchanged.
struct FileReader::State {
  std::string path_text;
  File file;
  std::uint64_t file_size = 0;
  std::uint64_t data_end = 0;  // where the footer starts
  ReadOptions options;
  FileMetaData meta;
  FileSchema schema;
  // Shared by every batch the reader returns, so it can outlive the reader.
  std::shared_ptr<const columnar::Schema> arrow_schema;
  std::int64_t num_rows = 0;
  // Stored bytes of the column being read, overwritten by the next one, so a finished array must
  // not point into it.
  ScratchBytes chunk;
  ChunkScratchHandle scratch;
  // Slabs for the arrays of a large file; small files use the heap, where a huge page per
  // table would cost more than it saves.
  std::unique_ptr<OutputArena> arena;

  Error invalid(const std::string& what) const {
    return Error{Error::Kind::invalid, fmt::format("{}: {}", path_text, what)};
  }
};

// The special members are defined here because destroying the unique_ptr needs the complete State.
FileReader::FileReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
FileReader::FileReader(FileReader&&) noexcept = default;
FileReader& FileReader::operator=(FileReader&&) noexcept = default;
FileReader::~FileReader() = default;

// The accessors dereference the state without a check, so a moved-from reader may only be assigned
// to or destroyed.
const std::shared_ptr<const columnar::Schema>& FileReader::schema() const noexcept { return state_->arrow_schema; }
std::size_t FileReader::num_row_groups() const noexcept { return state_->meta.row_groups.size(); }
std::int64_t FileReader::num_rows() const noexcept { return state_->num_rows; }

// The checks run from cheap to costly: file size, magic at both ends, footer length, footer
// contents, then chunk positions. Nothing of the column data is read here.
std::expected<FileReader, Error> FileReader::open(const std::filesystem::path& path, ReadOptions options) try {
  auto st = std::make_unique<State>();
  st->path_text = path.string();
  st->options = options;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error{Error::Kind::io, text::os_error_text(errno)});
  // From here on every early return closes the descriptor.
  st->file = File(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(Error{Error::Kind::io, text::os_error_text(errno)});
  // A directory can be opened read-only, so it has to be turned away explicitly.
  if (S_ISDIR(info.st_mode)) return std::unexpected(Error{Error::Kind::io, text::os_error_text(EISDIR)});
  st->file_size = static_cast<std::uint64_t>(info.st_size);
  const std::uint64_t size = st->file_size;

  // Layout: "PAR1" <data> <footer> <footer length, 4 bytes LE> "PAR1".
  if (size < 12) {
    return std::unexpected(st->invalid(fmt::format("not a Parquet file: {} bytes is too short", size)));
  }
  std::uint8_t head[4];
  std::uint8_t tail[8];
  if (int e = read_at(fd, head, 4, 0); e != 0) {
    return std::unexpected(e > 0 ? Error{Error::Kind::io, text::os_error_text(e)} : st->invalid("file ended early"));
  }
  // The last 8 bytes are the footer length followed by the magic; the size check above keeps the
  // subtraction from wrapping.
  if (int e = read_at(fd, tail, 8, size - 8); e != 0) {
    return std::unexpected(e > 0 ? Error{Error::Kind::io, text::os_error_text(e)} : st->invalid("file ended early"));
  }
  // Tested before the ordinary magic, so an encrypted file gets its own message instead of being
  // called truncated.
  if (std::memcmp(tail + 4, kEncryptedMagic, 4) == 0) {
    return std::unexpected(st->invalid("encrypted Parquet files are not supported"));
  }
  if (std::memcmp(tail + 4, kMagic, 4) != 0) {
    return std::unexpected(
        st->invalid("not a Parquet file or truncated: no PAR1 magic at the end of the file (the footer is missing)"));
  }
  if (std::memcmp(head, kMagic, 4) != 0) {
    return std::unexpected(st->invalid("not a Parquet file: no PAR1 magic at the start of the file"));
  }
  std::uint32_t footer_len = 0;
  std::memcpy(&footer_len, tail, 4);
  // Bounds the length before the footer buffer is allocated. The 12 bytes are both magics and the
  // length field: in a file of 1000 bytes a footer may take up to 988, and one of 100 starts at
  // byte 892.
  if (footer_len == 0 || footer_len > size - 12) {
    return std::unexpected(
        st->invalid(fmt::format("damaged footer: its length {} does not fit in a file of {} bytes", footer_len, size)));
  }
  st->data_end = size - 8 - footer_len;
  std::vector<std::uint8_t> footer(footer_len);
  if (int e = read_at(fd, footer.data(), footer_len, st->data_end); e != 0) {
    return std::unexpected(e > 0 ? Error{Error::Kind::io, text::os_error_text(e)} : st->invalid("file ended early"));
  }
  // The parsing and decoding helpers return an error text, and an empty one means success.
  if (auto e = parse_file_metadata(footer.data(), footer.size(), st->meta); !e.empty()) {
    return std::unexpected(st->invalid("damaged footer: " + e));
  }
  if (auto e = build_file_schema(st->meta.schema, st->schema); !e.empty()) {
    return std::unexpected(st->invalid("damaged schema: " + e));
  }
  for (const auto& [key, value] : st->meta.key_value_metadata) {
    if (key == "ARROW:schema" && value) {
      // A schema that does not decode is ignored: the Parquet types still stand.
      const std::string message = base64_decode(*value);
      if (auto arrow =
              arrow_ipc::decode_schema_message(reinterpret_cast<const std::uint8_t*>(message.data()), message.size())) {
        // Has to happen before the Arrow schema is copied out of `st->schema` below, or the
        // batches would carry the unrefined types.
        refine_with_arrow_schema(st->schema, *arrow);
      }
    }
  }

  // Check every chunk's place before any is read.
  std::int64_t rows = 0;
  // Row group reads index the chunk list and dereference its metadata unchecked, relying on this
  // loop.
  for (std::size_t g = 0; g < st->meta.row_groups.size(); ++g) {
    const RowGroup& rg = st->meta.row_groups[g];
    if (rg.num_rows < 0) return std::unexpected(st->invalid(fmt::format("row group {} has {} rows", g, rg.num_rows)));
    // A group without rows may list any number of chunks, since none of them is ever read.
    if (rg.num_rows > 0 && rg.columns.size() != st->schema.leaf_count) {
      return std::unexpected(st->invalid(fmt::format("row group {} has {} column chunks, the schema has {} columns", g,
                                                     rg.columns.size(), st->schema.leaf_count)));
    }
    rows += rg.num_rows;
    if (rows < 0) return std::unexpected(st->invalid("row count overflows"));
    if (rg.num_rows == 0) continue;
    for (const ColumnPlan& plan : st->schema.columns) {
      const ColumnChunk& cc = rg.columns[plan.leaf_index];
      const std::string where = fmt::format("row group {}, column \"{}\"", g, plan.name);
      if (cc.encrypted) return std::unexpected(st->invalid(where + ": encrypted columns are not supported"));
      if (!cc.file_path.empty()) {
        return std::unexpected(st->invalid(where + ": column data in another file is not supported"));
      }
      if (!cc.meta_data) return std::unexpected(st->invalid(where + ": column chunk without metadata"));
      const ColumnMetaData& m = *cc.meta_data;
      const std::int64_t start = chunk_start(m);
      // Negative values are ruled out before the casts to unsigned, and the size is compared with
      // the space left rather than added to the start, so no sum can wrap. With data ending at
      // 892, a chunk at 800 may have up to 92 bytes.
      if (start < 4 || m.total_compressed_size < 0 || static_cast<std::uint64_t>(start) > st->data_end ||
          static_cast<std::uint64_t>(m.total_compressed_size) > st->data_end - static_cast<std::uint64_t>(start)) {
        return std::unexpected(st->invalid(fmt::format(
            "{}: column chunk at byte {} with {} bytes lies outside the data", where, start, m.total_compressed_size)));
      }
    }
  }
  st->num_rows = rows;
  std::uint64_t stored = 0;
  std::uint64_t largest_group = 0;
  for (const RowGroup& rg : st->meta.row_groups) {
    // A negative size in the metadata counts as zero; these totals only steer the choice of
    // memory.
    const auto bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(rg.total_byte_size, 0));
    stored += bytes;
    largest_group = std::max(largest_group, bytes);
  }
  if (stored >= options.slabs_from_bytes) {
    // Slabs of about two row groups: a read that drops each row group after use keeps reusing
    // the same two or three slabs, whose pages are mapped in once.
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    // Twice the largest group, rounded up to a multiple of 2 MiB and held between 8 and 64 MiB:
    // groups of 4.5 MiB give 10 MiB, groups of 1 MiB give 8, groups of 100 MiB give 64.
    const std::uint64_t slab =
        std::clamp<std::uint64_t>((2 * largest_group + 2 * kMiB - 1) / (2 * kMiB) * (2 * kMiB), 8 * kMiB, 64 * kMiB);
    st->arena = std::make_unique<OutputArena>(static_cast<std::size_t>(slab));
  }
  st->arrow_schema = std::make_shared<const columnar::Schema>(st->schema.arrow);
  return FileReader(std::move(st));
} catch (const std::bad_alloc&) {
  // Out of memory says nothing of the file: it goes on to the stage, which fails as out of memory.
  throw;
} catch (const std::exception& e) {
  // Uses `path` because `st` belongs to the try body and is gone by now.
  return std::unexpected(Error{Error::Kind::invalid, fmt::format("{}: {}", path.string(), e.what())});
}

std::int64_t FileReader::row_group_num_rows(std::size_t index) const noexcept {
  // An index out of range gives 0 here, whereas reading such a group is an error.
  return index < state_->meta.row_groups.size() ? state_->meta.row_groups[index].num_rows : 0;
}

std::expected<std::vector<RecordBatch>, Error> FileReader::read_row_group(std::size_t index) {
  std::vector<std::size_t> all(state_->schema.columns.size());
  for (std::size_t c = 0; c < all.size(); ++c) all[c] = c;
  // This call also checks `index`, which makes the direct lookup below valid.
  auto columns = read_row_group_columns(index, all);
  if (!columns) return std::unexpected(std::move(columns.error()));
  const std::int64_t rows = state_->meta.row_groups[index].num_rows;
  // An empty group comes back without columns, and assemble would turn that into a batch with no
  // arrays.
  if (rows == 0) return std::vector<RecordBatch>{};
  return assemble(state_->arrow_schema, *columns, rows);
}

// Reads and decodes one column after another; the first failure discards those already done. A
// position asked for twice is read and decoded twice.
std::expected<std::vector<columnar::Column>, Error> FileReader::read_row_group_columns(
    std::size_t index, std::span<const std::size_t> wanted) try {
  State& st = *state_;
  if (index >= st.meta.row_groups.size()) {
    return std::unexpected(
        st.invalid(fmt::format("no row group {} (the file has {})", index, st.meta.row_groups.size())));
  }
  const RowGroup& rg = st.meta.row_groups[index];
  // Comes before the positions are looked at, so an empty group yields no columns whatever was
  // asked for.
  if (rg.num_rows == 0) return std::vector<columnar::Column>{};
  std::vector<columnar::Column> columns;
  columns.reserve(wanted.size());
  for (const std::size_t position : wanted) {
    if (position >= st.schema.columns.size()) {
      return std::unexpected(
          st.invalid(fmt::format("no column {} (the file has {})", position, st.schema.columns.size())));
    }
    const ColumnPlan& plan = st.schema.columns[position];
    const ColumnMetaData& m = *rg.columns[plan.leaf_index].meta_data;
    const std::int64_t start = chunk_start(m);
    const auto size = static_cast<std::size_t>(m.total_compressed_size);
    st.chunk.ensure(size);
    // The position was checked when the file was opened, but the file may have shrunk since, so an
    // early end is still possible.
    if (int e = read_at(st.file.fd(), st.chunk.data(), size, static_cast<std::uint64_t>(start)); e != 0) {
      if (e > 0) return std::unexpected(Error{Error::Kind::io, text::os_error_text(e)});
      return std::unexpected(st.invalid("file ended early"));
    }
    ChunkInput in;
    // Null for files below the slab threshold, in which case output buffers go to the heap.
    in.arena = st.arena.get();
    in.plan = &plan;
    in.meta = &m;
    in.data = st.chunk.data();
    in.size = size;
    in.num_rows = rg.num_rows;
    // Raises a limit of 0 to 1, so the decoder is not given a limit that no text could meet.
    in.max_text_bytes = std::max<std::size_t>(st.options.max_text_bytes, 1);
    columnar::Column column;
    if (auto e = decode_column_chunk(in, st.scratch, column); !e.empty()) {
      return std::unexpected(st.invalid(fmt::format("row group {}, column \"{}\": {}", index, plan.name, e)));
    }
    // Arrays are checked before anything slices or returns them, so inconsistent contents become
    // an error naming the column.
    for (const Array& a : column.chunks) {
      if (auto e = a.validate(); !e.empty()) {
        return std::unexpected(st.invalid(fmt::format("row group {}, column \"{}\": {}", index, plan.name, e)));
      }
    }
    columns.push_back(std::move(column));
  }
  return columns;
} catch (const std::bad_alloc&) {
  // bad_alloc is itself a std::exception, so without this handler the next one would report lack
  // of memory as a damaged file.
  throw;
} catch (const std::exception& e) {
  return std::unexpected(state_->invalid(fmt::format("row group {}: {}", index, e.what())));
}

std::expected<columnar::Table, Error> read_table(const std::filesystem::path& path, ReadOptions options) {
  auto reader = FileReader::open(path, options);
  if (!reader) return std::unexpected(std::move(reader.error()));
  columnar::Table table;
  table.schema = reader->schema();
  // Groups without rows add no batch, so a file without rows gives a table with a schema and no
  // batches. An error in any group drops the batches gathered so far.
  for (std::size_t g = 0; g < reader->num_row_groups(); ++g) {
    auto batches = reader->read_row_group(g);
    if (!batches) return std::unexpected(std::move(batches.error()));
    for (auto& b : *batches) table.batches.push_back(std::move(b));
  }
  return table;
}

}  // namespace platform::parquet
