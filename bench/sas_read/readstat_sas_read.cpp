// ReadStat parsing a SAS7BDAT file with a value handler that visits every value, for
// comparison with sas_read: prints the row count and a checksum of the same kind.
//
//   readstat_sas_read FILE
#include "checksum.hpp"

#include <readstat.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

struct Sum : bench::Checksum {
  std::uint64_t rows = 0;
};

int on_value(int obs_index, readstat_variable_t* variable, readstat_value_t value, void* ctx) {
  auto* sum = static_cast<Sum*>(ctx);
  if (readstat_variable_get_index(variable) == 0) sum->rows = static_cast<std::uint64_t>(obs_index) + 1;
  if (readstat_value_is_system_missing(value) || readstat_value_is_tagged_missing(value)) {
    sum->add(1);
  } else if (readstat_value_type(value) == READSTAT_TYPE_STRING) {
    const char* s = readstat_string_value(value);
    sum->add(Sum::text_hash(s ? std::string_view(s) : std::string_view()));
  } else {
    sum->add(std::bit_cast<std::uint64_t>(readstat_double_value(value)));
  }
  return READSTAT_HANDLER_OK;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: readstat_sas_read FILE\n");
    return 2;
  }
  readstat_parser_t* parser = readstat_parser_init();
  readstat_set_value_handler(parser, on_value);
  Sum sum;
  readstat_error_t err = readstat_parse_sas7bdat(parser, argv[1], &sum);
  readstat_parser_free(parser);
  if (err != READSTAT_OK) {
    std::fprintf(stderr, "readstat_sas_read: %s\n", readstat_error_message(err));
    return 1;
  }
  std::printf("rows=%llu checksum=%016llx\n", static_cast<unsigned long long>(sum.rows),
              static_cast<unsigned long long>(sum.h));
  return 0;
}
