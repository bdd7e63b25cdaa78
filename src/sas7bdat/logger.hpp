#pragma once
// Parser warnings: problems the reader steps over (an impossible pointer, a subheader count
// larger than its page). Each is one line on standard error, written whole even when several
// readers run on different threads.
#include <string_view>

namespace sas7bdat {

// Writes the message and one line feed to standard error in a single locked write; no prefix.
void sas_warning(std::string_view message);

// Redirects warnings (tests, the fuzz target); nullptr restores standard error. Not meant to
// be changed while readers run.
using SasWarningSink = void (*)(std::string_view message, void* context);
void set_sas_warning_sink(SasWarningSink sink, void* context) noexcept;

}  // namespace sas7bdat
