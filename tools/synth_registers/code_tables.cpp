/*
 * Holds the fixed tables as constexpr arrays and hands them out as spans without copying. The
 * arrays live as long as the program, so callers may keep pointers or row numbers into them.
 * Several tables are tied by position: the disease categories, their prescriptions and their
 * hospital products share one order, and a row moved in one must move in the others. The event
 * code draws by position as well, so even a plain reorder changes the generated data.
 */
#include "synth_registers/code_tables.hpp"

namespace synth_registers {
namespace {

using sv = std::string_view;

// Danish municipality codes with their region; weights roughly follow the populations.
constexpr Municipality kMunicipalities[] = {
    {101, 1084, 64}, {147, 1084, 10}, {151, 1084, 5},  {157, 1084, 7},  {159, 1084, 7},  {167, 1084, 5},
    {169, 1084, 5},  {173, 1084, 6},  {185, 1084, 4},  {217, 1084, 6},  {219, 1084, 5},  {230, 1084, 6},
    {400, 1084, 4},  {253, 1085, 5},  {259, 1085, 6},  {265, 1085, 9},  {316, 1085, 7},  {330, 1085, 8},
    {370, 1085, 8},  {376, 1085, 6},  {390, 1085, 5},  {410, 1083, 4},  {461, 1083, 20}, {479, 1083, 6},
    {510, 1083, 6},  {540, 1083, 7},  {561, 1083, 12}, {580, 1083, 6},  {607, 1083, 5},  {621, 1083, 9},
    {630, 1083, 11}, {615, 1082, 9},  {657, 1082, 9},  {661, 1082, 6},  {730, 1082, 10}, {740, 1082, 9},
    {746, 1082, 6},  {751, 1082, 35}, {760, 1082, 6},  {791, 1082, 10}, {787, 1081, 4},  {813, 1081, 6},
    {846, 1081, 4},  {851, 1081, 21}, {860, 1081, 6},
};

// Unlike the municipalities these rows carry no weight, so the table itself sets no shares.
// kDenmark is absent because the rows are foreign origins.
constexpr Country kCountries[] = {
    {5110, true},  {5120, true},  {5170, true},  {5180, true},  {5130, true},  {5432, false},
    {5436, false}, {5474, false}, {5476, false}, {5532, false}, {5599, false}, {5754, false},
};

// The leading D is part of the ICD-10 code, not the register's own prefix. The list has gaps: D62
// and D63 are absent, so a range test from D55 to D76 would accept more than this table does.
constexpr sv kBloodPrefixes[] = {"D55", "D56", "D57", "D58", "D59", "D60", "D61", "D64", "D65",
                                 "D66", "D67", "D68", "D69", "D70", "D71", "D72", "D73", "D76"};
// Each full code starts with one of the prefixes above, as D610 does with D61. A new code needs
// its prefix there too, or the diagnosis falls outside its own category.
constexpr sv kBloodCodes[] = {"D610", "D619", "D571", "D762", "D693", "D560"};
// Shares the letter D with the blood disorders but no prefix, so three characters are needed to
// tell the two categories apart.
constexpr sv kImmunePrefixes[] = {"D80", "D81", "D82", "D83", "D84", "D86", "D89"};
constexpr sv kImmuneCodes[] = {"D800", "D810", "D821", "D839", "D849"};
// E10 and E11 are absent, which is what lets E109 and E119 stand among the everyday diagnoses
// below.
constexpr sv kEndocrinePrefixes[] = {"E22", "E23", "E24", "E25", "E26", "E27", "E31", "E34", "E70", "E71", "E72", "E73",
                                     "E74", "E75", "E76", "E77", "E78", "E79", "E80", "E83", "E84", "E85", "E88"};
constexpr sv kEndocrineCodes[] = {"E250", "E700", "E840", "E230", "E740", "E771"};
// F84 comes from outside the G codes, so the first letter does not identify this category. F900
// and F329 in the everyday lists match no prefix here.
constexpr sv kNeuroPrefixes[] = {"F84", "G11", "G12", "G13", "G23", "G24", "G25", "G31",
                                 "G40", "G41", "G70", "G71", "G72", "G80", "G81", "G82"};
constexpr sv kNeuroCodes[] = {"G409", "G404", "G800", "G710", "F840", "G411", "G120"};
// I10 is not listed, so I109 can be an everyday adult diagnosis.
constexpr sv kCardioPrefixes[] = {"I27", "I42", "I43", "I50", "I81", "I82", "I83"};
constexpr sv kCardioCodes[] = {"I270", "I420", "I509", "I428"};
// Everyday airway codes such as J209 and J304 match none of these prefixes, although they share
// the letter J.
constexpr sv kRespPrefixes[] = {"J41", "J42", "J43", "J44", "J45", "J47", "J60", "J61", "J62", "J63",
                                "J64", "J65", "J66", "J67", "J68", "J69", "J70", "J84", "J96"};
constexpr sv kRespCodes[] = {"J459", "J450", "J470", "J841", "J961"};
constexpr sv kGastroPrefixes[] = {"K50", "K51", "K73", "K74", "K86", "K87", "K90"};
constexpr sv kGastroCodes[] = {"K500", "K509", "K510", "K519", "K743", "K900"};
constexpr sv kMuscPrefixes[] = {"M05", "M06", "M07", "M08", "M09", "M30", "M31", "M32", "M33",
                                "M34", "M35", "M40", "M41", "M42", "M43", "M45", "M46"};
constexpr sv kMuscCodes[] = {"M080", "M059", "M069", "M321", "M330", "M340", "M412"};
// N39 is among the gaps in this run, so N390 can serve in both everyday lists.
constexpr sv kRenalPrefixes[] = {"N01", "N02", "N03", "N04", "N05", "N06", "N07", "N08", "N11",
                                 "N12", "N13", "N14", "N15", "N16", "N18", "N19", "N20", "N21",
                                 "N22", "N23", "N24", "N25", "N26", "N27", "N28", "N29"};
constexpr sv kRenalCodes[] = {"N185", "N181", "N049", "N250", "N139"};
// P27 is the one prefix here that does not start with Q; P271 below depends on it.
constexpr sv kCongenitalPrefixes[] = {"P27", "Q01", "Q02", "Q03", "Q04", "Q05", "Q06", "Q07", "Q20", "Q21",
                                      "Q22", "Q23", "Q24", "Q25", "Q26", "Q27", "Q28", "Q30", "Q31", "Q32",
                                      "Q33", "Q34", "Q35", "Q36", "Q37", "Q38", "Q39", "Q40", "Q41", "Q42",
                                      "Q43", "Q44", "Q45", "Q60", "Q61", "Q62", "Q63", "Q64", "Q77", "Q78",
                                      "Q79", "Q80", "Q81", "Q82", "Q83", "Q84", "Q85", "Q86", "Q87", "Q89"};
constexpr sv kCongenitalCodes[] = {"Q210", "Q213", "Q250", "Q613", "Q052", "Q871", "P271", "Q359"};

// The row number is the category index that scd_prescriptions() and scd_hospital_products() take.
// The weights add up to 1.00, so each reads directly as a share: 0.20 is one child in five.
// Raising one means lowering another if they are to stay shares.
constexpr ScdCategory kScdCategories[] = {
    {"blood_disorders", 0.07, kBloodPrefixes, kBloodCodes, false},
    {"cardiovascular", 0.05, kCardioPrefixes, kCardioCodes, false},
    {"congenital", 0.16, kCongenitalPrefixes, kCongenitalCodes, true},
    {"endocrine", 0.08, kEndocrinePrefixes, kEndocrineCodes, false},
    {"gastrointestinal", 0.08, kGastroPrefixes, kGastroCodes, false},
    {"immune_system", 0.06, kImmunePrefixes, kImmuneCodes, false},
    {"musculoskeletal", 0.06, kMuscPrefixes, kMuscCodes, false},
    {"neurological", 0.20, kNeuroPrefixes, kNeuroCodes, false},
    {"renal", 0.06, kRenalPrefixes, kRenalCodes, false},
    {"respiratory", 0.18, kRespPrefixes, kRespCodes, false},
};

// None of these codes starts with a prefix from the disease tables, which keeps an everyday
// diagnosis from counting as a severe chronic disease. The event code draws uniformly, so each of
// the 24 entries has a chance of 1 in 24, and listing a code twice would double its chance.
constexpr sv kChildDiagnoses[] = {"J069", "J209", "J189", "A099", "R509", "S099", "S525", "T784",
                                  "H669", "L209", "Z038", "Z001", "R104", "B349", "K590", "R062",
                                  "J304", "E109", "F900", "S010", "T179", "N390", "H100", "J039"};
// The same rule against disease prefixes holds for these 16 codes. N390 is in the child list as
// well, which causes no clash because a person draws from one list only.
constexpr sv kAdultDiagnoses[] = {"M545", "S934", "I109", "K359", "J029", "R073", "F329", "N390",
                                  "K802", "O470", "Z000", "S626", "J019", "R519", "M179", "E119"};

// The last three numbers are pack_size, volume and price; price stays 0 because it applies to
// hospital products. Volume counts defined daily doses and need not follow the pack size: the 200
// doses of R03AC02 count as 25.
constexpr Product kChildPrescriptions[] = {
    {"J01CE02", "114322", "Kåvepenin", "100 ml (flaske)", 100, 5, 0},
    {"J01CA04", "055431", "Imadrax", "100 ml (flaske)", 100, 6, 0},
    {"R03AC02", "412304", "Ventoline", "200 dosis", 200, 25, 0},
    {"D07AB02", "167721", "Locoid", "30 g (tube)", 30, 15, 0},
    {"S01AA01", "010413", "Kloramfenikol \"DAK\"", "5 ml øjendråber", 5, 4, 0},
    {"N02BE01", "590517", "Panodil Junior", "100 ml (flaske)", 100, 3, 0},
    {"R06AE07", "034922", "Cetirizin \"Actavis\"", "100 stk. (blister)", 100, 100, 0},
    {"A06AD65", "378645", "Movicol Junior", "30 breve", 30, 15, 0},
    {"D06AX09", "471852", "Bactroban", "15 g (tube)", 15, 5, 0},
};
// An ATC code can occur in both everyday pools under different product numbers, as N02BE01 and
// J01CE02 do, so the number is what tells packages apart. For a multipack, pack_size is the total:
// 3 x 21 gives 63.
constexpr Product kAdultPrescriptions[] = {
    {"N02BE01", "024931", "Pamol", "100 stk. (blister)", 100, 33, 0},
    {"C09AA05", "430719", "Ramipril \"Sandoz\"", "100 stk. (blister)", 100, 100, 0},
    {"J01CE02", "155620", "Primcillin", "20 stk. (blister)", 20, 7, 0},
    {"N06AB06", "532018", "Zoloft", "100 stk. (blister)", 100, 100, 0},
    {"H03AA01", "095638", "Eltroxin", "100 stk. (glas)", 100, 67, 0},
    {"A10BA02", "396281", "Metformin \"Teva\"", "100 stk. (blister)", 100, 50, 0},
    {"G03AA07", "452603", "Microgynon", "3 x 21 stk.", 63, 84, 0},
    {"R06AX27", "190376", "Aerius", "30 stk. (blister)", 30, 30, 0},
    {"M01AE01", "016592", "Ipren", "30 stk. (blister)", 30, 8, 0},
    {"A02BC02", "511840", "Pantoprazol \"Krka\"", "56 stk. (blister)", 56, 56, 0},
};

// From here to kScdResp there is one small pool per category. None may be empty, because the event
// code draws an index below the pool size.
constexpr Product kScdBlood[] = {{"B03BB01", "222015", "Folsyre \"DAK\"", "100 stk.", 100, 100, 0},
                                 {"B03AA07", "062410", "Ferro Duretter", "100 stk.", 100, 50, 0}};
constexpr Product kScdCardio[] = {{"C03CA01", "048172", "Furix", "100 stk.", 100, 100, 0},
                                  {"C07AB07", "381046", "Emconcor", "100 stk.", 100, 100, 0}};
// C03CA01 repeats the cardiovascular row under the same product number. A change to a repeated
// product must be made in each copy, or one number would describe two different packages.
constexpr Product kScdCongenital[] = {{"C03CA01", "048172", "Furix", "100 stk.", 100, 100, 0},
                                      {"A11CC03", "450028", "Etalpha", "10 ml dråber", 10, 50, 0}};
// H03AA01 is also in the everyday adult pool with the same number and values.
constexpr Product kScdEndocrine[] = {{"H02AB09", "526874", "Hydrocortison \"Orion\"", "100 stk.", 100, 67, 0},
                                     {"H03AA01", "095638", "Eltroxin", "100 stk. (glas)", 100, 67, 0}};
constexpr Product kScdGastro[] = {{"A07EC02", "143290", "Mesasal", "100 stk.", 100, 33, 0},
                                  {"A07EA06", "175531", "Entocort", "100 stk.", 100, 100, 0}};
constexpr Product kScdImmune[] = {{"J01EE01", "013755", "Bactrim", "100 ml (flaske)", 100, 10, 0},
                                  {"J05AB01", "404517", "Aciclovir \"Mylan\"", "25 stk.", 25, 6, 0}};
constexpr Product kScdMusc[] = {{"L04AX03", "089512", "Methotrexat \"Orion\"", "10 stk.", 10, 40, 0},
                                {"M01AE02", "177301", "Naproxen \"Mylan\"", "100 stk.", 100, 50, 0}};
constexpr Product kScdNeuro[] = {{"N03AX14", "380618", "Keppra", "300 ml (flaske)", 300, 50, 0},
                                 {"N03AG01", "491157", "Deprakine", "100 stk.", 100, 33, 0}};
// A11CC03 is the same row as in the congenital pool.
constexpr Product kScdRenal[] = {{"C09AA02", "130662", "Enalapril \"Krka\"", "100 stk.", 100, 100, 0},
                                 {"A11CC03", "450028", "Etalpha", "10 ml dråber", 10, 50, 0}};
// Has three products where the other disease pools have two; each span carries its own length, so
// sizes may differ.
constexpr Product kScdResp[] = {{"R03BA02", "428130", "Pulmicort Turbuhaler", "200 dosis", 200, 50, 0},
                                {"R03AK06", "049877", "Seretide Diskus", "60 dosis", 60, 30, 0},
                                {"R03DC03", "557215", "Singulair", "28 stk. (blister)", 28, 28, 0}};
// Follows the row order of kScdCategories, not the order in which the prefix tables are declared:
// index 2 is congenital in both.
constexpr std::span<const Product> kScdPrescriptions[] = {kScdBlood,  kScdCardio, kScdCongenital, kScdEndocrine,
                                                          kScdGastro, kScdImmune, kScdMusc,       kScdNeuro,
                                                          kScdRenal,  kScdResp};

// The first ten rows are one per disease category, in category order. Row 10 is what
// hospital_drugs() gives a child without regard to disease, and rows 11 and 12 are the adult
// choices; it picks them by literal number, so a row inserted earlier would shift them. The price
// is a base that is varied per administration.
constexpr Product kHospitalProducts[] = {
    {"B02BD02", "812004", "Advate", "1000 IE pulver og solvens", 1, 1, 6200.0},
    {"C02KX01", "812117", "Tracleer", "32 mg dispergible tabletter", 56, 1, 950.5},
    {"J06BB16", "812230", "Synagis", "100 mg/ml injektionsvæske", 1, 1, 6900.0},
    {"H01AC01", "812343", "Genotropin", "12 mg cylinderampul", 1, 1, 2900.25},
    {"L04AB02", "812456", "Remicade", "100 mg pulver til infusionsvæske", 1, 1, 3500.0},
    {"J06BA02", "812569", "Privigen", "100 ml infusionsvæske", 1, 1, 7800.0},
    {"L04AB04", "812672", "Humira", "40 mg pen", 2, 1, 3100.0},
    {"M03AX01", "812785", "Botox", "100 enheder pulver", 1, 1, 1900.0},
    {"B03XA01", "812898", "Eprex", "10.000 IE/ml sprøjte", 6, 1, 1200.0},
    {"R03DX05", "812901", "Xolair", "150 mg injektionsvæske", 1, 1, 4300.0},
    {"J01DD04", "813014", "Ceftriaxon \"Fresenius Kabi\"", "2 g pulver", 10, 1, 95.0},
    {"N01AX10", "813127", "Propolipid", "20 ml emulsion", 5, 1, 40.0},
    {"L01BA01", "813230", "Methotrexat \"Accord\"", "25 mg/ml injektionsvæske", 1, 1, 120.0},
};
// Index into kHospitalProducts per category (scd_categories() order).
constexpr std::size_t kScdHospitalIndex[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};

// Contacts store a row number from this table, so reordering changes what a stored number means. A
// kind may be missing in a region: Surgical appears only in 1082, and Medical is absent from 1081
// and 1082. The picker then searches all regions, so each kind it asks for needs at least one row
// somewhere.
constexpr Department kDepartments[] = {
    {"6620218", "1301", "P01", DepartmentKind::Paediatric, 1084},
    {"6620220", "1301", "A02", DepartmentKind::PaediatricClinic, 1084},
    {"6620301", "1301", "F10", DepartmentKind::Obstetric, 1084},
    {"6630001", "1330", "FAM", DepartmentKind::Emergency, 1084},
    {"6630112", "1330", "M20", DepartmentKind::Medical, 1084},
    {"6630210", "1330", "B40", DepartmentKind::Paediatric, 1084},
    {"5160109", "7005", "B01", DepartmentKind::Paediatric, 1082},
    {"5160002", "7005", "AKM", DepartmentKind::Emergency, 1082},
    {"5160300", "7005", "K11", DepartmentKind::Surgical, 1082},
    {"5160401", "7005", "Y40", DepartmentKind::Obstetric, 1082},
    {"5160150", "7005", "B02", DepartmentKind::PaediatricClinic, 1082},
    {"4202120", "4202", "HCA", DepartmentKind::PaediatricClinic, 1083},
    {"4202001", "4202", "FAE", DepartmentKind::Emergency, 1083},
    {"4202300", "4202", "M08", DepartmentKind::Medical, 1083},
    {"4202210", "4202", "H02", DepartmentKind::Paediatric, 1083},
    {"4202400", "4202", "D03", DepartmentKind::Obstetric, 1083},
    {"8001210", "8001", "B04", DepartmentKind::Paediatric, 1081},
    {"8001002", "8001", "AKA", DepartmentKind::Emergency, 1081},
    {"8001220", "8001", "B05", DepartmentKind::PaediatricClinic, 1081},
    {"8001400", "8001", "G01", DepartmentKind::Obstetric, 1081},
    {"3800210", "3800", "B10", DepartmentKind::Paediatric, 1085},
    {"3800002", "3800", "FAA", DepartmentKind::Emergency, 1085},
    {"3800220", "3800", "B11", DepartmentKind::PaediatricClinic, 1085},
    {"3800400", "3800", "G12", DepartmentKind::Obstetric, 1085},
    {"3800300", "3800", "M30", DepartmentKind::Medical, 1085},
};

}  // namespace

// synthetic_analysis_cohort() builds a parallel list of weights from this span, so an index drawn
// by weight refers back to this order.
std::span<const Municipality> municipalities() { return kMunicipalities; }
std::span<const Country> immigrant_countries() { return kCountries; }
std::span<const ScdCategory> scd_categories() { return kScdCategories; }
std::span<const std::string_view> child_diagnoses() { return kChildDiagnoses; }
std::span<const std::string_view> adult_diagnoses() { return kAdultDiagnoses; }
std::span<const Product> child_prescriptions() { return kChildPrescriptions; }
std::span<const Product> adult_prescriptions() { return kAdultPrescriptions; }
// The category is not range checked and must be 0 to 9, so callers first make sure that the person
// has a disease.
std::span<const Product> scd_prescriptions(std::size_t category) { return kScdPrescriptions[category]; }
std::span<const Product> hospital_products() { return kHospitalProducts; }
// Views a single element of the full table, so a product taken from here is the very row that
// hospital_products() lists. The same 0 to 9 limit applies to the category.
std::span<const Product> scd_hospital_products(std::size_t category) {
  return std::span<const Product>(&kHospitalProducts[kScdHospitalIndex[category]], 1);
}
std::span<const Department> departments() { return kDepartments; }

}  // namespace synth_registers
