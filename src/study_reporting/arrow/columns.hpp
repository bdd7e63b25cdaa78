#pragma once
// Table descriptors: a table is a tuple of column descriptors, each naming a column and saying
// how a row fills it (a data member, whose C++ type picks the Arrow type, nullability, builder
// and encoding; or a text computed from the row). A ColumnSet is the builder set of such a
// table: rows are appended one at a time through fully inlined code (no dispatch per cell) and
// the set finishes into the columns in table order. Included only by the writers' sources.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cohort_builder_domain/date_time.hpp"
#include "cohort_builder_domain/lpr_rows.hpp"
#include "platform/arrow_ipc/arrow_ipc.hpp"
#include "platform/columnar/builder.hpp"
#include "study_reporting/arrow/cohort_codes.hpp"
#include "study_reporting/arrow/encodings.hpp"
#include "study_reporting/arrow/ipc_table.hpp"

// Every cell append is forced inline: a table's whole row append then becomes one straight run
// of stores, with no call per cell.
#define VARNAK_CELL_INLINE [[gnu::always_inline]] inline

namespace study_reporting::arrow {

namespace col = platform::columnar;

// Room a text builder starts with, whatever the row count.
inline constexpr std::size_t kTextStartValues = 1024;
inline constexpr std::size_t kTextStartBytes = 1024;

// How a row value of type T becomes a cell: the Arrow type, whether the column is nullable, the
// builder (fixed-width ones reserve the row count, text ones start small) and the append.
template <class T>
struct CellTraits;

template <>
struct CellTraits<std::string> {
  using Builder = col::StringBuilder;
  static col::DataType type() { return col::DataType::utf8(); }
  static constexpr bool nullable = false;
  static Builder make(std::size_t) { return Builder(kTextStartValues, kTextStartBytes); }
  VARNAK_CELL_INLINE static void append(Builder& b, const std::string& v) { b.append(std::string_view(v)); }
};

template <>
struct CellTraits<std::string_view> : CellTraits<std::string> {
  VARNAK_CELL_INLINE static void append(Builder& b, std::string_view v) { b.append(v); }
};

template <>
struct CellTraits<std::optional<std::string>> : CellTraits<std::string> {
  static constexpr bool nullable = true;
  VARNAK_CELL_INLINE static void append(Builder& b, const std::optional<std::string>& v) {
    if (v)
      b.append(std::string_view(*v));
    else
      b.append_null();
  }
};

template <>
struct CellTraits<std::chrono::year_month_day> {
  using Builder = col::Date32Builder;
  static col::DataType type() { return col::DataType::date32(); }
  static constexpr bool nullable = false;
  static Builder make(std::size_t n) { return Builder(n); }
  VARNAK_CELL_INLINE static void append(Builder& b, std::chrono::year_month_day v) { b.append(date_to_epoch_days(v)); }
};

template <>
struct CellTraits<std::optional<std::chrono::year_month_day>> : CellTraits<std::chrono::year_month_day> {
  static constexpr bool nullable = true;
  VARNAK_CELL_INLINE static void append(Builder& b, const std::optional<std::chrono::year_month_day>& v) {
    if (v)
      b.append(date_to_epoch_days(*v));
    else
      b.append_null();
  }
};

template <>
struct CellTraits<std::optional<cohort_builder_domain::DateTime>> {
  using Builder = col::TimestampSecondBuilder;
  static col::DataType type() { return col::DataType::timestamp(col::TimeUnit::Second); }
  static constexpr bool nullable = true;
  static Builder make(std::size_t n) { return Builder(n); }
  VARNAK_CELL_INLINE static void append(Builder& b, const std::optional<cohort_builder_domain::DateTime>& v) {
    if (v)
      b.append(datetime_to_epoch_seconds(*v));
    else
      b.append_null();
  }
};

// Plain numbers and flags, stored as they are.
template <class T, class B, col::DataType (*Type)()>
struct PlainCell {
  using Builder = B;
  static col::DataType type() { return Type(); }
  static constexpr bool nullable = false;
  static Builder make(std::size_t n) { return Builder(n); }
  VARNAK_CELL_INLINE static void append(Builder& b, T v) { b.append(v); }
};
template <class T, class B, col::DataType (*Type)()>
struct OptionalCell : PlainCell<T, B, Type> {
  static constexpr bool nullable = true;
  VARNAK_CELL_INLINE static void append(B& b, const std::optional<T>& v) {
    if (v)
      b.append(*v);
    else
      b.append_null();
  }
};

template <>
struct CellTraits<std::int32_t> : PlainCell<std::int32_t, col::Int32Builder, &col::DataType::int32> {};
template <>
struct CellTraits<std::optional<std::int32_t>> : OptionalCell<std::int32_t, col::Int32Builder, &col::DataType::int32> {
};
template <>
struct CellTraits<double> : PlainCell<double, col::Float64Builder, &col::DataType::float64> {};
template <>
struct CellTraits<std::optional<double>> : OptionalCell<double, col::Float64Builder, &col::DataType::float64> {};
template <>
struct CellTraits<bool> : PlainCell<bool, col::BooleanBuilder, &col::DataType::boolean> {};
template <>
struct CellTraits<std::optional<bool>> : OptionalCell<bool, col::BooleanBuilder, &col::DataType::boolean> {};
template <>
struct CellTraits<std::uint32_t> : PlainCell<std::uint32_t, col::UInt32Builder, &col::DataType::uint32> {};
template <>
struct CellTraits<std::uint8_t> : PlainCell<std::uint8_t, col::UInt8Builder, &col::DataType::uint8> {};

// An unsigned 64-bit count in a signed Int64 column: capped at 9,223,372,036,854,775,807.
template <>
struct CellTraits<std::uint64_t> {
  using Builder = col::Int64Builder;
  static col::DataType type() { return col::DataType::int64(); }
  static constexpr bool nullable = false;
  static Builder make(std::size_t n) { return Builder(n); }
  VARNAK_CELL_INLINE static void append(Builder& b, std::uint64_t v) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    b.append(static_cast<std::int64_t>(v > max ? max : v));
  }
};

// Enumerations as their texts in output files.
template <>
struct CellTraits<cohort_builder_domain::PatientType> : CellTraits<std::string> {
  VARNAK_CELL_INLINE static void append(Builder& b, cohort_builder_domain::PatientType v) {
    b.append(cohort_builder_domain::patient_type_text(v));
  }
};
template <>
struct CellTraits<cohort_builder_domain::LprSource> : CellTraits<std::string> {
  VARNAK_CELL_INLINE static void append(Builder& b, cohort_builder_domain::LprSource v) {
    b.append(cohort_builder_domain::lpr_source_table_text(v));
  }
};

template <class M>
struct member_of;
template <class C, class T>
struct member_of<T C::*> {
  using type = T;
};

// A column filled from the data member `Member` of the row.
template <auto Member>
struct MemberColumn {
  using Traits = CellTraits<typename member_of<decltype(Member)>::type>;
  using Builder = typename Traits::Builder;
  std::string_view name;

  col::Field field() const { return {std::string(name), Traits::type(), Traits::nullable}; }
  // `text_bytes`: the text bytes the column is expected to hold (0: unknown).
  Builder make_builder(std::size_t rows, std::size_t text_bytes = 0) const {
    if constexpr (std::is_same_v<Builder, col::StringBuilder>) {
      if (text_bytes != 0) return Builder(rows, text_bytes);
    }
    return Traits::make(rows);
  }
  template <class Row>
  VARNAK_CELL_INLINE void append(Builder& b, const Row& row) const {
    Traits::append(b, row.*Member);
  }
};

template <auto Member>
constexpr MemberColumn<Member> column(std::string_view name) {
  return {name};
}

// A column read from the struct a pointer member of the row points to: `Via` names that member
// (for example a view's cohort row) and `Col` is the column of the pointed-to struct.
template <auto Via, class Col>
struct ThroughColumn {
  using Builder = typename Col::Builder;
  Col inner;

  col::Field field() const { return inner.field(); }
  Builder make_builder(std::size_t rows, std::size_t text_bytes = 0) const {
    return inner.make_builder(rows, text_bytes);
  }
  template <class Row>
  VARNAK_CELL_INLINE void append(Builder& b, const Row& row) const {
    inner.append(b, *(row.*Via));
  }
};

template <auto Via, class Col>
constexpr ThroughColumn<Via, Col> through(Col inner) {
  return {inner};
}

// Every column of a table of the pointed-to struct, read through `Via`.
template <auto Via, class... Cols>
constexpr auto through_all(const std::tuple<Cols...>& cols) {
  return std::apply([](const Cols&... c) { return std::tuple{ThroughColumn<Via, Cols>{c}...}; }, cols);
}

// Text builder with a scratch text reused for every computed cell.
struct ComputedTextBuilder {
  col::StringBuilder text{kTextStartValues, kTextStartBytes};
  std::string scratch;
};

// A text column computed from the row by `Fill(const Row&, std::string& out)`, which appends
// to `out`. Declared nullable or not as the table says; it always holds a text.
template <auto Fill, bool Nullable>
struct ComputedTextColumn {
  using Builder = ComputedTextBuilder;
  std::string_view name;

  col::Field field() const { return {std::string(name), col::DataType::utf8(), Nullable}; }
  Builder make_builder(std::size_t rows, std::size_t text_bytes = 0) const {
    if (text_bytes != 0) return {col::StringBuilder(rows, text_bytes), {}};
    return {};
  }
  template <class Row>
  void append(Builder& b, const Row& row) const {
    b.scratch.clear();
    Fill(row, b.scratch);
    b.text.append(std::string_view(b.scratch));
  }
};

template <auto Fill, bool Nullable>
constexpr ComputedTextColumn<Fill, Nullable> computed_text(std::string_view name) {
  return {name};
}

// Dictionary-encoded text columns (the analysis tables, whose rows repeat a few texts or a
// person's texts many times): Int32 codes into one dictionary per column. A column's `kEncoded`
// marks it; one whose dictionary is known before the first row also gives it by dictionary(),
// which a table written in several batches needs, as every batch must use the same dictionary.

// Codes into a dictionary; -1 appends a null.
struct CodeBuilder {
  col::Int32Builder indices;
  std::shared_ptr<const col::Array> dictionary;
  VARNAK_CELL_INLINE void append_code(std::int32_t code) {
    if (code >= 0)
      indices.append(code);
    else
      indices.append_null();
  }
};

inline col::Column finish_codes(col::Int32Builder& indices, std::shared_ptr<const col::Array> dictionary) {
  col::Array a = indices.finish();
  return col::Array::dictionary(a.length(), a.values(), std::move(dictionary), a.validity(), a.null_count());
}
inline col::Column finish_builder(CodeBuilder& b) { return finish_codes(b.indices, b.dictionary); }

// A text member of the analysis cohort row that the pointer member `Via` of the table's row
// points to, coded by the cohort's codes (the codes must outlive the column set).
template <auto Via, auto Member>
struct CohortCodeColumn {
  using Builder = CodeBuilder;
  static constexpr bool kEncoded = true;
  static constexpr std::size_t kSlot = CohortTextCodes::slot<Member>();
  std::string_view name;
  const CohortTextCodes* codes;

  col::Field field() const {
    return {std::string(name), col::DataType::utf8(), CellTraits<typename member_of<decltype(Member)>::type>::nullable};
  }
  const std::shared_ptr<const col::Array>& dictionary() const { return codes->dictionary(kSlot); }
  Builder make_builder(std::size_t rows, std::size_t = 0) const { return {col::Int32Builder(rows), dictionary()}; }
  template <class Row>
  VARNAK_CELL_INLINE void append(Builder& b, const Row& row) const {
    b.append_code(codes->code(row.*Via, kSlot));
  }
};

template <auto Via, auto Member>
CohortCodeColumn<Via, Member> cohort_code(std::string_view name, const CohortTextCodes& codes) {
  return {name, &codes};
}

// Codes of texts from a short list fixed before the first row, found by the text's address
// first: the rows' texts are views of a few stored texts. A text not in the list appends a
// null, which the writer then refuses in a required column.
struct ListedCodeBuilder : CodeBuilder {
  struct Seen {
    const char* data = nullptr;
    std::size_t size = 0;
    std::int32_t code = -1;
  };
  std::array<Seen, 64> seen{};

  std::int32_t find(std::string_view v) {
    Seen& s = seen[(reinterpret_cast<std::uintptr_t>(v.data()) >> 3 ^ v.size()) & 63];
    if (s.data == v.data() && s.size == v.size() && s.data != nullptr) return s.code;
    for (std::int64_t k = 0; k < dictionary->length(); ++k)
      if (dictionary->string_value(k) == v) {
        s = {v.data(), v.size(), static_cast<std::int32_t>(k)};
        return s.code;
      }
    return -1;
  }
};
inline col::Column finish_builder(ListedCodeBuilder& b) { return finish_codes(b.indices, b.dictionary); }

// A text data member (string or string view) whose values come from `values`.
template <auto Member>
struct ListedTextColumn {
  using Builder = ListedCodeBuilder;
  static constexpr bool kEncoded = true;
  std::string_view name;
  std::shared_ptr<const col::Array> values;

  col::Field field() const { return {std::string(name), col::DataType::utf8(), false}; }
  const std::shared_ptr<const col::Array>& dictionary() const { return values; }
  Builder make_builder(std::size_t rows, std::size_t = 0) const {
    Builder b;
    b.indices = col::Int32Builder(rows);
    b.dictionary = values;
    return b;
  }
  template <class Row>
  VARNAK_CELL_INLINE void append(Builder& b, const Row& row) const {
    b.append_code(b.find(std::string_view(row.*Member)));
  }
};

template <auto Member>
ListedTextColumn<Member> listed_text(std::string_view name, std::shared_ptr<const col::Array> values) {
  return {name, std::move(values)};
}

// Codes of texts collected as the rows come: the dictionary is complete only when the column is
// finished, so only a table written as one batch uses it.
struct CollectedCodeBuilder {
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view v) const noexcept { return std::hash<std::string_view>{}(v); }
  };
  col::Int32Builder indices;
  col::StringBuilder values{kTextStartValues, kTextStartBytes};
  std::unordered_map<std::string, std::int32_t, Hash, std::equal_to<>> codes;

  void append(std::string_view v) {
    auto it = codes.find(v);
    if (it == codes.end()) {
      it = codes.emplace(std::string(v), static_cast<std::int32_t>(codes.size())).first;
      values.append(v);
    }
    indices.append(it->second);
  }
  void append(const std::string& v) { append(std::string_view(v)); }
  void append(const std::optional<std::string>& v) {
    if (v)
      append(std::string_view(*v));
    else
      indices.append_null();
  }
};
inline col::Column finish_builder(CollectedCodeBuilder& b) {
  auto dictionary = std::make_shared<const col::Array>(b.values.finish().chunks.at(0));
  b.codes.clear();
  return finish_codes(b.indices, std::move(dictionary));
}

// A text data member written dictionary-encoded, its dictionary the distinct values in order of
// first sight.
template <auto Member>
struct CollectedTextColumn {
  using Builder = CollectedCodeBuilder;
  using Traits = CellTraits<typename member_of<decltype(Member)>::type>;
  static constexpr bool kEncoded = true;
  std::string_view name;

  col::Field field() const { return {std::string(name), col::DataType::utf8(), Traits::nullable}; }
  Builder make_builder(std::size_t rows, std::size_t = 0) const {
    Builder b;
    b.indices = col::Int32Builder(rows);
    return b;
  }
  template <class Row>
  void append(Builder& b, const Row& row) const {
    b.append(row.*Member);
  }
};

// A data member's column, dictionary-encoded when it holds text.
template <auto Member>
constexpr auto encoded_column(std::string_view name) {
  using T = typename member_of<decltype(Member)>::type;
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>) {
    return CollectedTextColumn<Member>{name};
  } else {
    return column<Member>(name);
  }
}

inline col::Column finish_builder(col::StringBuilder& b) { return b.finish(); }
inline col::Column finish_builder(ComputedTextBuilder& b) { return b.text.finish(); }
template <class B>
col::Column finish_builder(B& b) {
  return col::Column(b.finish());
}

// The fields of a table, in column order.
template <class... Cols>
std::vector<col::Field> fields_of(const std::tuple<Cols...>& cols) {
  return std::apply([](const auto&... c) { return std::vector<col::Field>{c.field()...}; }, cols);
}

template <class... Cols>
std::shared_ptr<const col::Schema> schema_of(const std::tuple<Cols...>& cols) {
  return std::make_shared<const col::Schema>(col::Schema{fields_of(cols)});
}

template <class C>
concept EncodedColumn = C::kEncoded;

// The dictionaries of a table whose dictionaries are fixed before the first row, in column
// order (null for a column written plainly).
template <class... Cols>
platform::arrow_ipc::Dictionaries dictionaries_of(const std::tuple<Cols...>& cols) {
  auto one = []<class C>(const C& c) -> std::shared_ptr<const col::Array> {
    if constexpr (requires { c.dictionary(); })
      return c.dictionary();
    else {
      static_assert(!EncodedColumn<C>, "a column whose dictionary grows with the rows fits one batch only");
      return nullptr;
    }
  };
  return std::apply([&](const auto&... c) { return platform::arrow_ipc::Dictionaries{one(c)...}; }, cols);
}

// The dictionaries of a table finished as one batch: those its encoded columns ended with.
template <class... Cols>
platform::arrow_ipc::Dictionaries dictionaries_of(const std::tuple<Cols...>&, const std::vector<col::Column>& columns) {
  constexpr bool encoded[] = {EncodedColumn<Cols>...};
  platform::arrow_ipc::Dictionaries out(columns.size());
  for (std::size_t k = 0; k < columns.size() && k < sizeof...(Cols); ++k)
    if (encoded[k] && !columns[k].chunks.empty()) out[k] = columns[k].chunks.front().dictionary();
  return out;
}

// The builder set of a table: one builder per column, created in column order with room for
// `rows` rows (text builders start small and grow).
template <class... Cols>
class ColumnSet {
 public:
  // `text_bytes[k]`, when given, is the size of column k's text, so that its builder starts at
  // that size instead of growing into it (see text_bytes_of).
  ColumnSet(const std::tuple<Cols...>& cols, std::size_t rows, std::span<const std::size_t> text_bytes = {})
      : cols_(cols), builders_(make_all(cols, rows, text_bytes, std::index_sequence_for<Cols...>{})) {}

  // One value or null per column.
  template <class Row>
  void append(const Row& row) {
    append_all(row, std::index_sequence_for<Cols...>{});
    ++rows_;
  }

  std::int64_t rows() const noexcept { return rows_; }

  // The columns in table order; the set is left empty.
  std::vector<col::Column> finish() {
    rows_ = 0;
    return std::apply([](auto&... b) { return std::vector<col::Column>{finish_builder(b)...}; }, builders_);
  }

 private:
  template <std::size_t... I>
  static std::tuple<typename Cols::Builder...> make_all(const std::tuple<Cols...>& cols, std::size_t rows,
                                                        std::span<const std::size_t> text_bytes,
                                                        std::index_sequence<I...>) {
    return {std::get<I>(cols).make_builder(rows, I < text_bytes.size() ? text_bytes[I] : 0)...};
  }

  template <class Row, std::size_t... I>
  VARNAK_CELL_INLINE void append_all(const Row& row, std::index_sequence<I...>) {
    (std::get<I>(cols_).append(std::get<I>(builders_), row), ...);
  }

  std::tuple<Cols...> cols_;
  std::tuple<typename Cols::Builder...> builders_;
  std::int64_t rows_ = 0;
};

// The text bytes of each finished column (0 for columns without text), the size hint of the
// next batch's builders: a batch of a large table then fills its builders without regrowing them.
inline std::vector<std::size_t> text_bytes_of(const std::vector<col::Column>& columns) {
  std::vector<std::size_t> bytes;
  bytes.reserve(columns.size());
  for (const col::Column& c : columns) {
    std::size_t n = 0;
    for (const col::Array& a : c.chunks) n += a.data().size();
    bytes.push_back(n + n / 8);  // a little room for a batch with longer texts
  }
  return bytes;
}

// The builder set type of a table's column tuple.
template <class Tuple>
struct column_set_for;
template <class... Cols>
struct column_set_for<std::tuple<Cols...>> {
  using type = ColumnSet<Cols...>;
};
template <class Tuple>
using column_set_for_t = typename column_set_for<std::remove_cvref_t<Tuple>>::type;

// Creates the builder set for the row count, appends every row in order, finishes the set and
// writes the one batch with write_record_batch_ipc.
template <class Row, class... Cols>
std::expected<void, IoError> write_rows_ipc(std::span<const Row> rows, const std::filesystem::path& path,
                                            const std::tuple<Cols...>& cols) {
  ColumnSet<Cols...> set(cols, rows.size());
  for (const Row& row : rows) set.append(row);
  std::vector<col::Column> columns = set.finish();
  auto dictionaries = dictionaries_of(cols, columns);
  return write_record_batch_ipc(path, schema_of(cols), std::move(columns), std::move(dictionaries));
}

// For tables too large to build whole: `next(row)` fills the next row (any type the columns
// read) and returns true, or returns false after the last one; every `batch_rows` rows go to the
// file as one record batch, so memory holds one batch. No rows give one empty batch. The file is
// written under a temporary name and renamed when complete.
template <class Row, class Next, class... Cols>
std::expected<void, IoError> write_rows_ipc_pulled(Next&& next, const std::filesystem::path& path,
                                                   const std::tuple<Cols...>& cols, std::size_t batch_rows) {
  auto writer = platform::arrow_ipc::FileWriter::create(path, schema_of(cols), dictionaries_of(cols));
  if (!writer) return std::unexpected(to_io_error(writer.error(), path));
  if (batch_rows == 0) batch_rows = 1;
  Row row{};
  bool more = next(row);
  std::vector<std::size_t> text_bytes;
  do {
    ColumnSet<Cols...> set(cols, batch_rows, text_bytes);
    for (std::size_t n = 0; more && n < batch_rows; ++n) {
      set.append(row);
      more = next(row);
    }
    const std::vector<col::Column> columns = set.finish();
    if (auto r = writer->write_batch(columns); !r) return std::unexpected(to_io_error(r.error(), path));
    text_bytes = text_bytes_of(columns);
  } while (more);
  if (auto r = writer->finish(); !r) return std::unexpected(to_io_error(r.error(), path));
  return {};
}

// The same for rows that can be asked for by position: `row_at(i)` for i in [0, count), in order.
template <class RowAt, class... Cols>
std::expected<void, IoError> write_rows_ipc_batched(std::size_t count, RowAt&& row_at,
                                                    const std::filesystem::path& path, const std::tuple<Cols...>& cols,
                                                    std::size_t batch_rows) {
  using Row = std::remove_cvref_t<decltype(row_at(std::size_t{0}))>;
  std::size_t i = 0;
  auto next = [&](Row& row) {
    if (i == count) return false;
    row = row_at(i++);
    return true;
  };
  return write_rows_ipc_pulled<Row>(next, path, cols, std::min(batch_rows, std::max<std::size_t>(count, 1)));
}

}  // namespace study_reporting::arrow
