// Test-build entry points that exercise the C++/PostgreSQL boundary itself.
#include "pg/datum.hpp"
#include "pg/guard.hpp"
#include "pg/spi.hpp"
#include "pg/subtransaction.hpp"

#include <stdexcept>
#include <string>
#include <thread>

namespace {

// Counts destructor runs, so a test can see that unwinding reached the objects below a failure.
int destroyed = 0;

struct Tracked {
  Tracked() = default;
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  ~Tracked() { ++destroyed; }
};

}  // namespace

OVRA_SQL_FUNCTION(ovra_test_throw_under_raii) {
  Tracked outer;
  std::string owned(256, 'x');
  Tracked inner;
  throw std::runtime_error("boom from C++ (" + std::to_string(owned.size()) + " bytes held)");
}

OVRA_SQL_FUNCTION(ovra_test_server_error_under_raii) {
  Tracked outer;
  std::string input(ovra::pg::text_arg(fcinfo, 0));
  Tracked inner;
  const char* c = input.c_str();
  return ovra::pg::call([c] { return DirectFunctionCall1(int4in, CStringGetDatum(c)); });
}

OVRA_SQL_FUNCTION(ovra_test_error_value) {
  Tracked guard;
  return std::unexpected(ovra::pg::ErrorValue(std::string(ovra::pg::text_arg(fcinfo, 0))));
}

OVRA_SQL_FUNCTION(ovra_test_take_destroyed) {
  int n = destroyed;
  destroyed = 0;
  return Int32GetDatum(n);
}

// Calls the server from a second thread and returns what the boundary said.
OVRA_SQL_FUNCTION(ovra_test_server_call_off_thread) {
  std::string outcome = "the call went through";
  std::thread t([&] {
    try {
      ovra::pg::call([] { return palloc(1); });
    } catch (const std::logic_error& e) {
      outcome = e.what();
    }
  });
  t.join();
  return ovra::pg::text_datum(outcome);
}

// Runs `ok` and then `failing` each in a subtransaction; returns the SQLSTATE and message that the
// second raised, while the first one's effects remain.
OVRA_SQL_FUNCTION(ovra_test_subtransactions) {
  std::string ok(ovra::pg::text_arg(fcinfo, 0));
  std::string failing(ovra::pg::text_arg(fcinfo, 1));
  ovra::pg::Spi spi;
  ovra::pg::in_subtransaction([&] { spi.execute(ok.c_str()); });
  std::string caught = "no error";
  try {
    ovra::pg::in_subtransaction([&] { spi.execute(failing.c_str()); });
  } catch (const ovra::pg::ServerError& e) {
    caught = std::string(unpack_sql_state(e.sqlstate())) + ": " + e.what();
  }
  return ovra::pg::text_datum(caught);
}

// Returns the first column of the first row of `sql` run read-only with one text parameter.
OVRA_SQL_FUNCTION(ovra_test_spi_one) {
  std::string sql(ovra::pg::text_arg(fcinfo, 0));
  Datum param = PG_GETARG_DATUM(1);
  ovra::pg::Spi spi;
  ovra::pg::SpiParam p{TEXTOID, param, PG_ARGISNULL(1)};
  spi.execute(sql.c_str(), {&p, 1}, true, 1);
  if (spi.rows() == 0) return std::unexpected(ovra::pg::ErrorValue("no row"));
  auto value = spi.text(0, 1);
  if (!value) PG_RETURN_NULL();
  return ovra::pg::text_datum(*value);
}
