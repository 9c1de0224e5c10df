// The database listing of the root worker.
#include "common/text/unicode.hpp"

#include "bgworker/databases.hpp"
#include "bgworker/transaction.hpp"
#include "pg/guard.hpp"

extern "C" {
#include "access/genam.h"
#include "access/htup_details.h"
#include "access/table.h"
#include "catalog/pg_database.h"
#include "commands/dbcommands.h"
#include "utils/rel.h"
}

namespace ovra::bgworker {

namespace {

// The defaults describe the end of the scan. The fields are copied out because a tuple is valid
// only until the scan moves on.
struct ScannedRow {
  bool end = true;
  Oid oid = InvalidOid;
  bool listed = false;
};

}  // namespace

std::vector<DatabaseEntry> list_all_databases() {
  Relation catalog = pg::call([] { return table_open(DatabaseRelationId, AccessShareLock); });
  // No index and no scan keys, so this walks the whole table; the null snapshot means a current
  // catalog snapshot.
  SysScanDesc scan = pg::call([catalog] { return systable_beginscan(catalog, InvalidOid, false, nullptr, 0, nullptr); });
  std::vector<DatabaseEntry> databases;
  for (;;) {
    ScannedRow row = pg::call([scan] {
      HeapTuple tuple = systable_getnext(scan);
      if (!HeapTupleIsValid(tuple)) return ScannedRow{};
      auto* database = reinterpret_cast<Form_pg_database>(GETSTRUCT(tuple));
      // template1, marked as a template, is therefore left out even though it accepts connections.
      return ScannedRow{false, database->oid, database->datallowconn && !database->datistemplate};
    });
    if (row.end) break;
    if (row.listed) databases.push_back({row.oid, database_name_from_oid(row.oid)});
  }
  // The scan has to end before its table is closed. The lock is released here too, not held until
  // the transaction ends.
  pg::call([scan, catalog] {
    systable_endscan(scan);
    table_close(catalog, AccessShareLock);
  });
  return databases;
}

std::string database_name_from_oid(Oid db_oid) {
  char* name = pg::call([db_oid] { return get_database_name(db_oid); });
  if (!name) return "None";
  // pg_database is shared by databases of different encodings, so a name's bytes need not be
  // UTF-8.
  std::string text = ovra::text::to_valid_utf8(name);
  pfree(name);
  return text;
}

std::string run_service(Oid db_oid) {
  return run_in_worker_transaction([db_oid] { return database_name_from_oid(db_oid); });
}

}  // namespace ovra::bgworker
