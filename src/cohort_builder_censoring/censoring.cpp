// Plain records; this unit gives the library an object file.
#include "cohort_builder_censoring/censoring.hpp"

namespace cohort_builder_censoring {

static_assert(variant_names(CensorReason{}).size() == 3);

}  // namespace cohort_builder_censoring
