// Reporting OVRAError.
#include "pg/report.hpp"

namespace ovra::pg {

void report_error(OVRAError&& error) {
  detail::Outcome out;
  {
    OVRAError owned = std::move(error);
    detail::fail_value(out, owned.message());
  }
  detail::report(out);
}

}  // namespace ovra::pg
