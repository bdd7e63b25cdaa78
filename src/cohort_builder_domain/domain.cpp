// The component is mostly plain records; this unit gives its library an object file and checks
// that every header stands on its own.
#include "cohort_builder_domain/analysis_rows.hpp"
#include "cohort_builder_domain/cohort_table.hpp"
#include "cohort_builder_domain/component_panel.hpp"
#include "cohort_builder_domain/date_time.hpp"
#include "cohort_builder_domain/descriptive_row_types.hpp"
#include "cohort_builder_domain/dod.hpp"
#include "cohort_builder_domain/drug_rows.hpp"
#include "cohort_builder_domain/lpr_rows.hpp"
#include "cohort_builder_domain/scd_rows.hpp"
#include "cohort_builder_domain/vnds.hpp"

namespace cohort_builder_domain {

static_assert(variant_names(MigrationEventType{}).size() == 3);
static_assert(variant_names(SeverityMarker{}).size() == 4);

}  // namespace cohort_builder_domain
