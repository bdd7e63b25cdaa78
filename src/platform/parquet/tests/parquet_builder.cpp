/*
 * Builds small Parquet files and encoded value streams in memory for tests. build_parquet lays out
 * the pages first and records where each chunk landed, then writes the footer from those records,
 * since the footer needs offsets known only after the pages are placed. Page bodies come ready
 * encoded, for instance from plain_strings, hybrid_run or delta_binary_packed. Optional fields in
 * the specs replace computed sizes, counts and offsets, so a test can make a file that contradicts
 * itself.
 */
#include "parquet_builder.hpp"

#include <snappy.h>
#include <zstd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace pqtest {

// The numbers are the codec ids that also go into the footer, so a chunk's codec field both
// selects the compression and describes it. Other ids throw.
Bytes compress_for(int codec, const Bytes& raw) {
  switch (codec) {
    case 0:
      return raw;
    case 1: {
      std::string out;
      snappy::Compress(reinterpret_cast<const char*>(raw.data()), raw.size(), &out);
      return Bytes(out.begin(), out.end());
    }
    case 6: {
      // The buffer starts at the worst-case size and is trimmed to what was written.
      Bytes out(ZSTD_compressBound(raw.size()));
      const std::size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3);
      out.resize(n);
      return out;
    }
    default:
      throw std::runtime_error("test builder: codec not supported");
  }
}

namespace {

// The sizes passed in are the true ones, used unless the page overrides them. The page type
// selects which nested struct is written: 5 for type 0, 7 for type 2, 8 for type 3. Another type
// gets only the three common fields.
void write_page_header(CompactWriter& w, const PageSpec& p, int uncompressed, int compressed) {
  w.i32(1, p.type);
  w.i32(2, p.uncompressed_size.value_or(uncompressed));
  w.i32(3, p.compressed_size.value_or(compressed));
  if (p.type == 0) {
    w.begin_struct(5);
    w.i32(1, p.num_values);
    w.i32(2, p.encoding);
    w.i32(3, 3);
    w.i32(4, 3);
    w.end_struct();
  } else if (p.type == 2) {
    w.begin_struct(7);
    w.i32(1, p.num_values);
    w.i32(2, p.encoding);
    w.end_struct();
  } else if (p.type == 3) {
    w.begin_struct(8);
    w.i32(1, p.num_values);
    w.i32(2, p.num_nulls);
    w.i32(3, p.num_rows);
    w.i32(4, p.encoding);
    w.i32(5, p.def_length);
    w.i32(6, p.rep_length);
    w.boolean(7, p.v2_compressed);
    w.end_struct();
  }
  w.stop();
}

}  // namespace

// A file is the magic, the pages of each chunk, the footer, the footer's length and the magic
// again. Node 0 of the schema is taken as the root.
Bytes build_parquet(const FileSpec& spec) {
  Bytes file = {'P', 'A', 'R', '1'};
  // What the footer needs to know about a written chunk. A dict_offset of -1 means there is no
  // dictionary page.
  struct Placed {
    std::int64_t start = 0;
    std::int64_t size = 0;
    std::int64_t dict_offset = -1;
    std::int64_t data_offset = 0;
    std::int64_t num_values = 0;
  };
  std::vector<std::vector<Placed>> placed;
  for (const auto& rg : spec.row_groups) {
    placed.emplace_back();
    for (const auto& chunk : rg.chunks) {
      Placed pl;
      pl.start = static_cast<std::int64_t>(file.size());
      // Negative until the first data page is met, so that later pages do not move it.
      pl.data_offset = -1;
      for (const auto& page : chunk.pages) {
        Bytes stored;
        if (page.type == 3) {
          // In a version 2 page the levels lie in front of the values and stay uncompressed. The
          // body must therefore be at least as long as both level lengths together.
          const std::size_t levels = static_cast<std::size_t>(page.rep_length + page.def_length);
          Bytes values(page.body.begin() + static_cast<std::ptrdiff_t>(levels), page.body.end());
          stored.assign(page.body.begin(), page.body.begin() + static_cast<std::ptrdiff_t>(levels));
          Bytes packed = page.v2_compressed ? compress_for(chunk.codec, values) : values;
          stored.insert(stored.end(), packed.begin(), packed.end());
        } else {
          stored = compress_for(chunk.codec, page.body);
        }
        CompactWriter h;
        // The uncompressed size is that of the whole body, levels included, in version 2 pages as
        // well.
        write_page_header(h, page, static_cast<int>(page.body.size()), static_cast<int>(stored.size()));
        // Offsets point at the page header, so they have to be taken before the header is
        // appended.
        if (page.type == 2 && pl.dict_offset < 0) pl.dict_offset = static_cast<std::int64_t>(file.size());
        if (page.type != 2 && pl.data_offset < 0) pl.data_offset = static_cast<std::int64_t>(file.size());
        // Dictionary entries are not column values and stay out of the chunk's count.
        if (page.type != 2) pl.num_values += page.num_values;
        file.insert(file.end(), h.out.begin(), h.out.end());
        file.insert(file.end(), stored.begin(), stored.end());
      }
      // A chunk without data pages gets the position just after its last page.
      if (pl.data_offset < 0) pl.data_offset = static_cast<std::int64_t>(file.size());
      // The chunk size covers the page headers as well as the stored bodies.
      pl.size = static_cast<std::int64_t>(file.size()) - pl.start;
      placed.back().push_back(pl);
    }
  }
  CompactWriter w;
  w.i32(1, 2);
  w.list(2, 12, static_cast<std::uint32_t>(spec.schema.size()));
  for (const auto& node : spec.schema) {
    w.begin_element();
    if (node.type) w.i32(1, *node.type);
    if (node.type_length != 0) w.i32(2, node.type_length);
    // The root is recognised by its address. It gets no repetition, but its child count is written
    // even when zero, whereas a leaf leaves that field out.
    if (&node != &spec.schema.front()) w.i32(3, node.repetition);
    w.binary(4, node.name);
    if (node.num_children != 0 || &node == &spec.schema.front()) w.i32(5, node.num_children);
    if (node.converted) w.i32(6, *node.converted);
    if (node.scale != 0) w.i32(7, node.scale);
    if (node.precision != 0) w.i32(8, node.precision);
    // The callback writes the inside of the logical type struct, so a test can produce any
    // annotation without support here.
    if (node.logical) {
      w.begin_struct(10);
      node.logical(w);
      w.end_struct();
    }
    w.end_element();
  }
  std::int64_t total_rows = 0;
  for (const auto& rg : spec.row_groups) total_rows += rg.num_rows;
  w.i64(3, total_rows);
  w.list(4, 12, static_cast<std::uint32_t>(spec.row_groups.size()));
  for (std::size_t g = 0; g < spec.row_groups.size(); ++g) {
    const auto& rg = spec.row_groups[g];
    w.begin_element();
    w.list(1, 12, static_cast<std::uint32_t>(rg.chunks.size()));
    std::int64_t bytes = 0;
    for (std::size_t c = 0; c < rg.chunks.size(); ++c) {
      const auto& chunk = rg.chunks[c];
      // The first pass filled this table in the same group and chunk order, so the indexes match.
      const Placed& pl = placed[g][c];
      bytes += pl.size;
      w.begin_element();
      w.i64(2, pl.start);
      w.begin_struct(3);
      w.i32(1, chunk.type);
      // The encodings list holds a single 0 whatever encodings the pages name in their own
      // headers.
      w.list(2, 5, 1);
      w.zigzag(0);
      w.list(3, 8, static_cast<std::uint32_t>(chunk.path.size()));
      for (const auto& part : chunk.path) w.raw_binary(part);
      w.i32(4, chunk.codec);
      // These overrides affect the footer alone. The pages stay where they are, and the row
      // group's byte total still adds up the real sizes.
      w.i64(5, chunk.num_values.value_or(pl.num_values));
      w.i64(6, pl.size);
      w.i64(7, chunk.total_compressed_size.value_or(pl.size));
      w.i64(9, chunk.data_page_offset.value_or(pl.data_offset));
      if (pl.dict_offset >= 0) w.i64(11, pl.dict_offset);
      w.end_struct();
      w.end_element();
    }
    w.i64(2, bytes);
    w.i64(3, rg.num_rows);
    w.end_element();
  }
  if (!spec.key_values.empty()) {
    w.list(5, 12, static_cast<std::uint32_t>(spec.key_values.size()));
    for (const auto& [k, v] : spec.key_values) {
      w.begin_element();
      w.binary(1, k);
      w.binary(2, v);
      w.end_element();
    }
  }
  w.binary(6, "varnak test builder");
  w.stop();
  file.insert(file.end(), w.out.begin(), w.out.end());
  const auto len = static_cast<std::uint32_t>(w.out.size());
  // Length is little-endian: 300 becomes 2C 01 00 00. A reader finds the footer by going back from
  // the end of the file, so these four bytes must sit directly before the closing magic.
  for (int i = 0; i < 4; ++i) file.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  file.insert(file.end(), {'P', 'A', 'R', '1'});
  return file;
}

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open also ends up here, because writing to a stream that did not open leaves it in a
  // failed state.
  if (!f) throw std::runtime_error("cannot write " + path);
}

Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Each string is a four-byte little-endian length followed by its bytes: "ab" becomes 02 00 00 00
// 61 62. An empty string is four zero bytes.
Bytes plain_strings(const std::vector<std::string>& values) {
  Bytes b;
  for (const auto& s : values) {
    const auto n = static_cast<std::uint32_t>(s.size());
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    b.insert(b.end(), s.begin(), s.end());
  }
  return b;
}

// Bits fill each byte from the lowest up, so true, false, true gives 0x05. The size is rounded up,
// and spare bits stay 0.
Bytes plain_booleans(const std::vector<bool>& values) {
  Bytes b((values.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i]) b[i / 8] |= static_cast<std::uint8_t>(1U << (i % 8));
  }
  return b;
}

// The low header bit 1 marks a bit-packed run and the rest counts groups of eight. Nine values
// make two groups, header 5, and the seven unused slots are zeros that a reader cannot tell from
// values.
Bytes hybrid_bitpacked(const std::vector<std::uint32_t>& values, int bit_width) {
  CompactWriter w;
  const std::size_t groups = (values.size() + 7) / 8;
  w.varint((groups << 1) | 1);
  Bytes packed(groups * static_cast<std::size_t>(bit_width), 0);
  for (std::size_t i = 0; i < values.size(); ++i) {
    for (int b = 0; b < bit_width; ++b) {
      if ((values[i] >> b) & 1U) {
        // Values run on across bytes. At width 3, value 2 starts at bit 6, with two bits in byte 0
        // and its highest bit in byte 1.
        const std::size_t bit = i * static_cast<std::size_t>(bit_width) + static_cast<std::size_t>(b);
        packed[bit / 8] |= static_cast<std::uint8_t>(1U << (bit % 8));
      }
    }
  }
  w.out.insert(w.out.end(), packed.begin(), packed.end());
  return w.out;
}

// A low header bit of 0 marks a repeated value, stored once in as few whole bytes as the width
// needs. Three fives at width 3 give the bytes 06 05; width 0 stores no value byte.
Bytes hybrid_run(std::uint32_t value, std::uint32_t count, int bit_width) {
  CompactWriter w;
  w.varint(static_cast<std::uint64_t>(count) << 1);
  for (int i = 0; i < (bit_width + 7) / 8; ++i) w.out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return w.out;
}

// Puts the four-byte little-endian size in front of the data, without counting those four bytes.
Bytes with_length(const Bytes& data) {
  Bytes b;
  const auto n = static_cast<std::uint32_t>(data.size());
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// The header holds the block size, the miniblock count, the number of values and the first value.
// Blocks then carry only deltas, so a single value or an empty list ends after the header.
Bytes delta_binary_packed(const std::vector<std::int64_t>& values, bool thirty_two_bit, bool wide_deltas) {
  constexpr std::size_t kBlock = 128;
  constexpr std::size_t kMini = 4;
  constexpr std::size_t kPer = kBlock / kMini;
  CompactWriter w;
  w.varint(kBlock);
  w.varint(kMini);
  w.varint(values.size());
  w.zigzag(values.empty() ? 0 : values[0]);
  std::vector<std::int64_t> deltas;
  for (std::size_t i = 1; i < values.size(); ++i) {
    // Unsigned subtraction wraps, where the signed one would be undefined for neighbours such as
    // INT64_MAX and INT64_MIN.
    const std::uint64_t d = static_cast<std::uint64_t>(values[i]) - static_cast<std::uint64_t>(values[i - 1]);
    if (thirty_two_bit && !wide_deltas) {
      // Cuts the delta to 32 bits and extends its sign again, so 4294967295 becomes -1 and packs
      // in fewer bits.
      deltas.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(d)));
    } else {
      deltas.push_back(static_cast<std::int64_t>(d));
    }
  }
  for (std::size_t start = 0; start < deltas.size(); start += kBlock) {
    const std::size_t end = std::min(deltas.size(), start + kBlock);
    const std::int64_t min = *std::min_element(deltas.begin() + static_cast<std::ptrdiff_t>(start),
                                               deltas.begin() + static_cast<std::ptrdiff_t>(end));
    w.zigzag(min);
    std::vector<int> widths(kMini, 0);
    // Rounds up: 43 deltas need two miniblocks, the second only partly used.
    const std::size_t minis = (end - start + kPer - 1) / kPer;
    for (std::size_t m = 0; m < kMini; ++m) {
      for (std::size_t i = start + m * kPer; i < std::min(end, start + (m + 1) * kPer); ++i) {
        // Subtracting the block's minimum leaves a non-negative offset. The widest offset in a
        // miniblock sets its width; an offset of 5 needs 3 bits.
        const std::uint64_t v = static_cast<std::uint64_t>(deltas[i]) - static_cast<std::uint64_t>(min);
        int bits = 0;
        while (bits < 64 && (v >> bits) != 0) ++bits;
        widths[m] = std::max(widths[m], bits);
      }
    }
    // All four widths are written even when fewer miniblocks follow; the unused ones stay 0.
    for (std::size_t m = 0; m < kMini; ++m) w.out.push_back(static_cast<std::uint8_t>(widths[m]));
    // Miniblocks past the last value are left out, as the format allows.
    for (std::size_t m = 0; m < minis; ++m) {
      // Thirty-two values always end on a byte boundary: at width 3 they take exactly 12 bytes.
      Bytes packed(kPer * static_cast<std::size_t>(widths[m]) / 8, 0);
      for (std::size_t j = 0; j < kPer; ++j) {
        const std::size_t i = start + m * kPer + j;
        // Slots past the last delta are filled with zeros, because a miniblock that is present has
        // its full length.
        const std::uint64_t v = i < end ? static_cast<std::uint64_t>(deltas[i]) - static_cast<std::uint64_t>(min) : 0;
        for (int b = 0; b < widths[m]; ++b) {
          if ((v >> b) & 1U) {
            const std::size_t bit = j * static_cast<std::size_t>(widths[m]) + static_cast<std::size_t>(b);
            packed[bit / 8] |= static_cast<std::uint8_t>(1U << (bit % 8));
          }
        }
      }
      w.out.insert(w.out.end(), packed.begin(), packed.end());
    }
  }
  return w.out;
}

}  // namespace pqtest
