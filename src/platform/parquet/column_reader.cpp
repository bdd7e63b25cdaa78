/*
 * Decodes one column chunk of a Parquet row group into a columnar Column. ChunkDecoder::run walks
 * the pages in file order: it checks each header, decompresses the body, keeps a dictionary page
 * for later and passes data pages to read_data_page. There the definition levels go into Validity
 * first, then read_values sends the stored values to a reader chosen by the column's conversion,
 * which adds them to what earlier pages produced. Errors travel up as text, empty meaning success,
 * and end the chunk. Scratch buffers are reused between pages and chunks.
 */
#include "platform/parquet/column_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/columnar/builder.hpp"
#include "platform/parquet/codec.hpp"
#include "platform/parquet/encoding.hpp"
#include "platform/parquet/out_buffer.hpp"

namespace platform::parquet {

using columnar::Array;
using columnar::Buffer;
using columnar::ByteBuffer;

// Work memory that outlives a single chunk, so the vectors keep their capacity from one decode to
// the next. The contents are stale between pages: a user has to size and fill a buffer before
// reading it. One scratch serves one decode at a time.
struct ChunkScratch {
  ScratchBytes page;              // decompressed page
  ScratchBytes dense;             // non-null values of one page, in stored (physical) form
  std::vector<std::uint8_t> def;  // levels are at most 255 (the schema checks)
  std::vector<std::uint8_t> rep;
  std::vector<std::uint32_t> indices;
  std::string previous;  // DELTA_BYTE_ARRAY: the value before
};

// These members are defined here, where ChunkScratch is complete, because destroying the owned
// object through the smart pointer needs the full type. A moved-from handle owns nothing and must
// not be given to decode_column_chunk, which dereferences the pointer.
ChunkScratchHandle::ChunkScratchHandle() : scratch(std::make_unique<ChunkScratch>()) {}
ChunkScratchHandle::~ChunkScratchHandle() = default;
ChunkScratchHandle::ChunkScratchHandle(ChunkScratchHandle&&) noexcept = default;
ChunkScratchHandle& ChunkScratchHandle::operator=(ChunkScratchHandle&&) noexcept = default;

namespace {

// Pages of more than 1 GiB are not written by any Parquet writer; a larger size is damage and
// must not drive an allocation.
constexpr std::size_t kMaxPageBytes = std::size_t{1} << 30;

// memcpy reads from any alignment, which matters because lengths sit at arbitrary byte offsets in
// a page. The bytes are taken in host order, so this matches Parquet's little-endian fields on a
// little-endian machine.
std::uint32_t load_u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

const char* encoding_name(Encoding e) {
  switch (e) {
    case Encoding::plain:
      return "PLAIN";
    case Encoding::plain_dictionary:
      return "PLAIN_DICTIONARY";
    case Encoding::rle:
      return "RLE";
    case Encoding::bit_packed:
      return "BIT_PACKED";
    case Encoding::delta_binary_packed:
      return "DELTA_BINARY_PACKED";
    case Encoding::delta_length_byte_array:
      return "DELTA_LENGTH_BYTE_ARRAY";
    case Encoding::delta_byte_array:
      return "DELTA_BYTE_ARRAY";
    case Encoding::rle_dictionary:
      return "RLE_DICTIONARY";
    case Encoding::byte_stream_split:
      return "BYTE_STREAM_SPLIT";
  }
  return "unknown";
}

// The number is printed next to the name because a value outside the enum has only the name
// "unknown".
std::string bad_encoding(Encoding e, PhysicalType t) {
  return fmt::format("encoding {} ({}) is not supported for physical type {}", encoding_name(e), static_cast<int>(e),
                     static_cast<int>(t));
}

// On a data page both values mean the same layout of dictionary indices; PLAIN_DICTIONARY is the
// older of the two names.
bool is_dictionary_encoding(Encoding e) { return e == Encoding::plain_dictionary || e == Encoding::rle_dictionary; }

// Bytes per stored value of a fixed-width physical type (0 for BYTE_ARRAY, 1 for booleans as
// they are held in the dense scratch).
std::size_t physical_width(const ColumnPlan& plan) {
  switch (plan.physical) {
    case PhysicalType::boolean:
      return 1;
    case PhysicalType::int32:
    case PhysicalType::float32:
      return 4;
    case PhysicalType::int64:
    case PhysicalType::float64:
      return 8;
    case PhysicalType::int96:
      return 12;
    case PhysicalType::fixed_len_byte_array:
      return static_cast<std::size_t>(plan.type_length);
    case PhysicalType::byte_array:
      return 0;
  }
  return 0;
}

// Growth by doubling, so a chunk of many pages is not copied over and over.
template <class B>
void reserve_geometric(B& b, std::size_t bytes) {
  // With a capacity of 100, a need of 120 bytes reserves 200 and a need of 500 reserves 500.
  if (bytes > b.capacity()) b.reserve(std::max(bytes, b.capacity() * 2));
}
template <class B>
void resize_geometric(B& b, std::size_t bytes) {
  reserve_geometric(b, bytes);
  b.resize(bytes);
}

}  // namespace

// The result starts at bit 0 of its first byte whatever `from` is, so a slice can serve as the
// bitmap of a new array. The size is rounded up to whole bytes: 10 bits take 2.
Buffer copy_bits(const std::uint8_t* src, std::int64_t from, std::int64_t n) {
  ByteBuffer out;
  out.resize(static_cast<std::size_t>((n + 7) / 8));
  columnar::copy_bits(src, from, n, out.data());
  return out.release();
}

namespace {

// Validity of the rows decoded so far; the bitmap exists only once a null was seen.
class Validity {
 public:
  std::int64_t length() const noexcept { return length_; }
  std::int64_t nulls() const noexcept { return nulls_; }
  bool active() const noexcept { return active_; }
  const std::uint8_t* bits() const noexcept { return bytes_.data(); }

  // Appends one row per level entry: valid where the level reaches `max`. Returns the number
  // of valid rows.
  std::size_t append_levels(const std::uint8_t* def, std::size_t n, std::uint8_t max) {
    // Counting first shows whether a bitmap is needed at all. The count is also the number of
    // values the page stores, since nulls take no space among the values.
    std::size_t valid = 0;
    for (std::size_t i = 0; i < n; ++i) valid += def[i] == max ? 1 : 0;
    // As long as no null was seen, a page without nulls only moves the row count.
    if (valid == n && !active_) {
      length_ += static_cast<std::int64_t>(n);
      return valid;
    }
    if (!active_) activate();
    // grow adds zero bytes, so a row whose level is below `max` is null already and only valid
    // rows need a write. With max 1, levels 1, 0, 1 appended after 8 rows make the new byte 0x05.
    grow(length_ + static_cast<std::int64_t>(n));
    std::uint8_t* b = bytes_.data();
    for (std::size_t i = 0; i < n; ++i) {
      if (def[i] == max) {
        const std::int64_t k = length_ + static_cast<std::int64_t>(i);
        b[k >> 3] |= static_cast<std::uint8_t>(1U << (k & 7));
      }
    }
    length_ += static_cast<std::int64_t>(n);
    nulls_ += static_cast<std::int64_t>(n - valid);
    return valid;
  }
  void append_valid(std::size_t n) {
    if (active_) {
      const std::int64_t end = length_ + static_cast<std::int64_t>(n);
      grow(end);
      // Bits up to a byte boundary, then whole bytes, then the tail.
      std::uint8_t* b = bytes_.data();
      // Adding 12 rows after row count 6 sets bits 6 and 7 singly, covers rows 8 to 15 with one
      // whole byte and leaves rows 16 and 17 as the tail.
      std::int64_t k = length_;
      for (; k < end && (k & 7) != 0; ++k) b[k >> 3] |= static_cast<std::uint8_t>(1U << (k & 7));
      if (const std::int64_t whole = (end - k) / 8; whole > 0) {
        std::memset(b + (k >> 3), 0xFF, static_cast<std::size_t>(whole));
        k += whole * 8;
      }
      for (; k < end; ++k) b[k >> 3] |= static_cast<std::uint8_t>(1U << (k & 7));
    }
    length_ += static_cast<std::int64_t>(n);
  }
  void append(bool valid) {
    if (valid) {
      append_valid(1);
      return;
    }
    if (!active_) activate();
    // The new bit stays zero, and that is what marks the null.
    grow(length_ + 1);
    ++length_;
    ++nulls_;
  }
  // The bitmap of rows [from, from + n).
  Buffer slice(std::int64_t from, std::int64_t n) {
    // Without a bitmap there was no null, which the empty buffer expresses.
    if (!active_) return {};
    return copy_bits(bytes_.data(), from, n);
  }
  Buffer release_all() {
    // Gives the bitmap away without a copy. The counts stay, but there are no bits left for bits,
    // slice or count_nulls to read, so whatever needs them must come before.
    if (!active_) return {};
    return bytes_.release();
  }
  // Null count of rows [from, from + n).
  std::int64_t count_nulls(std::int64_t from, std::int64_t n) const {
    return active_ ? columnar::count_unset_bits(bytes_.data(), from, n) : 0;
  }

 private:
  // Rows seen before the first null were all valid, so their bits are filled in afterwards. For 10
  // earlier rows the bytes are 0xFF and 0x03; the high bits of the last byte must be zero for the
  // rows still to come.
  void activate() {
    active_ = true;
    const auto bytes = static_cast<std::size_t>((length_ + 7) / 8);
    bytes_.resize(bytes);
    if (bytes != 0) {
      std::memset(bytes_.data(), 0xFF, bytes);
      if ((length_ & 7) != 0) bytes_.data()[bytes - 1] = static_cast<std::uint8_t>((1U << (length_ & 7)) - 1);
    }
  }
  void grow(std::int64_t rows) {
    const auto need = static_cast<std::size_t>((rows + 7) / 8);
    const std::size_t have = bytes_.size();
    if (need > have) {
      // Only the bytes beyond the old size are cleared. The last byte in use already has zeros
      // above length_.
      resize_geometric(bytes_, need);
      std::memset(bytes_.data() + have, 0, need - have);
    }
  }

  // Once active, this holds one bit per row, lowest bit first, and bits at or past length_ are
  // zero. The append methods rely on this, as they only set bits and never clear them.
  ByteBuffer bytes_;
  std::int64_t length_ = 0;
  std::int64_t nulls_ = 0;
  bool active_ = false;
};

// Reads BYTE_ARRAY values one by one, whatever their encoding.
class ByteArrayValues {
 public:
  // Prepares for at most `count` calls of next. For the delta encodings all lengths are decoded
  // here, which leaves p_ at the first byte of value data. The value before the first one of a
  // page is the empty string, hence the clear. The scratch must outlive the reader, which keeps a
  // pointer to it.
  std::string init(Encoding enc, const std::uint8_t* p, std::size_t size, std::size_t count, ChunkScratch& s) {
    enc_ = enc;
    p_ = p;
    end_ = p + size;
    previous_ = &s.previous;
    previous_->clear();
    switch (enc) {
      case Encoding::plain:
        return {};
      case Encoding::delta_length_byte_array:
        return init_lengths(p, size, count, lengths_);
      case Encoding::delta_byte_array: {
        // For "apple" and "apply" the page stores the prefix lengths 0 and 4, the suffix lengths 5
        // and 1, and then the bytes "appley".
        encoding::DeltaBinaryPackedDecoder<std::int32_t> prefixes;
        if (auto e = prefixes.init(p, size); !e.empty()) return e;
        if (prefixes.total_values() < count) {
          return fmt::format("DELTA_BYTE_ARRAY holds {} prefix lengths, {} values are needed", prefixes.total_values(),
                             count);
        }
        // Prefixes of values past `count` are never used, but the suffix lengths follow them.
        prefix_.resize(prefixes.total_values());
        if (auto e = prefixes.get(prefix_.data(), prefix_.size()); !e.empty()) return e;
        const std::uint8_t* q = prefixes.end_of_data();
        return init_lengths(q, static_cast<std::size_t>(end_ - q), count, lengths_);
      }
      default:
        return "unsupported";
    }
  }

  // The next value; false with `error` set on damage.
  bool next(std::string_view& v, std::string& error) {
    // The view points into the page or, for DELTA_BYTE_ARRAY, into the scratch string that the
    // following call rewrites. The caller must copy or convert the value before it calls again.
    switch (enc_) {
      case Encoding::plain: {
        if (end_ - p_ < 4) {
          error = "PLAIN byte array passes the end of the page";
          return false;
        }
        const std::uint32_t n = load_u32(p_);
        p_ += 4;
        // The length is compared with the bytes left and not added to the pointer first, so a huge
        // length cannot move p_ past end_.
        if (n > static_cast<std::size_t>(end_ - p_)) {
          error = fmt::format("PLAIN byte array of {} bytes passes the end of the page", n);
          return false;
        }
        v = std::string_view(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        return true;
      }
      case Encoding::delta_length_byte_array: {
        // index_ is not tested here: init made sure that at least `count` lengths exist, and
        // callers must not ask for more values than that.
        const std::int32_t n = lengths_[index_++];
        if (n < 0 || static_cast<std::size_t>(n) > static_cast<std::size_t>(end_ - p_)) {
          error = fmt::format("byte array length {} is negative or passes the end of the page", n);
          return false;
        }
        v = std::string_view(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(n));
        p_ += n;
        return true;
      }
      case Encoding::delta_byte_array: {
        const std::int32_t prefix = prefix_[index_];
        const std::int32_t n = lengths_[index_++];
        if (n < 0 || static_cast<std::size_t>(n) > static_cast<std::size_t>(end_ - p_)) {
          error = fmt::format("byte array suffix length {} is negative or passes the end of the page", n);
          return false;
        }
        if (prefix < 0 || static_cast<std::size_t>(prefix) > previous_->size()) {
          error = fmt::format("byte array prefix length {} is longer than the value before ({} bytes)", prefix,
                              previous_->size());
          return false;
        }
        // Keeps the shared start of the value before and adds the new ending: "apple" cut to 4
        // bytes plus "y" gives "apply". The prefix had to be checked first, because resizing to a
        // greater length would pad with zero bytes instead of failing.
        previous_->resize(static_cast<std::size_t>(prefix));
        previous_->append(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(n));
        p_ += n;
        v = *previous_;
        return true;
      }
      default:
        error = "unsupported";
        return false;
    }
  }

 private:
  std::string init_lengths(const std::uint8_t* p, std::size_t size, std::size_t count, std::vector<std::int32_t>& out) {
    encoding::DeltaBinaryPackedDecoder<std::int32_t> lengths;
    if (auto e = lengths.init(p, size); !e.empty()) return e;
    if (lengths.total_values() < count) {
      return fmt::format("DELTA_LENGTH_BYTE_ARRAY holds {} lengths, {} values are needed", lengths.total_values(),
                         count);
    }
    // All lengths are decoded, even those beyond `count`, because the value bytes begin only after
    // the whole block.
    out.resize(lengths.total_values());
    if (auto e = lengths.get(out.data(), out.size()); !e.empty()) return e;
    p_ = lengths.end_of_data();
    index_ = 0;
    return {};
  }

  Encoding enc_ = Encoding::plain;
  const std::uint8_t* p_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  std::vector<std::int32_t> lengths_;
  std::vector<std::int32_t> prefix_;
  std::size_t index_ = 0;
  std::string* previous_ = nullptr;
};

// Stored value -> Arrow value for the fixed-width conversions.
inline void convert_value(Conversion c, const std::uint8_t* src, std::size_t pw, std::uint8_t* dst) {
  // Stored values may be unaligned, so they go through memcpy. The caller provides pw readable
  // bytes at src and room for the output width at dst, which is 16 bytes for the decimals.
  switch (c) {
    case Conversion::copy:
    case Conversion::fixed_binary:
      std::memcpy(dst, src, pw);
      return;
    case Conversion::narrow_to_8:
      *dst = *src;
      return;
    case Conversion::narrow_to_16:
      // The low half of a stored INT32 comes first in memory: 300 is stored as 2C 01 00 00 and
      // becomes 2C 01.
      std::memcpy(dst, src, 2);
      return;
    case Conversion::int32_to_decimal: {
      std::int32_t v;
      std::memcpy(&v, src, 4);
      // The assignment to a wider signed type extends the sign, so -5 is still -5 in 16 bytes.
      const __int128 w = v;
      std::memcpy(dst, &w, 16);
      return;
    }
    case Conversion::int64_to_decimal: {
      std::int64_t v;
      std::memcpy(&v, src, 8);
      const __int128 w = v;
      std::memcpy(dst, &w, 16);
      return;
    }
    case Conversion::int96_to_nanos: {
      // The first 8 bytes hold the nanoseconds within the day and the last 4 the day number. Day
      // 2440589 with 0 nanoseconds gives 86400000000000, one day after the epoch.
      std::uint64_t nanos_of_day;
      std::int32_t julian_day;
      std::memcpy(&nanos_of_day, src, 8);
      std::memcpy(&julian_day, src + 8, 4);
      // Julian day 2440588 is 1970-01-01; wrap-around arithmetic as for any 64-bit timestamp.
      const std::uint64_t ns =
          static_cast<std::uint64_t>(static_cast<std::int64_t>(julian_day) - 2440588) * 86400000000000ULL +
          nanos_of_day;
      std::memcpy(dst, &ns, 8);
      return;
    }
    case Conversion::days_to_millis: {
      std::int32_t days;
      std::memcpy(&days, src, 4);
      // The cast has to come before the multiplication, whose result leaves the 32-bit range from
      // 25 days on.
      const std::int64_t ms = static_cast<std::int64_t>(days) * 86400000;
      std::memcpy(dst, &ms, 8);
      return;
    }
    case Conversion::millis_to_seconds: {
      std::int64_t ms;
      std::memcpy(&ms, src, 8);
      // Division truncates toward zero, so a time before 1970 with a remainder needs one step
      // down: -1500 ms divides to -1 with remainder -500 and becomes -2 seconds.
      std::int64_t s = ms / 1000;
      if (ms % 1000 < 0) --s;
      std::memcpy(dst, &s, 8);
      return;
    }
    case Conversion::bytes_to_decimal: {
      // Big-endian two's complement of up to 16 bytes (pw), sign-extended.
      std::uint8_t le[16];
      // The top bit of the first byte is the sign. For the bytes FF 38 with pw 2 the array is
      // filled with FF, then 38 goes to position 0 and FF to position 1, which reads as -200. A
      // value of no bytes gives zero. pw must not exceed 16, the size of the array.
      const std::uint8_t fill = pw > 0 && (src[0] & 0x80) != 0 ? 0xFF : 0x00;
      std::memset(le, fill, 16);
      for (std::size_t i = 0; i < pw; ++i) le[i] = src[pw - 1 - i];
      std::memcpy(dst, le, 16);
      return;
    }
    default:
      return;
  }
}

class ChunkDecoder {
 public:
  // Keeps references to the input, its plan and the scratch, so they must outlive the decoder. The
  // counters below start at zero and are not reset, so one decoder serves one chunk.
  ChunkDecoder(const ChunkInput& in, ChunkScratch& s) : in_(in), plan_(*in.plan), s_(s) {}

  std::string run(columnar::Column& out);

 private:
  std::string read_dictionary(const PageHeader& h, const std::uint8_t* data, std::size_t size);
  std::string read_data_page(const PageHeader& h, const std::uint8_t* page, std::size_t page_size);
  std::string decode_levels(const std::uint8_t* p, std::size_t size, std::size_t n, std::uint32_t max,
                            std::vector<std::uint8_t>& out, bool* all_max = nullptr);
  std::string read_values(Encoding enc, const std::uint8_t* p, std::size_t size, std::size_t n_rows,
                          std::size_t n_values, const std::uint8_t* def);
  std::string read_fixed(Encoding enc, const std::uint8_t* p, std::size_t size, std::size_t n_rows,
                         std::size_t n_values, const std::uint8_t* def);
  std::string read_boolean(Encoding enc, const std::uint8_t* p, std::size_t size, std::size_t n_rows,
                           std::size_t n_values, const std::uint8_t* def);
  std::string read_text(Encoding enc, const std::uint8_t* p, std::size_t size, std::size_t n_rows, std::size_t n_values,
                        const std::uint8_t* def);
  std::string read_plain_text(const std::uint8_t* p, std::size_t size, std::size_t n_rows, const std::uint8_t* def);
  std::string read_byte_array_decimal(Encoding enc, const std::uint8_t* p, std::size_t size, std::size_t n_rows,
                                      std::size_t n_values, const std::uint8_t* def);
  std::string decode_indices(const std::uint8_t* p, std::size_t size, std::size_t n);
  std::string dense_fixed(Encoding enc, const std::uint8_t* p, std::size_t size, std::size_t n, std::size_t pw,
                          std::uint8_t* dst);
  void scatter(const std::uint8_t* dense, std::size_t n_rows, const std::uint8_t* def);
  void levels_only_rows(std::size_t n);
  // Where a page's definition levels may be skipped when they are all at the maximum (flat,
  // read columns); null where every level is needed.
  bool* level_shortcut() {
    // Cleared for each page's definition levels; otherwise a page with nulls could be taken for
    // one without because of the page before it.
    def_all_max_ = false;
    return plan_.max_rep == 0 && plan_.conversion != Conversion::levels_only ? &def_all_max_ : nullptr;
  }
  bool def_all_max_ = false;

  // Text output.
  void text_append(std::string_view v) {
    // Sealing comes before the append, so a value is not split between two arrays. Offsets are
    // signed 32-bit positions within one array's bytes, so max_text_bytes has to stay within that
    // range.
    if (text_data_.size() + v.size() > in_.max_text_bytes) seal_text();
    text_data_.append(v.data(), v.size());
    text_offsets_.push<std::int32_t>(static_cast<std::int32_t>(text_data_.size()));
    ++text_rows_;
  }
  void text_append_null() {
    // A null repeats the last offset and so has length zero. It still needs an offset, or later
    // rows would no longer line up with the validity bits.
    text_offsets_.push<std::int32_t>(static_cast<std::int32_t>(text_data_.size()));
    ++text_rows_;
  }
  void seal_text();
  void start_plain_text();
  std::string leave_dictionary_mode();
  Array finish_text_array(std::int64_t from, std::int64_t n);

  const ChunkInput& in_;
  const ColumnPlan& plan_;
  ChunkScratch& s_;
  // Rows of finished pages, which is also the row where the current page starts writing. While a
  // page's values are read its validity is already appended, so validity_.length() can be ahead of
  // this.
  std::int64_t rows_ = 0;
  // Counts entries as the page headers do, nulls included. With repetition levels it can be
  // greater than rows_.
  std::int64_t values_seen_ = 0;
  Validity validity_;
  std::size_t out_width_ = 0;
  OutBuffer values_;  // fixed-width values, boolean bits or dictionary indices

  // Dictionary.
  bool have_dictionary_ = false;
  std::size_t dictionary_count_ = 0;
  ByteBuffer dictionary_dense_;  // fixed-width types: stored values; byte-array decimals: converted values
  std::shared_ptr<const Array> dictionary_text_;

  // Text: dictionary indices in `values_` while `text_dictionary_mode_`, else offsets + bytes of
  // the current array; earlier arrays in `sealed_`.
  bool text_dictionary_mode_ = false;
  OutBuffer text_offsets_;
  OutBuffer text_data_;
  // Rows put into text arrays so far, sealed ones included; text_start_ is the row at which the
  // current array begins. Both stay 0 in dictionary mode.
  std::int64_t text_rows_ = 0;
  std::int64_t text_start_ = 0;
  std::vector<Array> sealed_;
};

std::string ChunkDecoder::decode_levels(const std::uint8_t* p, std::size_t size, std::size_t n, std::uint32_t max,
                                        std::vector<std::uint8_t>& out, bool* all_max) {
  // Levels are stored in as few bits as `max` needs, in runs that are either repeated or
  // bit-packed. `max` must fit one byte, since `out` keeps a byte per level.
  const int width = encoding::bit_width_of(max);
  if (all_max != nullptr) {
    // The common page without nulls: one run of the maximum level covering every value.
    *all_max = false;
    const std::uint8_t* q = p;
    std::uint64_t header = 0;
    // An even header announces a repeated run, with its length in the bits above the lowest. For
    // 1000 values and max 1 the header is 2000, stored as D0 0F, and the next byte is the level
    // 01. On this path `out` is left as it was, so the caller must look at all_max before reading
    // levels.
    if (encoding::read_uleb128(q, p + size, header) && (header & 1) == 0 && (header >> 1) >= n &&
        static_cast<std::size_t>(p + size - q) >= static_cast<std::size_t>((width + 7) / 8)) {
      std::uint32_t v = 0;
      for (int i = 0; i < (width + 7) / 8; ++i) v |= static_cast<std::uint32_t>(q[i]) << (8 * i);
      if (v == max) {
        *all_max = true;
        return {};
      }
    }
  }
  out.resize(n);
  encoding::RleDecoder dec(p, size, width);
  const std::size_t got = dec.get(out.data(), n);
  if (got != n) {
    return fmt::format("page has {} levels, its level data holds {}{}{}", n, got, dec.error() ? ": " : "",
                       dec.error() ? dec.error() : "");
  }
  // Levels of `width` bits cannot pass a maximum of all ones.
  if (max != (1U << width) - 1) {
    // With max 2 the width is 2 bits, so a damaged page could hold a 3; with max 3 it could not. A
    // level above the maximum would otherwise pass for a null, because readers compare for
    // equality with max.
    std::uint8_t highest = 0;
    for (std::size_t i = 0; i < n; ++i) highest = std::max(highest, out[i]);
    if (highest > max) return fmt::format("level {} above the column's maximum {}", highest, max);
  }
  return {};
}

std::string ChunkDecoder::read_dictionary(const PageHeader& h, const std::uint8_t* data, std::size_t size) {
  // Indices on data pages refer to the dictionary, so it can neither change nor arrive after them.
  if (have_dictionary_) return "second dictionary page in one column chunk";
  if (values_seen_ != 0) return "dictionary page after data pages";
  // On a dictionary page PLAIN_DICTIONARY means plain values, while on a data page it means
  // indices.
  if (h.encoding != Encoding::plain && h.encoding != Encoding::plain_dictionary) {
    return fmt::format("dictionary page encoding {} is not supported", encoding_name(h.encoding));
  }
  if (h.num_values < 0) return fmt::format("dictionary page with {} values", h.num_values);
  const auto n = static_cast<std::size_t>(h.num_values);
  have_dictionary_ = true;
  dictionary_count_ = n;
  if (plan_.physical == PhysicalType::byte_array) {
    ByteArrayValues reader;
    if (auto e = reader.init(Encoding::plain, data, size, n, s_); !e.empty()) return e;
    std::string error;
    std::string_view v;
    // Decimals are converted once per dictionary entry here, so data pages only have to gather
    // finished 16-byte values.
    if (plan_.conversion == Conversion::bytes_to_decimal) {
      dictionary_dense_.resize(n * 16);
      for (std::size_t i = 0; i < n; ++i) {
        if (!reader.next(v, error)) return "dictionary page: " + error;
        if (v.size() > 16) return fmt::format("decimal of {} bytes does not fit 128 bits", v.size());
        convert_value(Conversion::bytes_to_decimal, reinterpret_cast<const std::uint8_t*>(v.data()), v.size(),
                      dictionary_dense_.data() + i * 16);
      }
      return {};
    }
    // Every value takes at least its 4-byte length, which bounds the offsets' size.
    if (n > size / 4) return fmt::format("dictionary page of {} bytes cannot hold {} values", size, n);
    ByteBuffer offsets;
    ByteBuffer bytes;
    offsets.reserve((n + 1) * 4);
    // The check above keeps this subtraction from wrapping. It is the most that the text can take:
    // 100 bytes with 5 values leave at most 80 after the lengths.
    bytes.reserve(size - n * 4);
    offsets.push<std::int32_t>(0);
    for (std::size_t i = 0; i < n; ++i) {
      if (!reader.next(v, error)) return "dictionary page: " + error;
      bytes.append(v.data(), v.size());
      // kMaxPageBytes limits a page to 1 GiB, so these positions fit a signed 32-bit offset.
      offsets.push<std::int32_t>(static_cast<std::int32_t>(bytes.size()));
    }
    const columnar::DataType type =
        plan_.type.id() == columnar::TypeId::Binary ? columnar::DataType::binary() : columnar::DataType::utf8();
    dictionary_text_ = std::make_shared<const Array>(
        Array::variable(type, static_cast<std::int64_t>(n), offsets.release(), bytes.release()));
    return {};
  }
  if (plan_.physical == PhysicalType::boolean) {
    if (n > size * 8) return fmt::format("dictionary page of {} bytes cannot hold {} booleans", size, n);
    dictionary_dense_.resize(n);
    // The page packs booleans lowest bit first. They are unpacked to one byte each so that
    // gather_any can index them like other fixed-width values.
    for (std::size_t i = 0; i < n; ++i) dictionary_dense_.data()[i] = (data[i >> 3] >> (i & 7)) & 1;
    return {};
  }
  const std::size_t pw = physical_width(plan_);
  // Dividing the page size avoids an overflow in n * pw, and the lower bound of 1 avoids a
  // division by zero when values have no width.
  if (n > size / std::max<std::size_t>(pw, 1)) {
    return fmt::format("dictionary page of {} bytes cannot hold {} values of {} bytes", size, n, pw);
  }
  dictionary_dense_.resize(n * pw);
  if (n * pw != 0) std::memcpy(dictionary_dense_.data(), data, n * pw);
  return {};
}

std::string ChunkDecoder::decode_indices(const std::uint8_t* p, std::size_t size, std::size_t n) {
  if (!have_dictionary_) return "dictionary-encoded data page without a dictionary page";
  s_.indices.resize(n);
  // A page of nulls alone may come without index bytes, even without the width byte, so this
  // return must precede the read of p[0].
  if (n == 0) return {};
  if (size < 1) return "dictionary index page is empty";
  const int width = p[0];
  if (width > 32) return fmt::format("dictionary index bit width {} is above 32", width);
  encoding::RleDecoder dec(p + 1, size - 1, width);
  const std::size_t got = dec.get(s_.indices.data(), n);
  if (got != n) {
    return fmt::format("page has {} dictionary indices, its data holds {}{}{}", n, got, dec.error() ? ": " : "",
                       dec.error() ? dec.error() : "");
  }
  // Testing the largest index once covers the page, which lets the gather loops and the text
  // lookups run without a test per value. With 3 dictionary entries, index 2 passes and index 3 is
  // refused.
  std::uint32_t max = 0;
  for (std::size_t i = 0; i < n; ++i) max = std::max(max, s_.indices[i]);
  if (max >= dictionary_count_) {
    return fmt::format("dictionary index {} outside a dictionary of {} values", max, dictionary_count_);
  }
  return {};
}

// W is known at compile time, so the copy can become a plain load and store. The indices must have
// passed decode_indices, as nothing is checked here.
template <std::size_t W>
void gather(const std::uint8_t* dict, const std::uint32_t* idx, std::size_t n, std::uint8_t* dst) {
  for (std::size_t i = 0; i < n; ++i) std::memcpy(dst + i * W, dict + static_cast<std::size_t>(idx[i]) * W, W);
}

void gather_any(const std::uint8_t* dict, const std::uint32_t* idx, std::size_t n, std::size_t w, std::uint8_t* dst) {
  switch (w) {
    case 1:
      gather<1>(dict, idx, n, dst);
      return;
    case 4:
      gather<4>(dict, idx, n, dst);
      return;
    case 8:
      gather<8>(dict, idx, n, dst);
      return;
    case 12:
      gather<12>(dict, idx, n, dst);
      return;
    case 16:
      gather<16>(dict, idx, n, dst);
      return;
    default:
      for (std::size_t i = 0; i < n; ++i) std::memcpy(dst + i * w, dict + static_cast<std::size_t>(idx[i]) * w, w);
  }
}

// Non-null values of a fixed-width page, in stored form.
std::string ChunkDecoder::dense_fixed(Encoding enc, const std::uint8_t* p, std::size_t size, std::size_t n,
                                      std::size_t pw, std::uint8_t* dst) {
  // Dictionary entries were kept in stored form, so this path and the ones below all leave pw-wide
  // values in dst. The later conversion need not know which encoding was used.
  if (is_dictionary_encoding(enc)) {
    if (auto e = decode_indices(p, size, n); !e.empty()) return e;
    gather_any(dictionary_dense_.data(), s_.indices.data(), n, pw, dst);
    return {};
  }
  switch (enc) {
    case Encoding::plain:
      if (n > size / pw) return fmt::format("PLAIN page of {} bytes cannot hold {} values of {} bytes", size, n, pw);
      if (n != 0) std::memcpy(dst, p, n * pw);
      return {};
    case Encoding::byte_stream_split:
      if (plan_.physical == PhysicalType::int96) break;
      // The length of a stream follows from the page size and not from n. A page of 40 bytes with
      // 4-byte values has streams of 10 bytes, and byte k of value i sits at p[k * 10 + i].
      if (n > size / pw) {
        return fmt::format("BYTE_STREAM_SPLIT page of {} bytes cannot hold {} values of {} bytes", size, n, pw);
      }
      // Each stream holds one byte of every stored (non-null) value.
      encoding::byte_stream_split_decode(p, n, size / pw, pw, dst);
      return {};
    case Encoding::delta_binary_packed:
      if (plan_.physical == PhysicalType::int32) {
        encoding::DeltaBinaryPackedDecoder<std::int32_t> dec;
        if (auto e = dec.init(p, size); !e.empty()) return e;
        // Surplus values are ignored, but too few would leave part of dst without data.
        if (dec.total_values() < n) {
          return fmt::format("DELTA_BINARY_PACKED holds {} values, the page needs {}", dec.total_values(), n);
        }
        return dec.get(reinterpret_cast<std::int32_t*>(dst), n);
      }
      if (plan_.physical == PhysicalType::int64) {
        encoding::DeltaBinaryPackedDecoder<std::int64_t> dec;
        if (auto e = dec.init(p, size); !e.empty()) return e;
        if (dec.total_values() < n) {
          return fmt::format("DELTA_BINARY_PACKED holds {} values, the page needs {}", dec.total_values(), n);
        }
        return dec.get(reinterpret_cast<std::int64_t*>(dst), n);
      }
      break;
    default:
      break;
  }
  return bad_encoding(enc, plan_.physical);
}

// Spreads stored values of width W over the rows, nulls becoming zeros.
template <std::size_t W>
void spread(const std::uint8_t* dense, std::size_t n_rows, const std::uint8_t* def, std::uint8_t max,
            std::uint8_t* out) {
  // i walks the rows and j the stored values. With max 1 and levels 1, 0, 1 the dense values a, b
  // become a, 0, b. `dense` must hold one value for each level equal to max.
  std::size_t j = 0;
  for (std::size_t i = 0; i < n_rows; ++i) {
    if (def[i] == max) {
      std::memcpy(out + i * W, dense + j * W, W);
      ++j;
    } else {
      std::memset(out + i * W, 0, W);
    }
  }
}

// Spreads the page's dense values over its rows (nulls become zeros), converting them.
void ChunkDecoder::scatter(const std::uint8_t* dense, std::size_t n_rows, const std::uint8_t* def) {
  // Input and output advance by different widths: a decimal stored as INT32 reads 4 bytes and
  // writes 16. read_fixed has already grown values_ to cover these rows. A null `def` means that
  // this page has no null rows.
  const std::size_t pw = physical_width(plan_);
  const std::size_t ow = out_width_;
  std::uint8_t* out = values_.data() + static_cast<std::size_t>(rows_) * ow;
  const auto max = static_cast<std::uint8_t>(plan_.max_def);
  const Conversion c = plan_.conversion;
  if (c == Conversion::copy && def != nullptr) {
    switch (ow) {
      case 4:
        spread<4>(dense, n_rows, def, max, out);
        return;
      case 8:
        spread<8>(dense, n_rows, def, max, out);
        return;
      default:
        break;
    }
  }
  std::size_t j = 0;
  for (std::size_t i = 0; i < n_rows; ++i) {
    if (def == nullptr || def[i] == max) {
      convert_value(c, dense + j * pw, pw, out + i * ow);
      ++j;
    } else {
      std::memset(out + i * ow, 0, ow);
    }
  }
}

std::string ChunkDecoder::read_fixed(Encoding enc, const std::uint8_t* p, std::size_t size, std::size_t n_rows,
                                     std::size_t n_values, const std::uint8_t* def) {
  const std::size_t pw = physical_width(plan_);
  // Growing comes first because it may move the buffer, and the write pointers are taken from it
  // afterwards.
  resize_geometric(values_, (static_cast<std::size_t>(rows_) + n_rows) * out_width_);
  // When the stored and output forms are the same and no row is null, the page can be decoded
  // straight into its final place, without the scratch copy.
  const bool direct =
      (plan_.conversion == Conversion::copy || plan_.conversion == Conversion::fixed_binary) && n_values == n_rows;
  if (direct) {
    return dense_fixed(enc, p, size, n_values, pw, values_.data() + static_cast<std::size_t>(rows_) * out_width_);
  }
  s_.dense.ensure(n_values * pw);
  if (auto e = dense_fixed(enc, p, size, n_values, pw, s_.dense.data()); !e.empty()) return e;
  scatter(s_.dense.data(), n_rows, n_values == n_rows ? nullptr : def);
  return {};
}

std::string ChunkDecoder::read_boolean(Encoding enc, const std::uint8_t* p, std::size_t size, std::size_t n_rows,
                                       std::size_t n_values, const std::uint8_t* def) {
  // Each encoding is first brought to one byte per stored value. The loop at the end then packs
  // those bytes into output bits and leaves gaps for the nulls.
  std::uint8_t* dense = s_.dense.ensure(n_values);
  if (enc == Encoding::plain) {
    if (n_values > size * 8) return fmt::format("PLAIN page of {} bytes cannot hold {} booleans", size, n_values);
    // Lowest bit first: a byte of 0x05 starts with true, false, true.
    for (std::size_t i = 0; i < n_values; ++i) dense[i] = (p[i >> 3] >> (i & 7)) & 1;
  } else if (enc == Encoding::rle) {
    if (size < 4) return "RLE boolean page is too short for its length";
    // This form carries its own 4-byte length in front of the runs, which hold 1-bit values.
    const std::uint32_t len = load_u32(p);
    if (len > size - 4) return fmt::format("RLE boolean data of {} bytes passes the end of the page", len);
    s_.indices.resize(n_values);
    encoding::RleDecoder dec(p + 4, len, 1);
    const std::size_t got = dec.get(s_.indices.data(), n_values);
    if (got != n_values) return fmt::format("page has {} booleans, its RLE data holds {}", n_values, got);
    for (std::size_t i = 0; i < n_values; ++i) dense[i] = static_cast<std::uint8_t>(s_.indices[i] & 1);
  } else if (is_dictionary_encoding(enc)) {
    if (auto e = decode_indices(p, size, n_values); !e.empty()) return e;
    gather_any(dictionary_dense_.data(), s_.indices.data(), n_values, 1, dense);
  } else {
    return bad_encoding(enc, plan_.physical);
  }
  // Output bits: room for the new rows, zeroed.
  const auto old_bytes = values_.size();
  // A page may begin inside a byte that the page before filled only in part. After 10 rows, 10
  // more need 3 bytes instead of 2, and only the third is cleared. Bits are added with OR, so
  // false and null rows simply keep their zeros.
  const auto need = static_cast<std::size_t>((rows_ + static_cast<std::int64_t>(n_rows) + 7) / 8);
  if (need > old_bytes) {
    resize_geometric(values_, need);
    std::memset(values_.data() + old_bytes, 0, need - old_bytes);
  }
  std::uint8_t* bits = values_.data();
  const auto max = static_cast<std::uint8_t>(plan_.max_def);
  std::size_t j = 0;
  for (std::size_t i = 0; i < n_rows; ++i) {
    if (def == nullptr || n_values == n_rows || def[i] == max) {
      if (dense[j++] != 0) {
        const std::int64_t k = rows_ + static_cast<std::int64_t>(i);
        bits[k >> 3] |= static_cast<std::uint8_t>(1U << (k & 7));
      }
    }
  }
  return {};
}

void ChunkDecoder::seal_text() {
  // The order matters: the finished array is cut by text_start_, which may move only afterwards.
  // The row being appended is not yet counted in text_rows_, so it goes into the new array.
  sealed_.push_back(finish_text_array(text_start_, text_rows_ - text_start_));
  text_start_ = text_rows_;
  start_plain_text();
}

void ChunkDecoder::start_plain_text() {
  // Offsets for the rows still to come; bytes up to what the chunk's pages hold uncompressed
  // (an upper bound for plain values; other encodings may outgrow it and move to the heap).
  const auto rows_left = static_cast<std::size_t>(std::max<std::int64_t>(in_.num_rows - text_rows_, 0));
  // An array of n rows has n + 1 offsets, the first of them 0.
  text_offsets_.start(in_.arena, (rows_left + 1) * 4);
  text_offsets_.push<std::int32_t>(0);
  const auto chunk_bytes = static_cast<std::size_t>(std::max<std::int64_t>(in_.meta->total_uncompressed_size, 0));
  // The 16 extra bytes correspond to the slack that read_plain_text asks for behind its last
  // value. The limit of 256 MiB keeps a size claimed by the metadata from deciding alone how much
  // is set aside here.
  text_data_.start(in_.arena, std::min({chunk_bytes, in_.max_text_bytes, std::size_t{256} << 20}) + 16);
}

Array ChunkDecoder::finish_text_array(std::int64_t from, std::int64_t n) {
  // Validity covers the rows up to the page being decoded; a cut inside a page only happens
  // after the validity of that page was appended, so `from + n` rows are always known.
  const bool whole = from == 0 && n == validity_.length();
  const std::int64_t nulls = whole ? validity_.nulls() : validity_.count_nulls(from, n);
  // Handing over the whole bitmap saves a copy but empties validity_, so it is done only for an
  // array that spans all rows. A cut piece gets a copy that starts at bit 0, together with a null
  // count of its own.
  Buffer valid = whole ? validity_.release_all() : validity_.slice(from, n);
  const columnar::DataType type =
      plan_.type.id() == columnar::TypeId::Binary ? columnar::DataType::binary() : columnar::DataType::utf8();
  Array a = Array::variable(type, n, text_offsets_.release(), text_data_.release(), std::move(valid), nulls);
  return a;
}

std::string ChunkDecoder::leave_dictionary_mode() {
  // A writer fell back from the dictionary to plain values within the chunk: spell out the
  // rows decoded so far, so the chunk becomes one plain array.
  text_dictionary_mode_ = false;
  // The indices are moved out before they are read back as text. Only the rows of finished pages
  // are spelled out here; read_text appends the page that caused the switch once this returns.
  const Buffer indices = values_.release();
  start_plain_text();
  const auto* idx = indices.data();
  for (std::int64_t r = 0; r < rows_; ++r) {
    // The index stored for a null row is only a filler and must not be looked up as a value. The
    // bitmap may already reach past rows_, because the current page was appended to it, but the
    // loop stops at rows_.
    if (validity_.active() && !columnar::bit_is_set(validity_.bits(), r)) {
      text_append_null();
      continue;
    }
    std::int32_t k;
    std::memcpy(&k, idx + static_cast<std::size_t>(r) * 4, 4);
    text_append(dictionary_text_->string_value(k));
  }
  return {};
}

std::string ChunkDecoder::read_text(Encoding enc, const std::uint8_t* p, std::size_t size, std::size_t n_rows,
                                    std::size_t n_values, const std::uint8_t* def) {
  const auto max = static_cast<std::uint8_t>(plan_.max_def);
  // Without nulls the k-th stored value belongs to the k-th row, and the levels need not be looked
  // at.
  const bool dense_rows = def == nullptr || n_values == n_rows;
  if (is_dictionary_encoding(enc)) {
    if (auto e = decode_indices(p, size, n_values); !e.empty()) return e;
    const std::uint32_t* idx = s_.indices.data();
    if (text_dictionary_mode_) {
      resize_geometric(values_, (static_cast<std::size_t>(rows_) + n_rows) * 4);
      auto* out = reinterpret_cast<std::uint8_t*>(values_.data()) + static_cast<std::size_t>(rows_) * 4;
      if (dense_rows) {
        std::memcpy(out, idx, n_rows * 4);
      } else {
        std::size_t j = 0;
        for (std::size_t i = 0; i < n_rows; ++i) {
          // With max 1, levels 1, 0, 1 and indices 7, 2 the output is 7, 0, 2. The validity bit
          // hides the 0 in the middle.
          const std::uint32_t k = def[i] == max ? idx[j++] : 0U;
          std::memcpy(out + i * 4, &k, 4);
        }
      }
      return {};
    }
    // Reached for large text and for chunks whose text is already plain. A dictionary page is
    // spelled out value by value here, as the mode is not switched back within a chunk.
    std::size_t j = 0;
    for (std::size_t i = 0; i < n_rows; ++i) {
      if (dense_rows || def[i] == max) {
        text_append(dictionary_text_->string_value(static_cast<std::int64_t>(idx[j++])));
      } else {
        text_append_null();
      }
    }
    return {};
  }
  if (enc != Encoding::plain && enc != Encoding::delta_length_byte_array && enc != Encoding::delta_byte_array) {
    return bad_encoding(enc, plan_.physical);
  }
  if (text_dictionary_mode_) {
    if (auto e = leave_dictionary_mode(); !e.empty()) return e;
  }
  // The page size is an upper bound for its text, so if it fits, no seal can become necessary
  // within the page. Otherwise the loop below goes through text_append, which may seal before any
  // value.
  if (enc == Encoding::plain && text_data_.size() + size <= in_.max_text_bytes) {
    return read_plain_text(p, size, n_rows, dense_rows ? nullptr : def);
  }
  ByteArrayValues reader;
  if (auto e = reader.init(enc, p, size, n_values, s_); !e.empty()) return e;
  reserve_geometric(text_offsets_, text_offsets_.size() + n_rows * 4);
  // This is only an estimate, as DELTA_BYTE_ARRAY can produce more text than the page has bytes:
  // shared prefixes are not stored again.
  reserve_geometric(text_data_, text_data_.size() + std::min(size, in_.max_text_bytes));
  std::string error;
  std::string_view v;
  for (std::size_t i = 0; i < n_rows; ++i) {
    if (dense_rows || def[i] == max) {
      if (!reader.next(v, error)) return error;
      text_append(v);
    } else {
      text_append_null();
    }
  }
  return {};
}

// PLAIN text whose bytes surely fit the current array (they are fewer than the page's): one
// pass with raw pointers; short values move as one 16-byte copy.
std::string ChunkDecoder::read_plain_text(const std::uint8_t* p, std::size_t size, std::size_t n_rows,
                                          const std::uint8_t* def) {
  constexpr std::size_t kSlack = 16;
  const std::size_t data_start = text_data_.size();
  reserve_geometric(text_data_, data_start + size + kSlack);
  const std::size_t offsets_start = text_offsets_.size();
  reserve_geometric(text_offsets_, offsets_start + n_rows * 4);
  // These pointers hold for the whole loop because both buffers already have their full room.
  // Nothing inside the loop may grow them.
  std::uint8_t* const data = text_data_.data();
  std::uint8_t* const offsets = text_offsets_.data() + offsets_start;
  std::size_t at = data_start;
  const std::uint8_t* const end = p + size;
  const auto max = static_cast<std::uint8_t>(plan_.max_def);
  for (std::size_t i = 0; i < n_rows; ++i) {
    if (def == nullptr || def[i] == max) {
      if (end - p < 4) return "PLAIN byte array passes the end of the page";
      const std::uint32_t n = load_u32(p);
      p += 4;
      if (n > static_cast<std::size_t>(end - p)) {
        return fmt::format("PLAIN byte array of {} bytes passes the end of the page", n);
      }
      // Copying 16 bytes for a value of 3 writes 13 surplus bytes, which the next value overwrites
      // or the final size leaves out. The page must still have 16 readable bytes, so values near
      // its end are copied exactly. The slack in the reservation covers the surplus of the last
      // write.
      if (n <= kSlack && end - p >= static_cast<std::ptrdiff_t>(kSlack)) {
        std::memcpy(data + at, p, kSlack);
      } else {
        std::memcpy(data + at, p, n);
      }
      p += n;
      at += n;
    }
    // A null row stores the unchanged end position, which gives it length zero. The value fits 32
    // bits only as long as max_text_bytes does.
    const auto off = static_cast<std::int32_t>(at);
    std::memcpy(offsets + i * 4, &off, 4);
  }
  // The loop wrote past size() into reserved room, and these calls make those bytes count. That
  // relies on resize leaving bytes alone that already lie within the capacity.
  text_data_.resize(at);
  text_offsets_.resize(offsets_start + n_rows * 4);
  text_rows_ += static_cast<std::int64_t>(n_rows);
  return {};
}

std::string ChunkDecoder::read_byte_array_decimal(Encoding enc, const std::uint8_t* p, std::size_t size,
                                                  std::size_t n_rows, std::size_t n_values, const std::uint8_t* def) {
  resize_geometric(values_, (static_cast<std::size_t>(rows_) + n_rows) * 16);
  std::uint8_t* dense = s_.dense.ensure(n_values * 16);
  if (is_dictionary_encoding(enc)) {
    if (auto e = decode_indices(p, size, n_values); !e.empty()) return e;
    gather_any(dictionary_dense_.data(), s_.indices.data(), n_values, 16, dense);
  } else {
    ByteArrayValues reader;
    if (enc != Encoding::plain && enc != Encoding::delta_length_byte_array && enc != Encoding::delta_byte_array) {
      return bad_encoding(enc, plan_.physical);
    }
    if (auto e = reader.init(enc, p, size, n_values, s_); !e.empty()) return e;
    std::string error;
    std::string_view v;
    for (std::size_t i = 0; i < n_values; ++i) {
      if (!reader.next(v, error)) return error;
      // convert_value builds the number in a 16-byte array, so a longer value has to stop here.
      if (v.size() > 16) return fmt::format("decimal of {} bytes does not fit 128 bits", v.size());
      convert_value(Conversion::bytes_to_decimal, reinterpret_cast<const std::uint8_t*>(v.data()), v.size(),
                    dense + i * 16);
    }
  }
  // Already 16-byte values: spread them as plain copies.
  std::uint8_t* out = values_.data() + static_cast<std::size_t>(rows_) * 16;
  if (def == nullptr || n_values == n_rows) {
    if (n_rows != 0) std::memcpy(out, dense, n_rows * 16);
  } else {
    spread<16>(dense, n_rows, def, static_cast<std::uint8_t>(plan_.max_def), out);
  }
  return {};
}

std::string ChunkDecoder::read_values(Encoding enc, const std::uint8_t* p, std::size_t size, std::size_t n_rows,
                                      std::size_t n_values, const std::uint8_t* def) {
  switch (plan_.conversion) {
    case Conversion::boolean:
      return read_boolean(enc, p, size, n_rows, n_values, def);
    case Conversion::text:
    case Conversion::large_text:
      return read_text(enc, p, size, n_rows, n_values, def);
    case Conversion::bytes_to_decimal:
      // BYTE_ARRAY decimals each carry their own length and need the value-by-value reader.
      // Fixed-length ones share one width and are converted in scatter.
      if (plan_.physical == PhysicalType::byte_array) {
        return read_byte_array_decimal(enc, p, size, n_rows, n_values, def);
      }
      return read_fixed(enc, p, size, n_rows, n_values, def);
    default:
      return read_fixed(enc, p, size, n_rows, n_values, def);
  }
}

// A field the layer does not read: a row starts at each repetition level 0 and is null when
// the top-level value is not defined.
void ChunkDecoder::levels_only_rows(std::size_t n) {
  const bool has_rep = plan_.max_rep > 0;
  const bool has_def = plan_.max_def > 0;
  const auto top = static_cast<std::uint32_t>(plan_.top_def);
  for (std::size_t i = 0; i < n; ++i) {
    // With top_def 1, repetition levels 0, 1, 0 and definition levels 3, 3, 0 make two rows, the
    // first valid and the second null. An entry with a level above 0 continues the row before it,
    // even one that began on an earlier page.
    if (has_rep && s_.rep[i] != 0) continue;
    const bool valid = !has_def || top == 0 || s_.def[i] >= top;
    validity_.append(valid);
    ++rows_;
  }
}

std::string ChunkDecoder::read_data_page(const PageHeader& h, const std::uint8_t* page, std::size_t page_size) {
  if (h.num_values < 0) return fmt::format("data page with {} values", h.num_values);
  const auto n = static_cast<std::size_t>(h.num_values);
  const bool flat = plan_.max_rep == 0;
  // In a flat column each entry is a row, so a surplus is refused before any value is written.
  // With repetition levels entries can outnumber rows, and only run's final comparison can judge
  // the count.
  if (flat && static_cast<std::int64_t>(n) > in_.num_rows - rows_) {
    return fmt::format("data pages hold more than the row group's {} rows", in_.num_rows);
  }
  const std::uint8_t* p = page;
  std::size_t size = page_size;
  const std::uint32_t max_def = static_cast<std::uint32_t>(plan_.max_def);
  const std::uint32_t max_rep = static_cast<std::uint32_t>(plan_.max_rep);
  const std::uint8_t* values = nullptr;
  std::size_t values_size = 0;

  if (h.type == PageType::data_page) {
    // V1: [repetition levels][definition levels][values], all inside the compressed block.
    std::size_t pos = 0;
    auto levels = [&](std::uint32_t max, Encoding enc, std::vector<std::uint8_t>& out, bool* all_max) -> std::string {
      // A kind of level whose maximum is 0 takes no space in the page, not even a length field, so
      // pos stays where it is.
      if (max == 0) return {};
      if (enc != Encoding::rle) return fmt::format("level encoding {} is not supported", encoding_name(enc));
      if (size - pos < 4) return "level data passes the end of the page";
      const std::uint32_t len = load_u32(p + pos);
      pos += 4;
      if (len > size - pos) return fmt::format("level data of {} bytes passes the end of the page", len);
      auto e = decode_levels(p + pos, len, n, max, out, all_max);
      // pos moves by the stated length and not by what was decoded, since the shortcut in
      // decode_levels does not read to the end.
      pos += len;
      return e;
    };
    if (auto e = levels(max_rep, h.repetition_level_encoding, s_.rep, nullptr); !e.empty()) return e;
    if (auto e = levels(max_def, h.definition_level_encoding, s_.def, level_shortcut()); !e.empty()) return e;
    values = p + pos;
    values_size = size - pos;
  } else {
    // V2: levels are stored uncompressed before the (maybe compressed) values; the caller
    // already split them.
    values = p;
    values_size = size;
  }

  if (plan_.conversion == Conversion::levels_only) {
    // With neither kind of level, each entry is one row that cannot be null.
    if (max_rep == 0 && max_def == 0) {
      validity_.append_valid(n);
      rows_ += static_cast<std::int64_t>(n);
    } else {
      if (max_def == 0) s_.def.assign(n, 0);
      if (max_rep == 0) s_.rep.assign(n, 0);
      levels_only_rows(n);
    }
    return {};
  }

  const std::uint8_t* def = nullptr;
  std::size_t n_values = n;
  // After the shortcut s_.def may still hold the levels of an earlier page and must not be read.
  // `def` then stays null, which the value readers take to mean that each row has a value.
  if (max_def > 0 && !def_all_max_) {
    def = s_.def.data();
    n_values = validity_.append_levels(def, n, static_cast<std::uint8_t>(max_def));
  } else {
    validity_.append_valid(n);
  }
  // Validity had to be appended before this call, because a text reader may seal an array in the
  // middle of the page and then needs the bits of its rows. rows_ moves only after it, because the
  // readers use it as their write position.
  auto e = read_values(h.encoding, values, values_size, n, n_values, def);
  if (!e.empty()) return e;
  rows_ += static_cast<std::int64_t>(n);
  return {};
}

std::string ChunkDecoder::run(columnar::Column& out) {
  const ColumnMetaData& meta = *in_.meta;
  if (plan_.physical != meta.type) {
    return fmt::format("column chunk has physical type {}, the schema says {}", static_cast<int>(meta.type),
                       static_cast<int>(plan_.physical));
  }
  if (meta.num_values < 0) return fmt::format("column chunk with {} values", meta.num_values);
  // The clamp turns a negative width into 0 before the cast to an unsigned size.
  out_width_ = static_cast<std::size_t>(std::max(plan_.type.fixed_width(), 0));
  // Text gets its buffers later, when the first data page shows whether indices or offsets and
  // bytes are needed.
  const bool is_text = plan_.conversion == Conversion::text || plan_.conversion == Conversion::large_text;
  // A flat column holds exactly the row group's rows, so its values get their room at once.
  const auto rows = static_cast<std::size_t>(std::max<std::int64_t>(in_.num_rows, 0));
  if (plan_.conversion == Conversion::boolean) {
    values_.start(in_.arena, (rows + 7) / 8);
  } else if (!is_text && out_width_ != 0 && plan_.conversion != Conversion::levels_only) {
    values_.start(in_.arena, rows * out_width_);
  }

  const std::uint8_t* data = in_.data;
  const std::size_t size = in_.size;
  std::size_t pos = 0;
  // The value count drives the loop and not the byte count: it ends once num_values entries were
  // seen, and bytes after that are not looked at. A chunk of 0 values reads no page.
  while (values_seen_ < meta.num_values) {
    if (pos >= size) {
      return fmt::format("column chunk ends after {} of its {} values", values_seen_, meta.num_values);
    }
    PageHeader h;
    std::size_t consumed = 0;
    if (auto e = parse_page_header(data + pos, size - pos, h, consumed); !e.empty()) {
      return fmt::format("damaged page header at chunk byte {}: {}", pos, e);
    }
    pos += consumed;
    // The sign is tested before the cast, and the size against the bytes left, so pos stays at or
    // below size.
    if (h.compressed_page_size < 0 || static_cast<std::size_t>(h.compressed_page_size) > size - pos) {
      return fmt::format("page of {} bytes passes the end of the column chunk", h.compressed_page_size);
    }
    if (h.uncompressed_page_size < 0 || static_cast<std::size_t>(h.uncompressed_page_size) > kMaxPageBytes) {
      return fmt::format("page claims {} bytes uncompressed", h.uncompressed_page_size);
    }
    const std::uint8_t* page = data + pos;
    const auto page_size = static_cast<std::size_t>(h.compressed_page_size);
    // Stepping over the body now lets the `continue` statements below go straight to the next
    // header.
    pos += page_size;
    if (h.type != PageType::data_page && h.type != PageType::data_page_v2 && h.type != PageType::dictionary_page) {
      continue;  // index pages and unknown kinds carry nothing to read
    }
    if (!h.has_type_header) return "page header lacks its data or dictionary header";

    const auto raw_size = static_cast<std::size_t>(h.uncompressed_page_size);
    std::size_t levels_size = 0;
    bool compressed = meta.codec != Codec::uncompressed;
    if (h.type == PageType::data_page_v2) {
      if (h.definition_levels_byte_length < 0 || h.repetition_levels_byte_length < 0) {
        return "negative level length in a V2 page";
      }
      // Both sizes in a V2 header include the levels. With 100 bytes stored, 180 uncompressed and
      // 20 of levels, 80 bytes are decompressed into 160. The comparison below keeps those two
      // subtractions from wrapping.
      levels_size = static_cast<std::size_t>(h.definition_levels_byte_length) +
                    static_cast<std::size_t>(h.repetition_levels_byte_length);
      if (levels_size > page_size || levels_size > raw_size) {
        return fmt::format("V2 page levels of {} bytes pass the end of the page", levels_size);
      }
      // A V2 page can opt out of the chunk's codec, but it cannot opt in when the chunk has none.
      compressed = compressed && h.is_compressed;
    }
    // Decompress the part after the (V2) levels.
    const std::uint8_t* body = page + levels_size;
    const std::size_t body_stored = page_size - levels_size;
    const std::size_t body_size = raw_size - levels_size;
    const std::uint8_t* plain = body;
    if (compressed) {
      s_.page.ensure(body_size);
      if (auto e = decompress(meta.codec, body, body_stored, s_.page.data(), body_size); !e.empty()) return e;
      plain = s_.page.data();
    } else if (body_stored != body_size) {
      return fmt::format("uncompressed page stores {} bytes, its header says {}", body_stored, body_size);
    }

    if (h.type == PageType::dictionary_page) {
      if (auto e = read_dictionary(h, plain, body_size); !e.empty()) return e;
      continue;
    }
    // The layout is chosen once, at the first data page. The started() tests matter when that page
    // has 0 values: values_seen_ is then still 0 at the next page, and the choice must not be made
    // again.
    if (values_seen_ == 0 && is_text && !values_.started() && !text_offsets_.started()) {
      // Large text is not kept as a dictionary, because its pieces are rebuilt with 64-bit offsets
      // at the end.
      text_dictionary_mode_ =
          have_dictionary_ && is_dictionary_encoding(h.encoding) && plan_.conversion == Conversion::text;
      if (text_dictionary_mode_) {
        values_.start(in_.arena, rows * 4);
      } else {
        start_plain_text();
      }
    }
    if (h.type == PageType::data_page_v2) {
      // read_data_page refuses a negative count; until then the 0 keeps the cast from producing a
      // huge size.
      const auto n = static_cast<std::size_t>(std::max(h.num_values, 0));
      const std::uint8_t* lp = page;
      if (plan_.max_rep > 0) {
        if (auto e = decode_levels(lp, static_cast<std::size_t>(h.repetition_levels_byte_length), n,
                                   static_cast<std::uint32_t>(plan_.max_rep), s_.rep);
            !e.empty()) {
          return e;
        }
      }
      // The step is taken even when the column has no repetition levels, since the lengths in the
      // header define the layout.
      lp += h.repetition_levels_byte_length;
      if (plan_.max_def > 0) {
        if (auto e = decode_levels(lp, static_cast<std::size_t>(h.definition_levels_byte_length), n,
                                   static_cast<std::uint32_t>(plan_.max_def), s_.def, level_shortcut());
            !e.empty()) {
          return e;
        }
      }
    }
    if (auto e = read_data_page(h, plain, body_size); !e.empty()) return e;
    values_seen_ += h.num_values;
  }
  // Seeing all values does not prove the number of rows, as entries with a repetition level above
  // 0 start none.
  if (rows_ != in_.num_rows) {
    return fmt::format("column chunk holds {} rows, the row group has {}", rows_, in_.num_rows);
  }

  // Hand over the arrays.
  const std::int64_t nulls = validity_.nulls();
  switch (plan_.conversion) {
    case Conversion::levels_only:
      out = columnar::Column(Array::unsupported(plan_.type, rows_, nulls, validity_.release_all()));
      return {};
    case Conversion::text:
    case Conversion::large_text: {
      // The mode lasted through the whole chunk, so the indices and the dictionary go out as they
      // are and no text is copied per row.
      if (text_dictionary_mode_) {
        out = columnar::Column(
            Array::dictionary(rows_, values_.release(), dictionary_text_, validity_.release_all(), nulls));
        return {};
      }
      // A chunk without data pages has not started its buffers yet, and an empty array still needs
      // its single offset of 0.
      if (!text_offsets_.started()) start_plain_text();
      // LargeUtf8 needs the bitmap of all rows after the pieces took theirs.
      Buffer all_valid = plan_.conversion == Conversion::large_text ? validity_.slice(0, rows_) : Buffer();
      // The current piece is added even if it has no rows, so the column gets at least one array.
      std::vector<Array> arrays = std::move(sealed_);
      arrays.push_back(finish_text_array(text_start_, text_rows_ - text_start_));
      if (plan_.conversion == Conversion::large_text) {
        // 64-bit offsets over all pieces at once: each piece's bytes in one copy, its offsets
        // moved by the bytes before it.
        ByteBuffer offsets;
        ByteBuffer bytes;
        offsets.reserve(static_cast<std::size_t>(rows_ + 1) * 8);
        offsets.push<std::int64_t>(0);
        std::size_t total = 0;
        for (const Array& a : arrays) total += a.data().size();
        bytes.reserve(total);
        for (const Array& a : arrays) {
          if (a.length() == 0) continue;
          const auto n = static_cast<std::size_t>(a.length());
          const std::int32_t first = a.values().load<std::int32_t>(0);
          const std::int32_t last = a.values().load<std::int32_t>(n);
          // If 100 bytes are already there and a piece has the offsets 0, 15, 40, base is 100 and
          // the loop pushes 115 and 140. A piece's first offset is left out because it equals the
          // end of the piece before.
          const auto base = static_cast<std::int64_t>(bytes.size()) - first;
          bytes.append(a.data().data() + first, static_cast<std::size_t>(last - first));
          for (std::size_t i = 1; i <= n; ++i) offsets.push<std::int64_t>(base + a.values().load<std::int32_t>(i));
        }
        out = columnar::Column(
            Array::variable(plan_.type, rows_, offsets.release(), bytes.release(), std::move(all_valid), nulls));
        return {};
      }
      // Each time text was sealed there is one more array, with 32-bit offsets that begin again at
      // 0.
      out = columnar::Column(std::move(arrays));
      return {};
    }
    default:
      // Without rows the buffer never grew; a single zero byte gives the array a buffer that is
      // not empty.
      if (plan_.conversion == Conversion::boolean && values_.size() == 0) values_.push<std::uint8_t>(0);
      out = columnar::Column(Array::fixed(plan_.type, rows_, values_.release(), validity_.release_all(), nulls));
      return {};
  }
}

}  // namespace

// `out` is assigned only after all pages and counts were accepted, so after an error it still
// holds what it held before the call.
std::string decode_column_chunk(const ChunkInput& input, ChunkScratchHandle& scratch, columnar::Column& out) {
  ChunkDecoder decoder(input, *scratch.scratch);
  return decoder.run(out);
}

}  // namespace platform::parquet
