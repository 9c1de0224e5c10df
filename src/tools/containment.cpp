// The subtransaction primitives of contained work, each through the boundary guard.
#include "tools/containment.hpp"

extern "C" {
#include "utils/guc.h"
}

namespace ovra::tools {

// Wraps the server's subtransaction calls in the guard and inspects caught errors, whose data must
// be freed last, after the propagate decision and the message copy.
void begin_internal_subtransaction() {
  pg::call([] { BeginInternalSubTransaction(nullptr); });
}

void release_current_subtransaction() {
  pg::call([] { ReleaseCurrentSubTransaction(); });
}

void rollback_current_subtransaction() {
  pg::call([] { RollbackAndReleaseCurrentSubTransaction(); });
}

void set_transaction_read_only() {
  // GUC_ACTION_LOCAL confines the setting to the current transaction level, so rolling a
  // subtransaction back restores the previous value.
  pg::call([] {
    (void)set_config_option("transaction_read_only", "on", PGC_USERSET, PGC_S_SESSION, GUC_ACTION_LOCAL, true, 0, false);
  });
}

std::string caught_error_message(const pg::ServerError& error) {
  // Missing error data and a null message both take the placeholder, since std::string cannot be
  // built from null.
  const char* message = error.data() ? error.data()->message : nullptr;
  return message ? std::string(message) : std::string("<null error message>");
}

bool must_propagate(const pg::ServerError& error) noexcept {
  // Compares the class, so 57014 and 57P01 both match; an error without data does not.
  return error.data() && ERRCODE_TO_CATEGORY(error.data()->sqlerrcode) == ERRCODE_OPERATOR_INTERVENTION;
}

namespace detail {
// Leaves `error` with a dangling data pointer, so it must not be read afterwards.
void forget(const pg::ServerError& error) noexcept {
  if (error.data()) FreeErrorData(error.data());
}
}  // namespace detail

}  // namespace ovra::tools
