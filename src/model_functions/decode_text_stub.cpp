// Entry points of decode_text and decode_text_batch, bound by the install script; text generation
// through models is not built into the library yet.
#include "pg/guard.hpp"

namespace {
constexpr const char* NOT_BUILT = "text generation is not available in this build of ovra";
}  // namespace

OVRA_SQL_FUNCTION(decode_text_extern_wrapper) {
  return std::unexpected(ovra::pg::ErrorValue(NOT_BUILT));
}

OVRA_SQL_FUNCTION(decode_text_batch_extern_wrapper) {
  return std::unexpected(ovra::pg::ErrorValue(NOT_BUILT));
}
