// The databases the root worker visits, and a database's name by its OID.
#pragma once

#include "pg/postgres.hpp"

#include <string>
#include <vector>

namespace ovra::bgworker {

struct DatabaseEntry {
  Oid oid;
  std::string name;
};

// Every database that accepts connections and is not a template, in the order of a scan of
// pg_database. Inside a transaction.
std::vector<DatabaseEntry> list_all_databases();

// The database's name ("None" when no database has this OID), ill-formed UTF-8 replaced. Inside a
// transaction.
std::string database_name_from_oid(Oid db_oid);

// The name of the worker's own database, read once after connecting, in a transaction of its own.
std::string run_service(Oid db_oid);

}  // namespace ovra::bgworker
