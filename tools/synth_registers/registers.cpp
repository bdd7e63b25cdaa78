/*
 * Describes every register file the generator can write and produces its rows from the finished
 * population. Each namespace pairs an enum of column positions with a fields() list in the same
 * order and a rows() function, which fills a RowBuilder per record and emits it to the sink.
 * register_files collects these as FileSpec entries whose functions run later, when a caller
 * supplies a Context. Contacts, statuses and recorded values are drawn again from streams wherever
 * they are needed, so the truth tables can repeat what the registers show. With ctx.inconsistent
 * set, row counters choose which records are altered, duplicated or dropped.
 */
#include "synth_registers/registers.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "synth_registers/code_tables.hpp"
#include "synth_registers/events.hpp"

namespace synth_registers {
namespace {

using sv = std::string_view;

constexpr Form S = Form::Sas7bdat;
constexpr Form C = Form::Csv;
constexpr Form P = Form::Parquet;

// One field with the same name in every form.
Field all(sv name, ColType type, bool integral = false) { return Field{{name, name, name}, type, integral}; }
// One field named per form ("" leaves it out of that form).
Field named(sv sas, sv csv, sv parquet, ColType type, bool integral = false) {
  // The three names stand in the order SAS, CSV, Parquet, the same order that all() fills with one
  // name.
  return Field{{sas, csv, parquet}, type, integral};
}

// Cells of one row in field order, with storage for texts made on the fly.
class RowBuilder {
 public:
  // Both vectors get their final size here and are not resized afterwards, so a cell that refers
  // to a string in store_ keeps a valid target until that same field is written again.
  explicit RowBuilder(std::size_t n) : cells_(n), store_(n) {}
  // Resets the cells but leaves store_ alone, so its strings keep their buffers for the next row.
  // After this call, a field that a rows() function does not set is delivered as missing, which is
  // how optional columns are left blank.
  void clear() { std::fill(cells_.begin(), cells_.end(), Cell::missing()); }
  // A text that outlives the row (constants, person numbers held by the population).
  void view(std::size_t i, sv t) { cells_[i] = Cell::of_text(t); }
  // Copies the text first, for callers whose source is a temporary or a buffer they will overwrite
  // before the row is finished with.
  void text(std::size_t i, sv t) {
    store_[i].assign(t);
    cells_[i] = Cell::of_text(store_[i]);
  }
  template <class... A>
  void format(std::size_t i, fmt::format_string<A...> f, A&&... args) {
    store_[i].clear();
    fmt::format_to(std::back_inserter(store_[i]), f, std::forward<A>(args)...);
    cells_[i] = Cell::of_text(store_[i]);
  }
  // The register's form of an ICD-10 code: the letter "D" in front.
  void diagnosis(std::size_t i, sv icd10) {
    store_[i].assign("D");
    store_[i].append(icd10);
    cells_[i] = Cell::of_text(store_[i]);
  }
  void number(std::size_t i, double x) { cells_[i] = Cell::of_number(x); }
  // kNoDay writes nothing and so keeps whatever the cell held. After clear() that means missing,
  // which lets callers pass optional dates such as a death or a return without testing them.
  void date(std::size_t i, Day d) {
    if (d != kNoDay) cells_[i] = Cell::of_date(d);
  }
  // The day is widened to 64 bits before the multiplication, because day 25000 times 86400 is
  // 2,160,000,000 and no longer fits in 32 bits.
  void datetime(std::size_t i, Day d, std::int32_t second) {
    cells_[i] = Cell::of_datetime(static_cast<std::int64_t>(d) * 86400 + second);
  }
  void missing(std::size_t i) { cells_[i] = Cell::missing(); }
  // The cells stay in place after the call, so a second emit repeats the row, and changing one
  // cell in between gives a near duplicate. Several of the inconsistent cases rely on this.
  void emit(RowSink& sink) { sink.row(cells_); }

 private:
  std::vector<Cell> cells_;
  std::vector<std::string> store_;
};

// The index must not be negative. A family may have no father, stored as -1, so callers check that
// before they come here.
const Person& person_at(const Population& pop, std::int32_t index) {
  return pop.persons[static_cast<std::size_t>(index)];
}

std::vector<Form> forms(std::initializer_list<Form> list) { return std::vector<Form>(list); }

// Every year from a to b inclusive (empty when a > b).
std::vector<int> years(int a, int b) {
  std::vector<int> out;
  for (int y = a; y <= b; ++y) out.push_back(y);
  return out;
}

// ---------------------------------------------------------------------------------------------
// BEF: one snapshot per year, dated in December.

// The reference day of a year's snapshot: 1 December in even years (the name gives only the
// month), 31 December in odd years.
bool bef_month_only(int y) { return y % 2 == 0; }
Day bef_snapshot_day(int y) { return day_of(y, 12, bef_month_only(y) ? 1 : 31); }

namespace bef {
// The values index both the field list and the cells of a row, and COUNT, being last, gives the
// size of both. KOEN and KOEN_LETTER carry the same fact twice: the number is named for SAS and
// Parquet, the letter for CSV, and rows() fills both without knowing the form.
enum : std::size_t {
  PNR,
  KOEN,
  KOEN_LETTER,
  ALDER,
  FOED_DAG,
  CIVST,
  KOM,
  REG,
  ANTPERSH,
  ANTBOERNH,
  ANTPERSF,
  ANTBOERNF,
  HUSTYPE,
  FAMILIE_TYPE,
  FAMILIE_ID,
  FM_MARK,
  AEGTE_ID,
  SAMBO_ID,
  MOR_ID,
  FAR_ID,
  OPR_LAND,
  IE_TYPE,
  STATSB,
  BOP_VFRA,
  CIV_VFRA,
  PLADS,
  CPRTJEK,
  CPRTYPE,
  VERSION,
  COUNT
};

std::vector<Field> fields() {
  // Filling by enum position makes the order of these assignments irrelevant. The namespaces that
  // return a braced list or use push_back have to follow their enum exactly.
  std::vector<Field> f(COUNT);
  f[PNR] = named("PNR", "person_id", "PNR", ColType::Text);
  f[KOEN] = named("KOEN", "", "KOEN", ColType::Number, true);
  f[KOEN_LETTER] = named("", "sex", "", ColType::Text);
  f[ALDER] = named("ALDER", "age", "ALDER", ColType::Number, true);
  f[FOED_DAG] = named("FOED_DAG", "birth_date", "FOED_DAG", ColType::Date);
  f[CIVST] = named("CIVST", "civil_status", "CIVST", ColType::Text);
  f[KOM] = named("KOM", "municipality", "KOM", ColType::Number, true);
  f[REG] = named("REG", "region", "REG", ColType::Number, true);
  f[ANTPERSH] = named("ANTPERSH", "household_size", "ANTPERSH", ColType::Number, true);
  f[ANTBOERNH] = named("ANTBOERNH", "household_children", "ANTBOERNH", ColType::Number, true);
  f[ANTPERSF] = named("ANTPERSF", "family_size", "ANTPERSF", ColType::Number, true);
  f[ANTBOERNF] = named("ANTBOERNF", "family_children", "ANTBOERNF", ColType::Number, true);
  f[HUSTYPE] = named("HUSTYPE", "household_type", "HUSTYPE", ColType::Number, true);
  f[FAMILIE_TYPE] = named("FAMILIE_TYPE", "family_type", "FAMILIE_TYPE", ColType::Number, true);
  f[FAMILIE_ID] = named("FAMILIE_ID", "family_id", "FAMILIE_ID", ColType::Text);
  f[FM_MARK] = named("FM_MARK", "fm_mark", "FM_MARK", ColType::Number, true);
  f[AEGTE_ID] = named("AEGTE_ID", "spouse_id", "AEGTE_ID", ColType::Text);
  f[SAMBO_ID] = named("E_FAELLE_ID", "cohabiting_partner_id", "SAMBO_ID", ColType::Text);
  f[MOR_ID] = named("MOR_ID", "mother_id", "MOR_ID", ColType::Text);
  f[FAR_ID] = named("FAR_ID", "father_id", "FAR_ID", ColType::Text);
  f[OPR_LAND] = named("OPR_LAND", "origin_country", "OPR_LAND", ColType::Number, true);
  f[IE_TYPE] = named("IE_TYPE", "ie_type", "IE_TYPE", ColType::Number, true);
  f[STATSB] = named("STATSB", "citizenship", "STATSB", ColType::Number, true);
  f[BOP_VFRA] = named("BOP_VFRA", "residence_from", "BOP_VFRA", ColType::Date);
  f[CIV_VFRA] = named("CIV_VFRA", "civil_status_from", "CIV_VFRA", ColType::Date);
  f[PLADS] = named("PLADS", "family_position", "PLADS", ColType::Number, true);
  f[CPRTJEK] = named("CPRTJEK", "cpr_check", "CPRTJEK", ColType::Text);
  f[CPRTYPE] = named("CPRTYPE", "cpr_type", "CPRTYPE", ColType::Text);
  f[VERSION] = named("VERSION", "version", "VERSION", ColType::Number, true);
  return f;
}

// Writes one row for each person resident on the snapshot day, with household figures counted
// afresh for that day from the person's family. The counter kept numbers these residents and
// selects the rows that the inconsistent mode changes.
void rows(const Context& ctx, RowSink& sink, Day at) {
  const Population& pop = ctx.pop;
  RowBuilder b(COUNT);
  std::uint64_t kept = 0;
  for (std::size_t i = 0; i < pop.persons.size(); ++i) {
    const Person& p = pop.persons[i];
    if (!pop.resident(p, at)) continue;
    const Family& fam = pop.families[static_cast<std::size_t>(p.family)];
    const bool mother_here = pop.resident(person_at(pop, fam.mother), at);
    const bool father_here = fam.father >= 0 && pop.resident(person_at(pop, fam.father), at);
    // Members are the parents and children of the family who are resident on the day, whatever the
    // children's age; the child count takes those under 18. Two resident parents with children of
    // 19 and 10 give 4 members and 1 child.
    int members = (mother_here ? 1 : 0) + (father_here ? 1 : 0);
    int children = 0;
    for (std::int32_t k = 0; k < fam.children; ++k) {
      const Person& c = person_at(pop, fam.first_child + k);
      if (pop.resident(c, at)) {
        ++members;
        if (age_at(c.birth, at) < 18) ++children;
      }
    }
    const bool couple = mother_here && father_here;
    // Gives 1 for a married couple, 3 for an unmarried one, and 5 as soon as one parent is
    // missing, dead or not resident. The same value fills HUSTYPE, FAMILIE_TYPE and FM_MARK.
    const int family_type = couple ? (fam.married ? 1 : 3) : 5;

    b.clear();
    b.view(PNR, p.id());
    b.number(KOEN, p.sex);
    b.view(KOEN_LETTER, p.sex == 1 ? "M" : "F");
    int age = age_at(p.birth, at);
    // Makes the age disagree with the birth date by one year, first for resident number 5, then
    // number 94, and so on every 89 rows.
    if (ctx.inconsistent && kept % 89 == 5) age += 1;
    b.number(ALDER, age);
    b.date(FOED_DAG, p.birth);
    const auto [kom, reg] = pop.municipality_on(fam, at);
    b.number(KOM, kom);
    b.number(REG, reg);
    b.number(ANTPERSH, members);
    b.number(ANTBOERNH, children);
    b.number(ANTPERSF, members);
    b.number(ANTBOERNF, children);
    b.number(HUSTYPE, family_type);
    b.number(FAMILIE_TYPE, family_type);
    // The mother's person number serves as the family's identifier, and it is used even when she
    // is no longer resident herself.
    b.view(FAMILIE_ID, person_at(pop, fam.mother).id());
    b.number(FM_MARK, family_type);
    if (p.role == Role::Child) {
      b.view(CIVST, "U");
      b.date(CIV_VFRA, p.birth);
      b.view(MOR_ID, person_at(pop, p.mother).id());
      if (p.father >= 0) b.view(FAR_ID, person_at(pop, p.father).id());
      b.number(PLADS, 3);
    } else {
      const std::int32_t partner = p.role == Role::Mother ? fam.father : fam.mother;
      // Asks about death alone, not residence, so that a spouse's death turns the status to
      // widowed. The partner index is tested first because it is -1 for a mother without a
      // registered father.
      const bool partner_alive =
          partner >= 0 && (person_at(pop, partner).death == kNoDay || person_at(pop, partner).death > at);
      // A married family has a father by construction, so partner is a valid index here. After the
      // partner's death the status becomes "E", dated from that death, and no spouse number is
      // written.
      if (fam.married) {
        b.view(CIVST, partner_alive ? "G" : "E");
        b.date(CIV_VFRA, partner_alive ? fam.couple_since : person_at(pop, partner).death);
        if (partner_alive) b.view(AEGTE_ID, person_at(pop, partner).id());
      } else {
        b.view(CIVST, "U");
        b.date(CIV_VFRA, p.birth);
        // The cohabiting partner is named while both are resident; a dead partner simply leaves
        // the cell blank.
        if (couple) b.view(SAMBO_ID, person_at(pop, partner).id());
      }
      b.number(PLADS, p.role == Role::Mother ? 1 : 2);
    }
    b.number(OPR_LAND, p.origin);
    b.number(IE_TYPE, p.ie_type);
    b.number(STATSB, p.citizenship);
    // The residence date is the latest of several events: birth or immigration, the start of the
    // couple for parents of families that did not immigrate, and a move or a return if it has
    // happened by the snapshot day. A child born in 2015 whose family moved in 2018 shows the
    // birth date in 2017 and the move date in 2019.
    Day residence = pop.arrival(p);
    if (p.role != Role::Child && fam.immigrated == kNoDay && fam.couple_since != kNoDay) {
      residence = std::max(residence, fam.couple_since);
    }
    if (fam.moved_to != 0 && at >= fam.moved_on) residence = std::max(residence, fam.moved_on);
    if (fam.returned != kNoDay && at >= fam.returned) residence = std::max(residence, fam.returned);
    b.date(BOP_VFRA, residence);
    b.view(CPRTJEK, "1");
    b.view(CPRTYPE, "1");
    b.number(VERSION, 1);
    b.emit(sink);
    // Repeats the row unchanged. kept rises once per person rather than once per emitted row, so
    // the duplicates do not shift the later choices.
    if (ctx.inconsistent && kept % 97 == 3) b.emit(sink);
    ++kept;
  }
}
}  // namespace bef

// ---------------------------------------------------------------------------------------------
// VNDS, DOD, DODSAARS, DODSAASG: one file each over all years.

namespace vnds {
enum : std::size_t { PNR, HAEND_DATO, INDUD_KODE, INDUD_LAND, CPRTJEK, CPRTYPE, COUNT };
std::vector<Field> fields() {
  return {all("PNR", ColType::Text),        all("HAEND_DATO", ColType::Date),
          all("INDUD_KODE", ColType::Text), all("INDUD_LAND", ColType::Number, true),
          all("CPRTJEK", ColType::Text),    all("CPRTYPE", ColType::Text)};
}
// Writes one row per person and border crossing. A family moves as a unit, but members born after
// a crossing get no row for it, nor do those who died before the family left or came back.
void rows(const Context& ctx, RowSink& sink) {
  const Population& pop = ctx.pop;
  RowBuilder b(COUNT);
  std::uint64_t n = 0;
  auto event = [&](const Person& p, Day day, sv code, std::int16_t country) {
    b.clear();
    b.view(PNR, p.id());
    b.date(HAEND_DATO, day);
    sv written = code;
    if (ctx.inconsistent && n % 11 == 4) written = code == "I" ? "i" : "u";
    // Comes after the lower-case change and wins where both apply: row 125 satisfies both tests
    // and is written as "X".
    if (ctx.inconsistent && n % 17 == 6) written = "X";
    b.view(INDUD_KODE, written);
    b.number(INDUD_LAND, country);
    b.view(CPRTJEK, "1");
    b.view(CPRTYPE, "1");
    b.emit(sink);
    ++n;
  };
  for (const Person& p : pop.persons) {
    const Family& fam = pop.families[static_cast<std::size_t>(p.family)];
    // emigrated may be kNoDay here, which makes the comparison meaningless but harmless, as alive
    // is read only after the emigration date has been tested.
    const bool alive = p.death == kNoDay || p.death > fam.emigrated;
    if (fam.immigrated != kNoDay && p.birth <= fam.immigrated) event(p, fam.immigrated, "I", fam.country);
    if (fam.emigrated != kNoDay && p.birth <= fam.emigrated && alive) {
      event(p, fam.emigrated, "U", fam.country);
      if (fam.returned != kNoDay && (p.death == kNoDay || p.death > fam.returned)) {
        event(p, fam.returned, "I", fam.country);
      }
    }
  }
}
}  // namespace vnds

// Deaths up to this year go to DODSAARS, later ones to DODSAASG (the registers split at 2002;
// a range that starts later is split in its middle so that both files have rows).
int cause_register_split(const GenerationSettings& s) {
  // For 2014 to 2021 this gives 2014 + 8 / 2 = 2018. The two rows() functions compare with "less
  // than" and "not less than", so deaths of 2014 to 2017 go to DODSAARS and those of 2018 itself
  // to DODSAASG.
  return std::max(2002, s.first_year + (s.last_year - s.first_year + 1) / 2);
}

// The underlying cause of a death, as an ICD-10 code.
sv cause_of_death(const Person& p, std::size_t index) {
  // A chronic disease takes precedence as the cause. Otherwise the person's index picks from the
  // list for children or for adults, so the same person gets the same cause on every call. The
  // codes are written without the leading "D", which diagnosis() adds.
  static constexpr sv kInfant[] = {"P071", "P220", "Q249", "R95"};
  static constexpr sv kAdult[] = {"I219", "C509", "X599", "V892", "C349", "I639"};
  if (p.has_scd()) return p.scd_icd10();
  if (p.role == Role::Child) return kInfant[index % std::size(kInfant)];
  return kAdult[index % std::size(kAdult)];
}

namespace dod {
enum : std::size_t { PNR, DODDATO, ALDER_HAEND, CPRTJEK, CPRTYPE, COUNT };
std::vector<Field> fields() {
  return {all("PNR", ColType::Text), all("DODDATO", ColType::Date), all("ALDER_HAEND", ColType::Number, true),
          all("CPRTJEK", ColType::Text), all("CPRTYPE", ColType::Text)};
}
// Lists every recorded death, including those before the first data year, because children and
// parents can die from the start of the birth window on. The assignment of deaths has already
// removed dates after the data end.
void rows(const Context& ctx, RowSink& sink) {
  RowBuilder b(COUNT);
  for (const Person& p : ctx.pop.persons) {
    if (p.death == kNoDay) continue;
    b.clear();
    b.view(PNR, p.id());
    b.date(DODDATO, p.death);
    b.number(ALDER_HAEND, age_at(p.birth, p.death));
    b.view(CPRTJEK, "1");
    b.view(CPRTYPE, "1");
    b.emit(sink);
  }
}
}  // namespace dod

namespace dodsaars {
enum : std::size_t { PNR, D_DODSDTO, C_DOD1, C_DOD2, C_DOD3, C_DOD4, C_DODSMAADE, CPRTJEK, CPRTYPE, COUNT };
std::vector<Field> fields() {
  return {all("PNR", ColType::Text),         all("D_DODSDTO", ColType::Date), all("C_DOD1", ColType::Text),
          all("C_DOD2", ColType::Text),      all("C_DOD3", ColType::Text),    all("C_DOD4", ColType::Text),
          all("C_DODSMAADE", ColType::Text), all("CPRTJEK", ColType::Text),   all("CPRTYPE", ColType::Text)};
}
void rows(const Context& ctx, RowSink& sink) {
  const int split = cause_register_split(ctx.settings);
  RowBuilder b(COUNT);
  for (std::size_t i = 0; i < ctx.pop.persons.size(); ++i) {
    const Person& p = ctx.pop.persons[i];
    if (p.death == kNoDay || year_of(p.death) >= split) continue;
    b.clear();
    b.view(PNR, p.id());
    b.date(D_DODSDTO, p.death);
    const sv cause = cause_of_death(p, i);
    b.diagnosis(C_DOD1, cause);
    if (i % 3 == 0) b.diagnosis(C_DOD2, "R99");
    // Causes that begin with V or X, such as V892 and X599, get manner "2"; all others get "1".
    b.view(C_DODSMAADE, cause.starts_with("V") || cause.starts_with("X") ? "2" : "1");
    b.view(CPRTJEK, "1");
    b.view(CPRTYPE, "1");
    b.emit(sink);
  }
}
}  // namespace dodsaars

namespace dodsaasg {
enum : std::size_t {
  PNR,
  D_DODSDATO,
  D_STATDATO,
  C_DODTILGRUNDL_ACME,
  C_DOD_1A,
  C_DOD_1B,
  C_DOD_1C,
  C_DOD_1D,
  C_DOD_21,
  C_DOD_22,
  C_DOD_23,
  C_DOD_24,
  C_DOD_25,
  C_DOD_26,
  C_DOD_27,
  C_DOD_28,
  C_BOPKOMF07,
  CPRTJEK,
  CPRTYPE,
  COUNT
};
// The columns are appended in three steps, text, dates and text again, and their order must equal
// the enum above, since cells are matched to columns by position alone.
std::vector<Field> fields() {
  std::vector<Field> f;
  for (sv n : {"PNR"}) f.push_back(all(n, ColType::Text));
  f.push_back(all("D_DODSDATO", ColType::Date));
  f.push_back(all("D_STATDATO", ColType::Date));
  for (sv n :
       {"C_DODTILGRUNDL_ACME", "C_DOD_1A", "C_DOD_1B", "C_DOD_1C", "C_DOD_1D", "C_DOD_21", "C_DOD_22", "C_DOD_23",
        "C_DOD_24", "C_DOD_25", "C_DOD_26", "C_DOD_27", "C_DOD_28", "C_BOPKOMF07", "CPRTJEK", "CPRTYPE"}) {
    f.push_back(all(n, ColType::Text));
  }
  return f;
}
void rows(const Context& ctx, RowSink& sink) {
  const int split = cause_register_split(ctx.settings);
  RowBuilder b(COUNT);
  for (std::size_t i = 0; i < ctx.pop.persons.size(); ++i) {
    const Person& p = ctx.pop.persons[i];
    if (p.death == kNoDay || year_of(p.death) < split) continue;
    b.clear();
    b.view(PNR, p.id());
    b.date(D_DODSDATO, p.death);
    b.date(D_STATDATO, p.death + 14);
    const sv cause = cause_of_death(p, i);
    b.diagnosis(C_DODTILGRUNDL_ACME, cause);
    b.diagnosis(C_DOD_1A, cause);
    if (i % 2 == 0) b.diagnosis(C_DOD_1B, "R570");
    // The extra causes depend on the index: even persons get a second cause in C_DOD_1B, while
    // persons 1, 5, 9 and so on get C_DOD_21 and C_DOD_23. No row carries both kinds.
    if (i % 4 == 1) b.diagnosis(C_DOD_21, "J189");
    if (i % 4 == 1) b.diagnosis(C_DOD_23, "E869");
    const Family& fam = ctx.pop.families[static_cast<std::size_t>(p.family)];
    // Takes the municipality on the day of death, so a family's earlier move is reflected.
    b.format(C_BOPKOMF07, "{}", ctx.pop.municipality_on(fam, p.death).first);
    b.view(CPRTJEK, "1");
    b.view(CPRTYPE, "1");
    b.emit(sink);
  }
}
}  // namespace dodsaasg

// ---------------------------------------------------------------------------------------------
// AKM and UDDF: yearly files of the parents' labour-market status and education.

namespace akm {
// YEAR is named in the CSV form alone; the other forms have SOURCE_TABLE, the file name or both to
// tell the year. SOCIO, BRANCHE and AARSLON change their names in Parquet but keep their position.
enum : std::size_t { PNR, YEAR, SOCIO, BRANCHE, AARSLON, SOURCE_TABLE, COUNT };
std::vector<Field> fields() {
  return {all("PNR", ColType::Text),
          named("", "YEAR", "", ColType::Number, true),
          named("SOCIO13", "SOCIO13", "SOCIO02", ColType::Number, true),
          named("BRANCHE", "BRANCHE", "INDUSTRY_CODE", ColType::Text),
          named("AARSLON", "AARSLON", "ANNUAL_WAGE", ColType::Number),
          named("", "SOURCE_TABLE", "SOURCE_TABLE", ColType::Text)};
}
// The day of the year's status.
Day status_day(int year) { return day_of(year, 11, 30); }

// The kind of labour-market status of adult i in a year: the adult's usual kind, or in some
// years a spell of unemployment (kind 3).
std::uint8_t status_kind(const Context& ctx, std::size_t i, int year) {
  // The stream is made anew from person and year, so the answer does not depend on who asks or in
  // what order. background::rows relies on this to reproduce the status that the AKM row was built
  // from.
  Rng r = ctx.streams.make(Domain::LabourMarket, i, static_cast<std::uint64_t>(year));
  return r.chance(0.08) ? 3 : ctx.pop.persons[i].socio_kind;
}

// The status kinds as the analysis groups them: employees, the self-employed and students work or
// study; unemployment (210) and leave (410) are temporary; 220 and 321 are outside the workforce.
constexpr sv kKindGroups[] = {"working_studying", "working_studying",  "working_studying",
                              "temporarily_out",  "outside_workforce", "temporarily_out"};

// Writes one row per parent resident on 30 November. The status kind chooses the code and scales
// the wage, and the person's index picks among the codes of a kind, so an employee keeps the same
// code from year to year.
void rows(const Context& ctx, RowSink& sink, int year) {
  static constexpr int kEmployee[] = {131, 132, 133, 134, 135, 139};
  static constexpr int kSelfEmployed[] = {110, 111, 120};
  static constexpr sv kIndustries[] = {"862100", "851000", "471100", "410000", "620100", "841100", "561010", "492000"};
  const Population& pop = ctx.pop;
  RowBuilder b(COUNT);
  const Day at = status_day(year);
  for (std::size_t i = 0; i < pop.persons.size(); ++i) {
    const Person& p = pop.persons[i];
    if (p.role == Role::Child || !pop.resident(p, at)) continue;
    int code = 0;
    // The stored wage is taken as the 2015 level and grows 2% a year: 400,000 becomes 416,160 in
    // 2017 and is smaller before 2015.
    double wage = p.wage * std::pow(1.02, year - 2015);
    // The case numbers are the positions in kSocioWeights and in kKindGroups. A new kind therefore
    // needs an entry in both tables as well as a case here; kind 5 is handled by the default.
    switch (status_kind(ctx, i, year)) {
      case 0:
        code = kEmployee[i % std::size(kEmployee)];
        break;
      case 1:
        code = kSelfEmployed[i % std::size(kSelfEmployed)];
        break;
      case 2:
        code = 310;
        wage *= 0.15;
        break;
      case 3:
        code = 210;
        wage *= 0.3;
        break;
      case 4:
        code = i % 2 == 0 ? 220 : 321;
        wage = 0;
        break;
      default:
        code = 410;
        wage *= 0.5;
        break;
    }
    b.clear();
    b.view(PNR, p.id());
    b.number(YEAR, year);
    b.number(SOCIO, code);
    // Codes below 200 are the employed and self-employed ones, and just these get an industry.
    // Dividing the index by 7 gives runs of seven neighbouring persons the same industry.
    if (code < 200) b.view(BRANCHE, kIndustries[(i / 7) % std::size(kIndustries)]);
    // A wage of zero, as set for kind 4, is left missing instead of being written as 0.
    if (wage > 0) b.number(AARSLON, std::round(wage));
    b.format(SOURCE_TABLE, "AKM{}", year);
    b.emit(sink);
  }
}
}  // namespace akm

namespace uddf {
enum : std::size_t { PNR, YEAR, LEVEL, SOURCE, VALID_FROM, VALID_TO, INSTITUTION, UDD_YEARS, SOURCE_TABLE, COUNT };
std::vector<Field> fields() {
  return {all("PNR", ColType::Text),
          named("", "YEAR", "", ColType::Number, true),
          named("HFAUDD", "HFAUDD", "UDD_LEVEL", ColType::Text),
          named("HF_KILDE", "HF_KILDE", "UDD_SOURCE", ColType::Text),
          named("HF_VFRA", "", "VALID_FROM", ColType::Date),
          named("HF_VTIL", "", "VALID_TO", ColType::Date),
          named("INSTNR", "INSTNR", "UDD_INSTITUTION", ColType::Text),
          named("", "UDD_YEARS", "UDD_YEARS", ColType::Number),
          named("", "SOURCE_TABLE", "SOURCE_TABLE", ColType::Text)};
}
struct Level {
  sv code;
  double years;
};
// Indexed by Person::education, so the rows must match kEducation in the population code one for
// one. attained() also counts on rows 0 and 1 being the two early steps that a person holds before
// finishing the final education.
constexpr Level kLevels[] = {{"1021", 10},   {"2010", 13}, {"3510", 14}, {"4020", 15},
                             {"5080", 16.5}, {"6020", 15}, {"7020", 18}, {"8010", 21}};
// The levels as the analysis groups them.
constexpr sv kLevelGroups[] = {"short", "medium", "medium", "long", "long", "long", "long", "long"};

Day status_day(int year) { return day_of(year, 9, 30); }

// Adult i's highest education completed by the year's status day (the final one, or the step
// before it) and the day that row's validity starts, which the row counts for.
struct Attained {
  std::size_t level;
  Day valid_from;
};
// Returns the final education once it is completed by 30 September of the year, and otherwise row
// 1 from the 19th birthday or row 0 from the 16th. The validity start is not allowed before 1
// October of the previous year: an education finished in 2010 gives 1 October 2017 for the year
// 2018, one finished on 15 June 2018 keeps that date.
Attained attained(const Person& p, int year) {
  const Day at = status_day(year);
  std::size_t level = p.education;
  Day from = p.education_done;
  if (p.education_done > at) {
    level = p.education >= 2 ? 1 : 0;
    from = add_years(p.birth, level == 1 ? 19 : 16);
  }
  return {level, std::max(from, day_of(year - 1, 10, 1))};
}

// Rows whose source is 9 carry no usable education.
bool unstated_source(std::size_t i) { return i % 41 == 7; }

void rows(const Context& ctx, RowSink& sink, int year) {
  const Population& pop = ctx.pop;
  RowBuilder b(COUNT);
  const Day at = status_day(year);
  for (std::size_t i = 0; i < pop.persons.size(); ++i) {
    const Person& p = pop.persons[i];
    if (p.role == Role::Child || !pop.resident(p, at)) continue;
    const auto [level, valid_from] = attained(p, year);
    b.clear();
    b.view(PNR, p.id());
    // YEAR comes from the start of validity, not from the file. In the 2018 file a long-held
    // education shows 2017, while one completed during 2018 shows 2018; SOURCE_TABLE still names
    // the file's year.
    b.number(YEAR, year_of(valid_from));
    b.view(LEVEL, kLevels[level].code);
    b.view(SOURCE, unstated_source(i) ? "9" : "1");
    b.date(VALID_FROM, valid_from);
    b.date(VALID_TO, at);
    // Spreads persons over 997 institution numbers in steps of 13: person 1000 gives 101000 + 3 *
    // 13 = 101039.
    b.format(INSTITUTION, "{}", 101000 + (i % 997) * 13);
    b.number(UDD_YEARS, kLevels[level].years);
    b.format(SOURCE_TABLE, "UDDF{}09", year);
    b.emit(sink);
  }
}
}  // namespace uddf

// ---------------------------------------------------------------------------------------------
// MFR: one row per child born in Denmark, one file per birth year.

namespace mfr {
// Gestational age has three columns, total days for SAS and Parquet and weeks plus remaining days
// for CSV. rows() fills all of them and the field names decide which ones a form shows.
enum : std::size_t {
  CPR_BARN,
  CPR_MODER,
  YEAR,
  FOEDSELSDATO,
  PARITET,
  TIDLIGERE,
  BARNSNUMMER,
  FLERFOLD,
  GEST_DAGE,
  GEST_UGER,
  GEST_DAGE_EFTER,
  VAEGT,
  APGAR,
  ALDER_MODER,
  ALDER_FADER,
  SOURCE_TABLE,
  COUNT
};
std::vector<Field> fields() {
  std::vector<Field> f(COUNT);
  f[CPR_BARN] = all("CPR_BARN", ColType::Text);
  f[CPR_MODER] = named("CPR_MODER", "", "CPR_MODER", ColType::Text);
  f[YEAR] = named("", "FOEDSELSAAR", "YEAR", ColType::Number, true);
  f[FOEDSELSDATO] = named("FOEDSELSDATO", "", "", ColType::Date);
  f[PARITET] = named("PARITET", "PARITET", "PARITY", ColType::Number, true);
  f[TIDLIGERE] =
      named("TIDLIGEREFOEDSLER_I_DANMARK", "TIDLIGEREFOEDSLER_I_DANMARK", "LIVE_BIRTHS", ColType::Number, true);
  f[BARNSNUMMER] = named("BARNSNUMMER_FLERFOLDSFOEDSEL", "BARNSNUMMER_FLERFOLDSFOEDSEL", "BARNSNUMMER_FLERFOLDSFOEDSEL",
                         ColType::Number, true);
  f[FLERFOLD] =
      named("FLERFOLDSFOEDSEL_BEREGNET", "FLERFOLDSFOEDSEL_BEREGNET", "MULTIPLE_BIRTH_FLAG", ColType::Number, true);
  f[GEST_DAGE] = named("GESTATIONSALDER_DAGE", "", "GESTATIONAL_AGE_DAYS", ColType::Number, true);
  f[GEST_UGER] = named("", "GESTATIONSALDER_UGER", "", ColType::Number, true);
  f[GEST_DAGE_EFTER] = named("", "GESTATIONSALDER_DAGE_EFTER_UGER", "", ColType::Number, true);
  f[VAEGT] = named("VAEGT_BARN", "VAEGT_BARN", "BIRTH_WEIGHT_GRAMS", ColType::Number, true);
  f[APGAR] = named("APGARSCORE_EFTER5MINUTTER", "APGARSCORE", "APGAR_SCORE_5MIN", ColType::Number, true);
  f[ALDER_MODER] = named("ALDER_MODER", "ALDER_MODER", "MATERNAL_AGE", ColType::Number, true);
  f[ALDER_FADER] = named("ALDER_FADER", "ALDER_FADER", "PATERNAL_AGE", ColType::Number, true);
  f[SOURCE_TABLE] = named("", "SOURCE_TABLE", "SOURCE_TABLE", ColType::Text);
  return f;
}
// The birth weight and Apgar score of child i as the register records them: now and then 9999
// (weight not stated) or 99 (score not stated).
struct Recorded {
  int birth_weight;
  int apgar5;
};
// Makes a fresh stream for the child on each call, so mfr::rows and background::rows see the same
// unstated values. The weight is drawn before the score; swapping the two draws would change the
// recorded data.
Recorded recorded(const Context& ctx, std::size_t i) {
  const Person& p = ctx.pop.persons[i];
  Rng r = ctx.streams.make(Domain::Birth, i);
  const int weight = r.chance(0.005) ? 9999 : p.birth_weight;
  const int apgar = r.chance(0.003) ? 99 : p.apgar5;
  return {weight, apgar};
}

bool in_register(const Person& p) { return p.role == Role::Child && !p.born_abroad; }

// Writes the registered children born in the given year, in population order. n counts the rows of
// this file and chooses which of them the inconsistent mode alters.
void rows(const Context& ctx, RowSink& sink, int year) {
  const Population& pop = ctx.pop;
  RowBuilder b(COUNT);
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < pop.persons.size(); ++i) {
    const Person& p = pop.persons[i];
    if (!in_register(p) || year_of(p.birth) != year) continue;
    const Recorded rec = recorded(ctx, i);
    const Person& mother = person_at(pop, p.mother);
    b.clear();
    if (ctx.inconsistent && n % 29 == 11) {
      // Puts one fixed number in place of the child's own, so the birth row no longer links to
      // that child. The mother's number stays correct.
      b.text(CPR_BARN, "5901999999");
    } else {
      b.view(CPR_BARN, p.id());
    }
    b.view(CPR_MODER, mother.id());
    b.number(YEAR, year);
    b.date(FOEDSELSDATO, p.birth);
    b.number(PARITET, p.birth_order);
    // Twins share a birth order, so both twins of a second birth show parity 2 and one earlier
    // birth; BARNSNUMMER below tells them apart and stays blank for single births.
    b.number(TIDLIGERE, p.birth_order - 1);
    if (p.multiple_number != 0) b.number(BARNSNUMMER, p.multiple_number);
    b.number(FLERFOLD, p.multiple_number != 0 ? 1 : 0);
    b.number(GEST_DAGE, p.gestational_days);
    // Splits the total into whole weeks and leftover days: 279 days become 39 weeks and 6 days.
    b.number(GEST_UGER, p.gestational_days / 7);
    b.number(GEST_DAGE_EFTER, p.gestational_days % 7);
    b.number(VAEGT, rec.birth_weight);
    b.number(APGAR, rec.apgar5);
    b.number(ALDER_MODER, age_at(mother.birth, p.birth));
    if (p.father >= 0) b.number(ALDER_FADER, age_at(person_at(pop, p.father).birth, p.birth));
    b.format(SOURCE_TABLE, "MFR{}", year);
    b.emit(sink);
    ++n;
  }
}
}  // namespace mfr

// ---------------------------------------------------------------------------------------------
// Population person files and relation tables.

namespace population_files {
enum : std::size_t { ID, FOED_DAG, KOEN, COUNT };
std::vector<Field> fields(sv id_name) {
  return {all(id_name, ColType::Text), all("FOED_DAG", ColType::Date), all("KOEN", ColType::Number, true)};
}
// 1: the children; 2: their relatives (parents and siblings); 3: mothers; 4: their partners.
bool member(const Population& pop, const Person& p, int population) {
  const Family& fam = pop.families[static_cast<std::size_t>(p.family)];
  switch (population) {
    case 1:
      return p.role == Role::Child;
    case 2:
      return p.role != Role::Child || fam.children > 1;
    case 3:
      return p.role == Role::Mother;
    default:
      return p.role == Role::Father;
  }
}
void rows(const Context& ctx, RowSink& sink, int population) {
  RowBuilder b(COUNT);
  std::uint64_t n = 0;
  for (const Person& p : ctx.pop.persons) {
    if (!member(ctx.pop, p, population)) continue;
    b.clear();
    b.view(ID, p.id());
    b.date(FOED_DAG, p.birth);
    b.number(KOEN, p.sex);
    b.emit(sink);
    // Both irregular rows are added after the correct one, so no member is lost. The second
    // replaces the identifier with blanks but keeps birth date and sex.
    if (ctx.inconsistent && n % 53 == 2) b.emit(sink);
    if (ctx.inconsistent && n % 61 == 9) {
      b.view(ID, "  ");
      b.emit(sink);
    }
    ++n;
  }
}

// The partner table has three columns, person, partner and register, and no relation code. Its
// REGISTER column therefore sits at position 2, which is CODE in this enum.
enum : std::size_t { PERSON, RELATIVE, CODE, REGISTER, RELATION_COUNT };
std::vector<Field> relation_fields(bool partners) {
  if (partners) {
    return {all("CPR_POP3", ColType::Text), all("CPR_POP4", ColType::Text), all("REGISTER", ColType::Number, true)};
  }
  return {all("CPR_POP1", ColType::Text), all("CPR_POP2", ColType::Text), all("SLAEGT_TYPE", ColType::Number, true),
          all("REGISTER", ColType::Number, true)};
}
void relation_rows(const Context& ctx, RowSink& sink, bool partners) {
  const Population& pop = ctx.pop;
  // The row width must match the field list of the chosen table: three cells for partners and four
  // for relatives.
  RowBuilder b(partners ? std::size_t{3} : std::size_t{RELATION_COUNT});
  for (const Family& fam : pop.families) {
    if (partners) {
      if (fam.father < 0) continue;
      b.clear();
      b.view(PERSON, person_at(pop, fam.mother).id());
      b.view(RELATIVE, person_at(pop, fam.father).id());
      // Written through CODE because position 2 is the partner table's REGISTER column: 1 for a
      // married couple, 3 for an unmarried one.
      b.number(CODE, fam.married ? 1 : 3);
      b.emit(sink);
      continue;
    }
    // Each child gets a row to the mother, one to the father if there is one, and one to every
    // sibling, so a sibling pair appears twice, once from each side. With two parents and three
    // children that is 3 * (2 + 2) = 12 rows.
    for (std::int32_t k = 0; k < fam.children; ++k) {
      const Person& child = person_at(pop, fam.first_child + k);
      auto relation = [&](const Person& other, int code) {
        b.clear();
        b.view(PERSON, child.id());
        b.view(RELATIVE, other.id());
        b.number(CODE, code);
        // Sibling rows carry register 2, rows to a parent carry 1.
        b.number(REGISTER, code == 3 ? 2 : 1);
        b.emit(sink);
      };
      relation(person_at(pop, fam.mother), 1);
      if (fam.father >= 0) relation(person_at(pop, fam.father), 2);
      for (std::int32_t s = 0; s < fam.children; ++s) {
        if (s != k) relation(person_at(pop, fam.first_child + s), 3);
      }
    }
  }
}
}  // namespace population_files

// ---------------------------------------------------------------------------------------------
// LPR2: admissions, outpatient visits and diagnoses, one file of each per year.

// Record number of an admission: year, person and the contact's number in the year.
void format_recnum(RowBuilder& b, std::size_t field, int year, std::size_t person, unsigned seq) {
  // Pads each part so that the numbers have a fixed width: year 2016, person 42 and contact 3 give
  // 201600000042003. The LPR2 files and the contact truth all use this function, which is what
  // makes their rows join.
  b.format(field, "{:04}{:08}{:03}", year, person, seq);
}

namespace lpr2 {
// Three enums share this namespace, one for each file kind, which is why the later ones prefix
// their record number. RECNUM is the link from visits and diagnoses back to the admission row, the
// one that names the person.
enum : std::size_t { PNR, RECNUM, D_INDDTO, D_UDDTO, C_PATTYPE, C_INDM, C_SGH, C_AFD, C_ADIAG, V_SENGDAGE, ADM_COUNT };
std::vector<Field> adm_fields() {
  return {all("PNR", ColType::Text),       all("RECNUM", ColType::Text),
          all("D_INDDTO", ColType::Date),  all("D_UDDTO", ColType::Date),
          all("C_PATTYPE", ColType::Text), all("C_INDM", ColType::Text),
          all("C_SGH", ColType::Text),     all("C_AFD", ColType::Text),
          all("C_ADIAG", ColType::Text),   all("V_SENGDAGE", ColType::Number, true)};
}
enum : std::size_t { BES_RECNUM, D_AMBDTO, BES_COUNT };
std::vector<Field> bes_fields() { return {all("RECNUM", ColType::Text), all("D_AMBDTO", ColType::Date)}; }
enum : std::size_t { DIAG_RECNUM, C_DIAG, C_DIAGTYPE, C_TILDIAG, LEVERANCEDATO, DIAG_COUNT };
std::vector<Field> diag_fields() {
  return {all("RECNUM", ColType::Text), all("C_DIAG", ColType::Text), all("C_DIAGTYPE", ColType::Text),
          all("C_TILDIAG", ColType::Text), all("LEVERANCEDATO", ColType::Date)};
}

template <class Fn>
void for_each_contact(const Context& ctx, int year, Fn&& fn) {
  // One buffer serves all persons, so the reference given to fn is good for the duration of that
  // call. The admission, visit and diagnosis files each walk the contacts separately and agree
  // because they pass the same person, year and streams.
  std::vector<HospitalContact> contacts;
  for (std::size_t i = 0; i < ctx.pop.persons.size(); ++i) {
    hospital_contacts(ctx.pop, ctx.streams, i, year, contacts);
    for (const HospitalContact& c : contacts) fn(i, c);
  }
}

void adm_rows(const Context& ctx, RowSink& sink, int year) {
  RowBuilder b(ADM_COUNT);
  for_each_contact(ctx, year, [&](std::size_t i, const HospitalContact& c) {
    const Department& dep = departments()[c.department];
    b.clear();
    b.view(PNR, ctx.pop.persons[i].id());
    format_recnum(b, RECNUM, year, i, c.seq);
    b.date(D_INDDTO, c.start);
    b.date(D_UDDTO, c.end);
    // Inpatients are "0", outpatients "2", and the remaining kind "3".
    b.view(C_PATTYPE, c.kind == ContactKind::Inpatient ? "0" : c.kind == ContactKind::Outpatient ? "2" : "3");
    b.view(C_INDM, c.acute ? "1" : "2");
    b.view(C_SGH, dep.hospital);
    b.view(C_AFD, dep.unit);
    b.diagnosis(C_ADIAG, c.diagnosis[0].icd10());
    // Bed days are the difference of the dates, so a stay from the 3rd to the 6th counts 3 and a
    // same-day admission counts 0. Other kinds of contact get 0 even when they last for weeks.
    b.number(V_SENGDAGE, c.kind == ContactKind::Inpatient ? c.end - c.start : 0);
    b.emit(sink);
  });
}

// Writes one row per visit day, all carrying the record number of their contact. A contact without
// visits gives no row.
void bes_rows(const Context& ctx, RowSink& sink, int year) {
  RowBuilder b(BES_COUNT);
  std::uint64_t n = 0;
  for_each_contact(ctx, year, [&](std::size_t i, const HospitalContact& c) {
    for (std::uint8_t v = 0; v < c.visits; ++v) {
      b.clear();
      if (ctx.inconsistent && n % 40 == 13) {
        // Keeps the 15-digit form but puts 99 where the person part begins, so the visit finds no
        // admission in populations below 99 million persons. The remainder keeps the person part
        // at six digits.
        b.format(BES_RECNUM, "{:04}99{:06}{:03}", year, i % 1000000, c.seq);
      } else {
        format_recnum(b, BES_RECNUM, year, i, c.seq);
      }
      b.date(D_AMBDTO, c.visit_days[v]);
      b.emit(sink);
      ++n;
    }
  });
}

void diag_rows(const Context& ctx, RowSink& sink, int year) {
  RowBuilder b(DIAG_COUNT);
  std::uint64_t n = 0;
  for_each_contact(ctx, year, [&](std::size_t i, const HospitalContact& c) {
    // Goes through the first c.diagnoses entries, the ones in use. C_TILDIAG is not set and so
    // comes out missing in every row.
    for (std::uint8_t d = 0; d < c.diagnoses; ++d) {
      b.clear();
      if (ctx.inconsistent && n % 50 == 21) {
        // Same pattern as for orphaned visits, with 98 in front of the shortened person index, so
        // the two kinds of unmatched record stay distinguishable.
        b.format(DIAG_RECNUM, "{:04}98{:06}{:03}", year, i % 1000000, c.seq);
      } else {
        format_recnum(b, DIAG_RECNUM, year, i, c.seq);
      }
      b.diagnosis(C_DIAG, c.diagnosis[d].icd10());
      // The type is a single character without a terminator, hence the explicit length of 1. It is
      // copied because the contact belongs to a buffer that is reused for the next person.
      b.text(C_DIAGTYPE, sv(&c.diagnosis[d].type, 1));
      b.date(LEVERANCEDATO, c.end);
      b.emit(sink);
      ++n;
    }
  });
}
}  // namespace lpr2

// ---------------------------------------------------------------------------------------------
// LPR3: contact and diagnosis file pairs, one pair of each per year.

namespace lpr3 {
enum : std::size_t {
  KEY,
  COURSE,
  CPR,
  KONTAKTTYPE,
  DATO_START,
  DATO_SLUT,
  DT_START,
  DT_SLUT,
  SYSTEM,
  HENV_AARSAG,
  HENV_MAADE,
  KONTAKTAARSAG,
  PRIORITET,
  SOR_ANS,
  SOR_HEN,
  SOR_IND,
  KONTAKTER_COUNT
};
std::vector<Field> kontakter_fields() {
  // The names are pushed in the order of the enum above, with the date and datetime columns
  // between two groups of texts. Moving a name from one group to another would shift every later
  // column away from its cell.
  std::vector<Field> f;
  for (sv n : {"DW_EK_KONTAKT", "DW_EK_FORLOEB", "CPR", "KONTAKTTYPE"}) f.push_back(all(n, ColType::Text));
  f.push_back(all("DATO_START", ColType::Date));
  f.push_back(all("DATO_SLUT", ColType::Date));
  f.push_back(all("DATOTIDSPUNKT_START", ColType::DateTime));
  f.push_back(all("DATOTIDSPUNKT_SLUT", ColType::DateTime));
  for (sv n : {"LPRINDBERETNINGSSYSTEM", "HENVISNINGSAARSAG", "HENVISNINGSMAADE", "KONTAKTAARSAG", "PRIORITET",
               "SORENHED_ANS", "SORENHED_HEN", "SORENHED_IND"}) {
    f.push_back(all(n, ColType::Text));
  }
  return f;
}
enum : std::size_t { K_KEY, K_START, K_SLUT, K_SYSTEM, KONTAKT_COUNT };
std::vector<Field> kontakt_fields() {
  return {all("DW_EK_KONTAKT", ColType::Text), all("KONT_STARTTIDSPUNKT", ColType::DateTime),
          all("KONT_SLUTTIDSPUNKT", ColType::DateTime), all("INDBERETNINGSSYSTEM", ColType::Text)};
}
enum : std::size_t {
  DR_KEY,
  DR_KODE,
  DR_TYPE,
  DR_TEKST,
  DR_SYSTEM,
  DR_AFKRAEFTET,
  DR_PARENT_KODE,
  DR_PARENT_TYPE,
  DR_COUNT
};
std::vector<Field> diagnoser_fields() {
  std::vector<Field> f;
  for (sv n : {"DW_EK_KONTAKT", "DIAGNOSEKODE", "DIAGNOSETYPE", "DIAGNOSETYPE_TEKST", "LPRINDBERETNINGSSYSTEM",
               "SENERE_AFKRAEFTET", "DIAGNOSEKODE_PARENT", "DIAGNOSETYPE_PARENT"}) {
    f.push_back(all(n, ColType::Text));
  }
  return f;
}
enum : std::size_t { DE_KEY, DE_KODE, DE_TYPE, DE_PARENT_KODE, DE_PARENT_TYPE, DE_AFKRAEFTET, DE_COUNT };
std::vector<Field> diagnose_fields() {
  std::vector<Field> f;
  for (sv n : {"DW_EK_KONTAKT", "DIAG_KODE", "DIAG_KODE_TYPE", "DIAG_PARENT_KODE", "DIAG_PARENT_KODE_TYPE",
               "SENERE_AFKRAEFTET"}) {
    f.push_back(all(n, ColType::Text));
  }
  return f;
}

// Maps the region to the name of its reporting system, with "SP" for every region not listed. The
// region comes from the family's municipality on the day of the visit, so a move can change the
// system.
sv reporting_system(std::int16_t region) {
  switch (region) {
    case 1081:
      return "CLINI";
    case 1082:
      return "MIDT";
    case 1083:
      return "COSMIC";
    default:
      return "SP";
  }
}

// One LPR3 contact: an admission, an emergency contact, or one visit of an outpatient course.
struct Visit {
  std::size_t person;
  const HospitalContact* contact;
  // Index into visit_days for an outpatient course, and 0 for the other kinds, which count as a
  // single visit.
  unsigned visit;
  Day day() const { return contact->kind == ContactKind::Outpatient ? contact->visit_days[visit] : contact->start; }
  // An outpatient visit ends on its own day, although the course as a whole may run on; the other
  // kinds use the contact's end date.
  Day end_day() const { return contact->kind == ContactKind::Outpatient ? day() : contact->end; }
  std::int32_t end_second() const { return contact->end_second; }
};

// Turns contacts into visits: an outpatient course with three visits calls fn three times, an
// admission once, and a course without visits not at all. Each Visit points into the local buffer
// and must not be kept after fn returns.
template <class Fn>
void for_each_visit(const Context& ctx, int year, Fn&& fn) {
  std::vector<HospitalContact> contacts;
  for (std::size_t i = 0; i < ctx.pop.persons.size(); ++i) {
    hospital_contacts(ctx.pop, ctx.streams, i, year, contacts);
    for (const HospitalContact& c : contacts) {
      const unsigned n = c.kind == ContactKind::Outpatient ? c.visits : 1;
      for (unsigned v = 0; v < n; ++v) fn(Visit{i, &c, v});
    }
  }
}

// Appends the visit number to the parts of an LPR2-style record number: year 2019, person 42,
// contact 3 and visit 1 give 2019000000420031. The visit part is not padded, so the key has at
// least 16 characters.
void format_key(RowBuilder& b, std::size_t field, int year, const Visit& v) {
  b.format(field, "{:04}{:08}{:03}{}", year, v.person, v.contact->seq, v.visit);
}

// Writes one row per visit, under the key that the matching KONTAKT and diagnosis rows use.
// Reasons and units of referral are filled for planned contacts and left blank for acute ones.
void kontakter_rows(const Context& ctx, RowSink& sink, int year) {
  RowBuilder b(KONTAKTER_COUNT);
  for_each_visit(ctx, year, [&](const Visit& v) {
    const HospitalContact& c = *v.contact;
    const Department& dep = departments()[c.department];
    b.clear();
    format_key(b, KEY, year, v);
    // Leaves out the visit number, so all visits of one outpatient course share this value while
    // their keys differ.
    b.format(COURSE, "{:04}{:08}{:03}", year, v.person, c.seq);
    b.view(CPR, ctx.pop.persons[v.person].id());
    b.view(KONTAKTTYPE, c.kind == ContactKind::Outpatient && (v.person + v.visit) % 10 == 3 ? "ALCA20" : "ALCA00");
    b.date(DATO_START, v.day());
    b.date(DATO_SLUT, v.end_day());
    // A few contacts leave their start time to the KONTAKT file.
    if ((v.person * 31 + c.seq * 7 + v.visit) % 33 != 5) b.datetime(DT_START, v.day(), c.start_second);
    b.datetime(DT_SLUT, v.end_day(), v.end_second());
    b.view(SYSTEM, "LPR3");
    if (!c.acute) b.diagnosis(HENV_AARSAG, c.diagnosis[0].icd10());
    // config/demo.toml classes contacts by these codes (HENVISNINGSMAADE is read before PRIORITET).
    b.view(HENV_MAADE, c.acute ? "ALDA00" : "ALDA10");
    // Reads the first letter of the main diagnosis, before the register's "D" is put in front: S
    // and T codes count as accidents.
    const bool accident = c.diagnosis[0].code[0] == 'S' || c.diagnosis[0].code[0] == 'T';
    b.view(KONTAKTAARSAG, accident ? "ALCC02" : "ALCC01");
    b.view(PRIORITET, c.acute ? "ATA1" : "ATA3");
    b.view(SOR_ANS, dep.sor);
    // The referring unit is the next department in the table; the remainder wraps from the last
    // one to the first.
    if (!c.acute) b.view(SOR_HEN, departments()[(c.department + 1) % departments().size()].sor);
    b.view(SOR_IND, dep.sor);
    b.emit(sink);
  });
}

void kontakt_rows(const Context& ctx, RowSink& sink, int year) {
  RowBuilder b(KONTAKT_COUNT);
  std::uint64_t n = 0;
  for_each_visit(ctx, year, [&](const Visit& v) {
    const HospitalContact& c = *v.contact;
    const Family& fam = ctx.pop.families[static_cast<std::size_t>(ctx.pop.persons[v.person].family)];
    // The number is taken before a row can be skipped, so dropped visits still count and the
    // choice of later rows does not shift.
    const std::uint64_t k = n++;
    if (ctx.inconsistent && k % 25 == 8) return;
    b.clear();
    format_key(b, K_KEY, year, v);
    b.datetime(K_START, v.day(), c.start_second);
    b.datetime(K_SLUT, v.end_day(), v.end_second());
    b.view(K_SYSTEM, reporting_system(ctx.pop.municipality_on(fam, v.day()).second));
    b.emit(sink);
    // Adds a row with a made-up key and otherwise the same cells. The key has 4 + 2 + 8 = 14
    // characters, shorter than the 16 or more of a real one, so it matches no contact.
    if (ctx.inconsistent && k % 60 == 17) {
      b.format(K_KEY, "{:04}97{:08}", year, k);
      b.emit(sink);
    }
  });
}

// Writes one row per diagnosis and visit, so an outpatient course repeats its diagnoses for each
// of its visits. n counts these rows across all persons.
void diagnoser_rows(const Context& ctx, RowSink& sink, int year) {
  RowBuilder b(DR_COUNT);
  std::uint64_t n = 0;
  for_each_visit(ctx, year, [&](const Visit& v) {
    const HospitalContact& c = *v.contact;
    for (std::uint8_t d = 0; d < c.diagnoses; ++d) {
      b.clear();
      if (ctx.inconsistent && n % 45 == 19) {
        // As in kontakt_rows, the 14-character key is too short to equal a real one, here with 96
        // after the year.
        b.format(DR_KEY, "{:04}96{:08}", year, n);
      } else {
        format_key(b, DR_KEY, year, v);
      }
      b.diagnosis(DR_KODE, c.diagnosis[d].icd10());
      const bool action = c.diagnosis[d].type == 'A';
      b.view(DR_TYPE, action ? "A" : "B");
      b.view(DR_TEKST, action ? "Aktionsdiagnose" : "Bidiagnose");
      b.view(DR_SYSTEM, "LPR3");
      // Marks about one row in 211 as later disproved, also outside the inconsistent mode. The sum
      // includes the running row number, so it depends on the rows written before.
      b.view(DR_AFKRAEFTET, (v.person + d + n) % 211 == 0 ? "Ja" : "Nej");
      b.emit(sink);
      ++n;
    }
  });
}

void diagnose_rows(const Context& ctx, RowSink& sink, int year) {
  RowBuilder b(DE_COUNT);
  for_each_visit(ctx, year, [&](const Visit& v) {
    const HospitalContact& c = *v.contact;
    // A fixed mix of person, contact and visit decides what this sparse file holds. Person 1,
    // contact 2, visit 0 gives 23: 23 % 7 is 2, so disease diagnoses are repeated, while 23 % 12
    // is 11, so no supplementary row follows.
    const std::size_t h = v.person * 13 + c.seq * 5 + v.visit;
    for (std::uint8_t d = 0; d < c.diagnoses; ++d) {
      if (c.diagnosis[d].scd && h % 7 == 2) {
        b.clear();
        format_key(b, DE_KEY, year, v);
        b.diagnosis(DE_KODE, c.diagnosis[d].icd10());
        b.view(DE_TYPE, "A");
        b.view(DE_AFKRAEFTET, "Nej");
        b.emit(sink);
      }
    }
    // Adds one supplementary code that refers to the main diagnosis through the parent columns.
    // These columns stay blank in the repeated disease rows above.
    if (h % 12 == 1) {
      b.clear();
      format_key(b, DE_KEY, year, v);
      b.view(DE_KODE, "TUL1");
      b.view(DE_TYPE, "+");
      b.diagnosis(DE_PARENT_KODE, c.diagnosis[0].icd10());
      b.view(DE_PARENT_TYPE, "A");
      b.view(DE_AFKRAEFTET, "Nej");
      b.emit(sink);
    }
  });
}
}  // namespace lpr3

// ---------------------------------------------------------------------------------------------
// The hospital contacts every LPR file shows, one row per contact as the registers deliver it:
// LPR2 admissions and visits (whole days) and LPR3 contacts (with their times of day).

namespace truth_contacts {
enum : std::size_t { PNR, SOURCE, CONTACT_ID, COURSE_ID, START, END, PATTYPE, COUNT };
std::vector<Field> fields() {
  return {named("", "pnr", "", ColType::Text),        named("", "source", "", ColType::Text),
          named("", "contact_id", "", ColType::Text), named("", "course_id", "", ColType::Text),
          named("", "start", "", ColType::DateTime),  named("", "end", "", ColType::DateTime),
          named("", "c_pattype", "", ColType::Text)};
}
// Walks the same contacts with the same iteration and key functions as the LPR files, so its
// identifiers equal theirs. ctx.inconsistent is not consulted, so the table shows the contacts as
// they were before rows are dropped or keys changed.
void rows(const Context& ctx, RowSink& sink) {
  const GenerationSettings& s = ctx.settings;
  RowBuilder b(COUNT);
  // The ranges split at lpr3_from and mirror those in register_files. For 2014 to 2021 with LPR3
  // from 2019, this loop covers 2014 to 2018 and the next one 2019 to 2021; either may be empty.
  for (int year : years(s.first_year, std::min(s.last_year, s.lpr3_from - 1))) {
    lpr2::for_each_contact(ctx, year, [&](std::size_t i, const HospitalContact& c) {
      b.clear();
      b.view(PNR, ctx.pop.persons[i].id());
      b.view(SOURCE, "LPR_ADM");
      format_recnum(b, CONTACT_ID, year, i, c.seq);
      b.datetime(START, c.start, 0);
      b.datetime(END, c.end, 0);
      b.view(PATTYPE, c.kind == ContactKind::Inpatient ? "0" : c.kind == ContactKind::Outpatient ? "2" : "3");
      b.emit(sink);
      for (std::uint8_t v = 0; v < c.visits; ++v) {
        // The row is cleared first, so that the admission's patient type does not carry over to
        // the visit. Visits keep the admission's record number and are told apart by source and
        // day.
        b.clear();
        b.view(PNR, ctx.pop.persons[i].id());
        format_recnum(b, CONTACT_ID, year, i, c.seq);
        b.view(SOURCE, "LPR_BES");
        b.datetime(START, c.visit_days[v], 0);
        b.datetime(END, c.visit_days[v], 0);
        b.emit(sink);
      }
    });
  }
  for (int year : years(std::max(s.first_year, s.lpr3_from), s.last_year)) {
    lpr3::for_each_visit(ctx, year, [&](const lpr3::Visit& v) {
      b.clear();
      b.view(PNR, ctx.pop.persons[v.person].id());
      b.view(SOURCE, "LPR3_CONTACTS");
      lpr3::format_key(b, CONTACT_ID, year, v);
      // Must stay the same format as COURSE in lpr3::kontakter_rows, otherwise the course numbers
      // no longer match.
      b.format(COURSE_ID, "{:04}{:08}{:03}", year, v.person, v.contact->seq);
      b.datetime(START, v.day(), v.contact->start_second);
      b.datetime(END, v.end_day(), v.end_second());
      b.emit(sink);
    });
  }
}
}  // namespace truth_contacts

// ---------------------------------------------------------------------------------------------
// LMDB prescriptions, one file per year.

namespace lmdb {
enum : std::size_t {
  PNR,
  EKSD,
  ATC,
  VNR,
  APK,
  PACKSIZE,
  PACKTEXT,
  NAME,
  INDO,
  DOSO,
  VOLUME,
  VOLTYPECODE,
  VOLTYPETXT,
  CPRTJEK,
  CPRTYPE,
  COUNT
};
std::vector<Field> fields() {
  return {all("PNR", ColType::Text),        all("EKSD", ColType::Date),     all("ATC", ColType::Text),
          all("VNR", ColType::Text),        all("APK", ColType::Number),    all("PACKSIZE", ColType::Number),
          all("PACKTEXT", ColType::Text),   all("NAME", ColType::Text),     all("INDO", ColType::Text),
          all("DOSO", ColType::Text),       all("VOLUME", ColType::Number), all("VOLTYPECODE", ColType::Text),
          all("VOLTYPETXT", ColType::Text), all("CPRTJEK", ColType::Text),  all("CPRTYPE", ColType::Text)};
}
// The prefixes are tried from top to bottom and the first match decides; codes that match none get
// the general instruction at the end. dosage() works the same way with fewer groups.
sv indication(sv atc) {
  if (atc.starts_with("J01")) return "mod infektion";
  if (atc.starts_with("R03")) return "mod astma";
  if (atc.starts_with("N02") || atc.starts_with("M01")) return "mod smerter";
  if (atc.starts_with("C09") || atc.starts_with("C07")) return "mod forhøjet blodtryk";
  if (atc.starts_with("N03")) return "mod epilepsi";
  if (atc.starts_with("R06")) return "mod allergi";
  if (atc.starts_with("D0")) return "mod eksem";
  return "efter lægens anvisning";
}
sv dosage(sv atc) {
  if (atc.starts_with("R03")) return "2 pust efter behov";
  if (atc.starts_with("J01")) return "5 ml 3 gange daglig";
  if (atc.starts_with("D0")) return "påsmøres 2 gange daglig";
  return "1 tablet 2 gange daglig";
}
// Writes one row per prescription of the year, taking product facts from the table entry that
// rx.product points to. n numbers the rows of this file across persons.
void rows(const Context& ctx, RowSink& sink, int year) {
  RowBuilder b(COUNT);
  std::vector<Prescription> list;
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < ctx.pop.persons.size(); ++i) {
    prescriptions(ctx.pop, ctx.streams, i, year, list);
    for (const Prescription& rx : list) {
      const Product& pr = *rx.product;
      b.clear();
      b.view(PNR, ctx.pop.persons[i].id());
      // Moves the date back by 400 days, which is longer than any year, so it falls in an earlier
      // calendar year than the prescription's own date.
      b.date(EKSD, ctx.inconsistent && n % 70 == 33 ? rx.date - 400 : rx.date);
      b.view(ATC, pr.atc);
      b.view(VNR, pr.product_number);
      b.number(APK, rx.packages);
      b.number(PACKSIZE, pr.pack_size);
      b.view(PACKTEXT, pr.pack_text);
      b.view(NAME, pr.name);
      b.view(INDO, indication(pr.atc));
      b.view(DOSO, dosage(pr.atc));
      // The product's volume holds for one package and is multiplied by the number dispensed: 30
      // in a package and 2 packages give 60.
      b.number(VOLUME, pr.volume * rx.packages);
      b.view(VOLTYPECODE, "1");
      b.view(VOLTYPETXT, "DDD");
      b.view(CPRTJEK, "1");
      b.view(CPRTYPE, "1");
      b.emit(sink);
      ++n;
    }
  }
}
}  // namespace lmdb

// ---------------------------------------------------------------------------------------------
// Hospital drugs with AMGROS prices, and the product lookup.

namespace hospital {
enum : std::size_t { V_CPR, K_ADM_ID, D_KONTAKT_START, D_ORD_START, D_ORD_SLUT, C_ATC, C_VARENUMMER, PRIS, COUNT };
std::vector<Field> fields() {
  return {all("V_CPR", ColType::Text),           all("K_ADM_ID", ColType::Text),
          all("D_KONTAKT_START", ColType::Date), all("D_ORD_START", ColType::Date),
          all("D_ORD_SLUT", ColType::Date),      all("C_ATC", ColType::Text),
          all("C_VARENUMMER", ColType::Text),    all("AMGROS_ADM_PRIS", ColType::Number)};
}
// Covers a range of years so that one function serves both layouts: the yearly SAS files pass the
// same year twice, the single CSV file passes the whole range. n counts the rows within one call.
void rows(const Context& ctx, RowSink& sink, int first, int last) {
  RowBuilder b(COUNT);
  std::vector<HospitalDrug> list;
  std::uint64_t n = 0;
  for (int year = first; year <= last; ++year) {
    for (std::size_t i = 0; i < ctx.pop.persons.size(); ++i) {
      hospital_drugs(ctx.pop, ctx.streams, i, year, list);
      for (const HospitalDrug& d : list) {
        b.clear();
        b.view(V_CPR, ctx.pop.persons[i].id());
        b.format(K_ADM_ID, "A{:04}{:08}{:02}", year, i, d.seq);
        b.date(D_KONTAKT_START, d.contact_start);
        b.date(D_ORD_START, d.order_start);
        b.date(D_ORD_SLUT, d.order_end);
        if (ctx.inconsistent && n % 30 == 7) {
          // The row gets a substitute product number and no ATC code, while dates and price stay
          // as drawn.
          b.view(C_VARENUMMER, "899999");
        } else {
          // Where the ATC code is left out, the product number is still written, so the code can
          // be found through the LAEGEMIDDEL table.
          if (!d.atc_left_out) b.view(C_ATC, d.product->atc);
          b.view(C_VARENUMMER, d.product->product_number);
        }
        b.number(PRIS, d.price);
        b.emit(sink);
        ++n;
      }
    }
  }
}
enum : std::size_t { PRODUCT, LOOKUP_ATC, LOOKUP_NAME, LOOKUP_COUNT };
std::vector<Field> lookup_fields() {
  return {named("VARENUMMER", "product_code", "", ColType::Text), named("ATC_KODE", "atc", "", ColType::Text),
          named("VARE_BESKRIVELSE", "name", "", ColType::Text)};
}
void lookup_rows(const Context& ctx, RowSink& sink) {
  RowBuilder b(LOOKUP_COUNT);
  std::string name;
  for (const Product& pr : hospital_products()) {
    b.clear();
    b.view(PRODUCT, pr.product_number);
    b.view(LOOKUP_ATC, pr.atc);
    // The combined name lives in a buffer that the next product overwrites, so it is passed to
    // text(), which copies it.
    name.assign(pr.name).append(", ").append(pr.pack_text);
    b.text(LOOKUP_NAME, name);
    b.emit(sink);
    // Gives each L04 product a second row with another ATC code, so that one product number has
    // two answers in the lookup.
    if (ctx.inconsistent && pr.atc.starts_with("L04")) {
      b.view(LOOKUP_ATC, "L04AX99");
      b.emit(sink);
    }
  }
}
}  // namespace hospital

// ---------------------------------------------------------------------------------------------
// Primary-sector services: SSSY, SYSI and SSKO, one file per year.

namespace primary {
enum : std::size_t { PNR, AFRPER, SPECIALE, CONTACTS, YDLANT, COUNT };
// The three sources share one enum but not one layout: the period is a number in SSSY and text in
// the other two, and SSKO names its speciality and contact columns differently. The period written
// in rows() must agree with the type chosen here.
std::vector<Field> fields(PrimarySource source) {
  switch (source) {
    case PrimarySource::Sssy:
      return {named("PNR", "PNR", "", ColType::Text), named("AFRPER", "AFRPER", "", ColType::Number, true),
              named("SPECIALE", "SPECIALE", "", ColType::Text), named("KONTAKT", "KONTAKT", "", ColType::Number),
              named("YDLANT", "YDLANT", "", ColType::Number)};
    case PrimarySource::Sysi:
      return {named("PNR", "PNR", "", ColType::Text), named("AFRPER", "AFRPER", "", ColType::Text),
              named("SPECIALE", "SPECIALE", "", ColType::Text), named("KONTAKT", "KONTAKT", "", ColType::Number),
              named("YDLANT", "YDLANT", "", ColType::Number)};
    default:
      return {named("PNR", "PNR", "", ColType::Text), named("AFRPER", "AFRPER", "", ColType::Text),
              named("SPEC2", "SPEC2", "", ColType::Text), named("KONTAKTAGG", "KONTAKTAGG", "", ColType::Number),
              named("", "YDLANT", "", ColType::Number)};
  }
}
void rows(const Context& ctx, RowSink& sink, int year, PrimarySource source) {
  RowBuilder b(COUNT);
  std::vector<PrimaryService> list;
  for (std::size_t i = 0; i < ctx.pop.persons.size(); ++i) {
    primary_services(ctx.pop, ctx.streams, i, year, source, list);
    for (const PrimaryService& s : list) {
      b.clear();
      b.view(PNR, ctx.pop.persons[i].id());
      // March 2016 becomes the number 201603 for SSSY, the text 2016-03 for SYSI and the text
      // 201603 for SSKO.
      switch (source) {
        case PrimarySource::Sssy:
          b.number(AFRPER, year * 100 + s.month);
          break;
        case PrimarySource::Sysi:
          b.format(AFRPER, "{}-{:02}", year, s.month);
          break;
        case PrimarySource::Ssko:
          b.format(AFRPER, "{}{:02}", year, s.month);
          break;
      }
      b.view(SPECIALE, s.speciality);
      b.number(CONTACTS, s.contacts);
      b.number(YDLANT, s.services);
      b.emit(sink);
    }
  }
}
}  // namespace primary

// The first year written as SYSI: SYSI holds the years up to 2005 and SSSY the later ones; when
// the range starts after 2005 its first year is written as SYSI so that every source has files.
int last_sysi_year(const GenerationSettings& s) {
  // Returns the last SYSI year; SSSY begins the year after. A range of 1998 to 2010 gives 2005,
  // and 2014 to 2021 gives 2014, so SSSY then covers 2015 to 2021.
  return s.first_year <= 2005 ? std::min(2005, s.last_year) : s.first_year;
}

// ---------------------------------------------------------------------------------------------
// The generator's truth about every person.

namespace truth {
enum : std::size_t {
  PNR,
  ROLE,
  SEX,
  BIRTH,
  DEATH,
  MOTHER,
  FATHER,
  FAMILY,
  ARRIVAL,
  EMIGRATED,
  RETURNED,
  SCD_CATEGORY,
  SCD_CODE,
  SCD_ONSET,
  SCD_FIRST_RECORDED,
  SCD_FIRST_RECORDED_END,
  COUNT
};
std::vector<Field> fields() {
  return {named("", "pnr", "", ColType::Text), named("", "role", "", ColType::Text),
          named("", "sex", "", ColType::Number, true), named("", "birth_date", "", ColType::Date),
          named("", "death_date", "", ColType::Date), named("", "mother_pnr", "", ColType::Text),
          named("", "father_pnr", "", ColType::Text), named("", "family", "", ColType::Number, true),
          named("", "arrival_date", "", ColType::Date), named("", "emigration_date", "", ColType::Date),
          named("", "return_date", "", ColType::Date), named("", "scd_category", "", ColType::Text),
          named("", "scd_code", "", ColType::Text), named("", "scd_onset", "", ColType::Date),
          named("", "scd_first_recorded", "", ColType::Date),
          // The last day of that first contact: LPR2 dates its diagnoses by it.
          named("", "scd_first_recorded_end", "", ColType::Date)};
}
// Writes one row for every person, resident or not, straight from the model. Dates that do not
// apply are passed as kNoDay and end up missing.
void rows(const Context& ctx, RowSink& sink) {
  const Population& pop = ctx.pop;
  RowBuilder b(COUNT);
  std::vector<HospitalContact> contacts;
  for (std::size_t i = 0; i < pop.persons.size(); ++i) {
    const Person& p = pop.persons[i];
    const Family& fam = pop.families[static_cast<std::size_t>(p.family)];
    b.clear();
    b.view(PNR, p.id());
    b.view(ROLE, p.role == Role::Mother ? "mother" : p.role == Role::Father ? "father" : "child");
    b.number(SEX, p.sex);
    b.date(BIRTH, p.birth);
    b.date(DEATH, p.death);
    if (p.mother >= 0) b.view(MOTHER, person_at(pop, p.mother).id());
    if (p.father >= 0) b.view(FATHER, person_at(pop, p.father).id());
    b.number(FAMILY, p.family);
    b.date(ARRIVAL, pop.arrival(p));
    // Persons born after the family's departure get neither date. A family that stayed abroad has
    // returned at kNoDay, so the return cell is blank.
    if (fam.emigrated != kNoDay && p.birth <= fam.emigrated) {
      b.date(EMIGRATED, fam.emigrated);
      b.date(RETURNED, fam.returned);
    }
    if (p.has_scd()) {
      b.view(SCD_CATEGORY, scd_categories()[static_cast<std::size_t>(p.scd_category)].key);
      b.diagnosis(SCD_CODE, p.scd_icd10());
      b.date(SCD_ONSET, p.scd_onset);
      // Searches year by year from the onset, or from the first data year if the onset lies
      // earlier, and stops at the first year with a contact that carries a disease diagnosis.
      // Without such a contact both cells stay missing, although the person has a disease.
      const int from = std::max(ctx.settings.first_year, year_of(p.scd_onset));
      for (int y = from; y <= ctx.settings.last_year; ++y) {
        hospital_contacts(pop, ctx.streams, i, y, contacts);
        // Takes the first match in list order, so the result is the earliest contact only as long
        // as the contacts of a year are in date order. The inner search stops after c.diagnoses
        // entries, since the rest of the array is not in use.
        const auto hit = std::find_if(contacts.begin(), contacts.end(), [](const HospitalContact& c) {
          return std::any_of(c.diagnosis.begin(), c.diagnosis.begin() + c.diagnoses,
                             [](const Diagnosis& d) { return d.scd; });
        });
        if (hit != contacts.end()) {
          b.date(SCD_FIRST_RECORDED, hit->start);
          b.date(SCD_FIRST_RECORDED_END, hit->end);
          break;
        }
      }
    }
    b.emit(sink);
  }
}
}  // namespace truth

// The truth about each person's background: origin, the migration into the country, the
// labour-market and education status by year as the analysis groups them, and the birth facts as
// the birth register records them, in the analysis categories.
namespace background {
enum : std::size_t {
  PNR,
  ORIGIN,
  IE_TYPE,
  BEF_SNAPSHOTS,
  IMMIGRATION,
  ETHNICITY,
  SOCIO,
  EDUCATION,
  GEST_AGE,
  BIRTH_WEIGHT,
  PARITY,
  MULTIPLE,
  MATERNAL_AGE,
  MATERNAL_AGE_GROUP,
  APGAR,
  COUNT
};
std::vector<Field> fields() {
  // All columns start as CSV-only text in enum order; the few numbers and the date are then
  // retyped by position.
  std::vector<Field> f;
  for (sv name : {"pnr", "origin_country", "ie_type", "bef_snapshots", "immigration_date", "ethnicity_group",
                  "socio_groups", "education_groups", "gest_age_cat", "birth_weight_cat", "parity_cat",
                  "multiple_birth", "maternal_age_birth", "maternal_age_birth_group", "apgar_cat"}) {
    f.push_back(named("", name, "", ColType::Text));
  }
  f[ORIGIN].type = f[IE_TYPE].type = f[BEF_SNAPSHOTS].type = f[MATERNAL_AGE].type = ColType::Number;
  f[ORIGIN].integral = f[IE_TYPE].integral = f[BEF_SNAPSHOTS].integral = f[MATERNAL_AGE].integral = true;
  f[IMMIGRATION].type = ColType::Date;
  return f;
}

// The bounds are exclusive and must rise, because the first one above the value decides. With
// bounds 1500 and 2500, a value of 2499 falls in the second band and 2500 goes on to the next.
sv band(int value, std::initializer_list<std::pair<int, sv>> upper_bounds, sv last) {
  for (const auto& [below, label] : upper_bounds) {
    if (value < below) return label;
  }
  return last;
}

void rows(const Context& ctx, RowSink& sink) {
  const Population& pop = ctx.pop;
  const GenerationSettings& s = ctx.settings;
  // Counts the BEF files in which the person appears, using the same reference days as those
  // files.
  auto snapshots = [&](const Person& p) {
    int n = 0;
    for (int y = s.first_year; y <= s.last_year; ++y) n += pop.resident(p, bef_snapshot_day(y)) ? 1 : 0;
    return n;
  };
  // Requires the parent to appear in at least one BEF snapshot, since the parent's origin is
  // readable nowhere else. A missing father, index -1, counts as not seen.
  auto danish_and_seen = [&](std::int32_t parent) {
    return parent >= 0 && person_at(pop, parent).origin == kDenmark && snapshots(person_at(pop, parent)) > 0;
  };
  RowBuilder b(COUNT);
  std::string socio;
  std::string education;
  for (std::size_t i = 0; i < pop.persons.size(); ++i) {
    const Person& p = pop.persons[i];
    const Family& fam = pop.families[static_cast<std::size_t>(p.family)];
    b.clear();
    b.view(PNR, p.id());
    b.number(ORIGIN, p.origin);
    b.number(IE_TYPE, p.ie_type);
    b.number(BEF_SNAPSHOTS, snapshots(p));
    if (fam.immigrated != kNoDay && p.birth <= fam.immigrated) b.date(IMMIGRATION, fam.immigrated);
    if (p.role == Role::Child) {
      if (p.origin == kDenmark) {
        // A child of Danish origin is "danish" if both parents pass the test. One foreign,
        // unregistered or unseen parent makes it "mixed_background".
        b.view(ETHNICITY, danish_and_seen(p.mother) && danish_and_seen(p.father) ? "danish" : "mixed_background");
      } else {
        const auto countries = immigrant_countries();
        const bool western = std::any_of(countries.begin(), countries.end(),
                                         [&](const Country& c) { return c.code == p.origin && c.western; });
        const sv group = p.ie_type == 2 ? (western ? "western_immigrant" : "non_western_immigrant")
                                        : (western ? "western_descendant" : "non_western_descendant");
        b.view(ETHNICITY, group);
      }
    } else {
      socio.clear();
      education.clear();
      // Uses the same years and status days as the AKM and UDDF files, so an entry exists exactly
      // where such a row does. The two days differ, 30 November and 30 September, so a person who
      // arrives in between has a status but no education for that year.
      for (int y = s.first_year - s.background_lead; y <= s.last_year; ++y) {
        if (pop.resident(p, akm::status_day(y))) {
          if (!socio.empty()) socio += '|';
          // Builds a list such as 2014:working_studying|2015:temporarily_out, one entry per year
          // of residence.
          socio += fmt::format("{}:{}", y, akm::kKindGroups[akm::status_kind(ctx, i, y)]);
        }
        if (pop.resident(p, uddf::status_day(y))) {
          const auto a = uddf::attained(p, y);
          if (!education.empty()) education += '|';
          // Gives both the file's year and the year in which the validity starts, for example
          // 2018/2017:medium, because the UDDF row counts for the latter.
          education +=
              fmt::format("{}/{}:{}", y, year_of(a.valid_from),
                          uddf::unstated_source(i) ? sv("no_completed_or_missing") : uddf::kLevelGroups[a.level]);
        }
      }
      // Copied because both strings are reused for the next adult. An adult without any status day
      // in the country gets an empty text here, not a missing value.
      b.text(SOCIO, socio);
      b.text(EDUCATION, education);
    }
    if (mfr::in_register(p)) {
      const mfr::Recorded rec = mfr::recorded(ctx, i);
      // The bounds are whole weeks in days: 224 is 32 weeks, 259 is 37 and 294 is 42. A child born
      // at 258 days is thus still in 32_36w.
      b.view(GEST_AGE, band(p.gestational_days, {{224, "lt32w"}, {259, "32_36w"}, {294, "37_41w"}}, "42w_plus"));
      // An unstated weight leaves the category missing, while an unstated score of 99 becomes
      // "unknown" further down.
      if (rec.birth_weight != 9999) {
        b.view(BIRTH_WEIGHT,
               band(rec.birth_weight, {{1500, "lt1500g"}, {2500, "1500_2499g"}, {4000, "2500_3999g"}}, "4000_plus_g"));
      }
      b.view(PARITY, band(p.birth_order, {{2, "1"}, {3, "2"}}, "3_plus"));
      b.view(MULTIPLE, p.multiple_number != 0 ? "yes" : "no");
      const int mother_age = age_at(person_at(pop, p.mother).birth, p.birth);
      b.number(MATERNAL_AGE, mother_age);
      b.view(MATERNAL_AGE_GROUP,
             band(mother_age, {{20, "lt20"}, {25, "20_24"}, {30, "25_29"}, {35, "30_34"}, {40, "35_39"}}, "40_plus"));
      b.view(APGAR, rec.apgar5 > 10 ? "unknown" : band(rec.apgar5, {{4, "0_3"}, {7, "4_6"}}, "7_10"));
    }
    b.emit(sink);
  }
}
}  // namespace background

namespace stats {
enum : std::size_t { YEAR, POPULATION, COUNT_FIELD, SOURCE, COUNT };
std::vector<Field> fields() {
  return {named("", "year", "", ColType::Number, true), named("", "population", "", ColType::Text),
          named("", "count", "", ColType::Number, true), named("", "source", "", ColType::Text)};
}
// Counts residents directly from the model for each data year and writes two rows, all persons and
// children up to their sixth birthday. These totals do not contain the duplicates that BEF files
// can have.
void rows(const Context& ctx, RowSink& sink) {
  RowBuilder b(COUNT);
  for (int y = ctx.settings.first_year; y <= ctx.settings.last_year; ++y) {
    // Uses 1 December in every year, which equals the BEF reference day in even years; in odd
    // years BEF counts on 31 December, so the totals can differ slightly.
    const Day at = day_of(y, 12, 1);
    std::uint64_t total = 0;
    std::uint64_t young = 0;
    for (const Person& p : ctx.pop.persons) {
      if (!ctx.pop.resident(p, at)) continue;
      ++total;
      if (p.role == Role::Child && age_at(p.birth, at) <= 5) ++young;
    }
    for (auto [label, value] : {std::pair<sv, std::uint64_t>{"total", total}, {"children_0_5", young}}) {
      b.clear();
      b.number(YEAR, y);
      b.view(POPULATION, label);
      b.number(COUNT_FIELD, static_cast<double>(value));
      b.view(SOURCE, "syntetisk befolkning");
      b.emit(sink);
    }
  }
}
}  // namespace stats

}  // namespace

std::string_view form_name(Form f) {
  switch (f) {
    case Form::Sas7bdat:
      return "sas7bdat";
    case Form::Csv:
      return "csv";
    default:
      return "parquet";
  }
}

// Builds the list of files without producing any row. The functions capture their year by value,
// because they are called after the loops here have ended. Ranges in which the first year exceeds
// the last are empty and add no file.
std::vector<FileSpec> register_files(const GenerationSettings& s, bool inconsistent) {
  std::vector<FileSpec> out;
  // id_field is the position of the identifying column and defaults to the first; the column order
  // in each enum is chosen with that in mind or overridden here.
  auto add = [&](std::string reg, std::string stem, std::vector<Field> fields, std::vector<Form> in,
                 std::function<void(const Context&, RowSink&)> fn, std::size_t id_field = 0, bool compact = false) {
    out.push_back(
        FileSpec{std::move(reg), std::move(stem), std::move(fields), std::move(in), id_field, compact, std::move(fn)});
  };

  for (int y : years(s.first_year, s.last_year)) {
    // December snapshots; the name gives the reference date (1 or 31 December).
    const bool month_only = bef_month_only(y);
    const Day at = bef_snapshot_day(y);
    add("BEF", month_only ? fmt::format("BEF{}12", y) : fmt::format("BEF{}1231", y), bef::fields(), forms({S, C, P}),
        [at](const Context& c, RowSink& k) { bef::rows(c, k, at); });
  }
  add("VNDS", fmt::format("VNDS{}", s.last_year), vnds::fields(), forms({S, C}), vnds::rows);
  add("DOD", fmt::format("DOD{}", s.last_year), dod::fields(), forms({S, C}), dod::rows, 0, true);
  add("DODSAARS", fmt::format("DODSAARS{}", s.last_year), dodsaars::fields(), forms({S}), dodsaars::rows);
  add("DODSAASG", fmt::format("DODSAASG{}", s.last_year), dodsaasg::fields(), forms({S}), dodsaasg::rows);
  // Starts background_lead years before the data, the same range that background::rows walks.
  // Changing one range without the other would leave truth entries without a file.
  for (int y : years(s.first_year - s.background_lead, s.last_year)) {
    add("AKM", fmt::format("AKM{}", y), akm::fields(), forms({S, C, P}),
        [y](const Context& c, RowSink& k) { akm::rows(c, k, y); });
    add("UDDF", fmt::format("UDDF{}09", y), uddf::fields(), forms({S, C, P}),
        [y](const Context& c, RowSink& k) { uddf::rows(c, k, y); });
  }
  // Equals the default of PopulationOptions::child_birth_lead, so that every possible birth year
  // has a file. The two values have to change together.
  const int lead = 6;
  for (int y : years(s.first_year - lead, s.last_year)) {
    add("MFR", fmt::format("MFR{}", y), mfr::fields(), forms({S, C, P}),
        [y](const Context& c, RowSink& k) { mfr::rows(c, k, y); });
  }
  // The name of the identifying column differs between the four files and is indexed by population
  // number minus one.
  static constexpr sv kPopulationIds[] = {"CPR", "CPR", "PNR", "CPRNUMMER"};
  for (int k = 1; k <= 4; ++k) {
    add(fmt::format("POPULATION{}", k), fmt::format("POPULATION{}", k), population_files::fields(kPopulationIds[k - 1]),
        forms({S, P}), [k](const Context& c, RowSink& sink) { population_files::rows(c, sink, k); });
  }
  add("RELATIONSTABEL_POP2", "RELATIONSTABEL_POP2", population_files::relation_fields(false), forms({S, P}),
      [](const Context& c, RowSink& k) { population_files::relation_rows(c, k, false); });
  add("RELATIONSTABEL_POP4", "RELATIONSTABEL_POP4", population_files::relation_fields(true), forms({S, P}),
      [](const Context& c, RowSink& k) { population_files::relation_rows(c, k, true); });

  for (int y : years(s.first_year, std::min(s.last_year, s.lpr3_from - 1))) {
    add("LPR2_ADM", fmt::format("LPR_ADM{}", y), lpr2::adm_fields(), forms({S, P}),
        [y](const Context& c, RowSink& k) { lpr2::adm_rows(c, k, y); });
    add("LPR2_BES", fmt::format("LPR_BES{}", y), lpr2::bes_fields(), forms({S, P}),
        [y](const Context& c, RowSink& k) { lpr2::bes_rows(c, k, y); });
    add("LPR2_DIAG", fmt::format("LPR_DIAG{}", y), lpr2::diag_fields(), forms({S, P}),
        [y](const Context& c, RowSink& k) { lpr2::diag_rows(c, k, y); });
  }
  for (int y : years(std::max(s.first_year, s.lpr3_from), s.last_year)) {
    // Column 0 of this file is the contact key, so the position of the person number is given
    // explicitly.
    add(
        "LPR3_KONTAKTER", fmt::format("KONTAKTER_{}", y), lpr3::kontakter_fields(), forms({S, P}),
        [y](const Context& c, RowSink& k) { lpr3::kontakter_rows(c, k, y); }, lpr3::CPR);
    add("LPR3_KONTAKT", fmt::format("KONTAKT_{}", y), lpr3::kontakt_fields(), forms({S, P}),
        [y](const Context& c, RowSink& k) { lpr3::kontakt_rows(c, k, y); });
    add("LPR3_DIAGNOSER", fmt::format("DIAGNOSER_{}", y), lpr3::diagnoser_fields(), forms({S, P}),
        [y](const Context& c, RowSink& k) { lpr3::diagnoser_rows(c, k, y); });
    add("LPR3_DIAGNOSE", fmt::format("DIAGNOSE_{}", y), lpr3::diagnose_fields(), forms({S, P}),
        [y](const Context& c, RowSink& k) { lpr3::diagnose_rows(c, k, y); });
  }
  // Needs at least one LPR3 year. The extra file repeats the diagnoses of the last year under
  // another name.
  if (inconsistent && s.last_year >= s.lpr3_from) {
    // One DIAGNOSER file without its DIAGNOSE partner: the two lists no longer pair up.
    add("LPR3_DIAGNOSER", fmt::format("DIAGNOSER_{}_EFTERLEVERANCE", s.last_year), lpr3::diagnoser_fields(),
        forms({S, P}), [y = s.last_year](const Context& c, RowSink& k) { lpr3::diagnoser_rows(c, k, y); });
  }

  for (int y : years(s.first_year, s.last_year)) {
    add("LMDB", fmt::format("LMDB{}", y), lmdb::fields(), forms({S, C}),
        [y](const Context& c, RowSink& k) { lmdb::rows(c, k, y); });
    add("INDBERETNINGMEDPRIS", fmt::format("INDBERETNINGMEDPRIS{}", y), hospital::fields(), forms({S}),
        [y](const Context& c, RowSink& k) { hospital::rows(c, k, y, y); });
  }
  // The CSV form holds all years in one file, unlike the yearly SAS files above. The settings are
  // captured by value so that the function does not depend on the caller's object.
  add("INDBERETNINGMEDPRIS", "INDBERETNINGMEDPRIS", hospital::fields(), forms({C}),
      [s](const Context& c, RowSink& k) { hospital::rows(c, k, s.first_year, s.last_year); });
  add("LAEGEMIDDEL", "LAEGEMIDDEL", hospital::lookup_fields(), forms({S, C}), hospital::lookup_rows);

  const int sysi_last = last_sysi_year(s);
  for (int y : years(s.first_year, sysi_last)) {
    add("SYSI", fmt::format("SYSI{}", y), primary::fields(PrimarySource::Sysi), forms({S, C}),
        [y](const Context& c, RowSink& k) { primary::rows(c, k, y, PrimarySource::Sysi); });
  }
  // Begins right after the last SYSI year, so each year is written to exactly one of the two
  // registers. When that year is also the last data year, there is no SSSY file.
  for (int y : years(sysi_last + 1, s.last_year)) {
    add("SSSY", fmt::format("SSSY{}", y), primary::fields(PrimarySource::Sssy), forms({S, C}),
        [y](const Context& c, RowSink& k) { primary::rows(c, k, y, PrimarySource::Sssy); });
  }
  for (int y : years(s.first_year, s.last_year)) {
    add("SSKO", fmt::format("SSKO{}", y), primary::fields(PrimarySource::Ssko), forms({S, C}),
        [y](const Context& c, RowSink& k) { primary::rows(c, k, y, PrimarySource::Ssko); });
  }
  return out;
}

// Does not use the settings; stats::rows reads the years from the context when it runs.
FileSpec public_stats_file(const GenerationSettings&) {
  return FileSpec{"PUBLIC_STATS", "public_population_counts", stats::fields(), forms({C}), 0, false, stats::rows};
}

// The truth tables exist as CSV alone and are returned one by one, apart from register_files, so
// the list of registers does not contain them.
FileSpec truth_persons_file() {
  return FileSpec{"TRUTH", "persons", truth::fields(), forms({C}), 0, false, truth::rows};
}

FileSpec truth_background_file() {
  return FileSpec{"TRUTH", "background", background::fields(), forms({C}), 0, false, background::rows};
}

FileSpec truth_contacts_file() {
  return FileSpec{"TRUTH", "hospital_contacts", truth_contacts::fields(), forms({C}), 0, false, truth_contacts::rows};
}

}  // namespace synth_registers
