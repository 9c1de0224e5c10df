// Test-build entry points for the library's replication-cluster checks.
#include "meshvale.hpp"
#include "pg/datum.hpp"
#include "pg/guard.hpp"

// Exposes four cluster checks to SQL, reading no arguments and passing on the library's answer
// unchanged: a boolean from the two predicates, text for the suffix and node group.
OVRA_SQL_FUNCTION(ovra_test_is_meshvale) { return BoolGetDatum(ovra::meshvale::is_meshvale()); }

OVRA_SQL_FUNCTION(ovra_test_is_meshvale_write_lead) {
  return BoolGetDatum(ovra::meshvale::is_meshvale_write_lead());
}

OVRA_SQL_FUNCTION(ovra_test_meshvale_suffix) { return ovra::pg::text_datum(ovra::meshvale::meshvale_suffix()); }

OVRA_SQL_FUNCTION(ovra_test_get_meshvale_node_group) {
  return ovra::pg::text_datum(ovra::meshvale::get_meshvale_node_group());
}
