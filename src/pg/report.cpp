// Reporting OVRAError.
#include "pg/report.hpp"

namespace ovra::pg {

// Sends text to the server by two routes: an error is reduced to plain data and raised, other
// levels are reported through `call` and return.
void report_error(OVRAError&& error) {
  detail::Outcome out;
  {
    // Destroyed at the end of this block, because the raise below would skip its destructor.
    OVRAError owned = std::move(error);
    detail::fail_value(out, owned.message());
  }
  detail::report(out);
}

void report(int level, int sqlstate, const std::string& text) {
  if (!message_level_is_interesting(level)) return;
  const char* message = text.c_str();
  call([level, sqlstate, message] { ereport(level, errcode(sqlstate), errmsg_internal("%s", message)); });
}

}  // namespace ovra::pg
