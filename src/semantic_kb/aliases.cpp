// The SQL functions of semantic aliases: stored queries with named placeholders, defined with a
// description that a text-embedding model may embed, found by the meaning of that description and
// run by name. An alias query is checked with the raw parser when it is stored and again, wrapped,
// just before it runs; it runs in a read-only subtransaction that is always rolled back.
#include "common/json/text.hpp"
#include "common/semantic_kb/alias.hpp"
#include "common/semantic_kb/semantic_kb.hpp"

#include "model_cache/process.hpp"
#include "options.hpp"
#include "pg/datum.hpp"
#include "pg/interrupts.hpp"
#include "pg/jsonb.hpp"
#include "pg/srf.hpp"
#include "pipeline/catalog_sql.hpp"
#include "pipeline/pgvector.hpp"
#include "sql_check/sql_check.hpp"
#include "tools/containment.hpp"
#include "tools/placeholders.hpp"

#include <format>
#include <optional>
#include <string>
#include <vector>

namespace ovra::semantic_kb {
namespace {

using namespace catalog_sql;
using model_cache::ModelCacheManager;

// The bare unexpected converts to an expected of whatever value type the caller returns, so one
// helper serves them all.
std::unexpected<OVRAError> spi_failure(int rc) {
  return std::unexpected(OVRAError(pg::SpiError::result(SPI_result_code_string(rc))));
}

std::unexpected<OVRAError> generic(std::string text) {
  return std::unexpected(OVRAError(error::Generic{std::move(text)}));
}

std::unexpected<OVRAError> not_found(std::string_view name) {
  return generic(std::format("Semantic alias '{}' not found", name));
}

// A null still needs a type for its placeholder; the third field marks it null and the zero datum
// is not read.
pg::SpiParam null_text() { return {TEXTOID, Datum(0), true}; }

// Column `column` (1-based) of row `row` of the last result, pointing into SPI's memory.
Datum column_datum(uint64 row, int column, bool& is_null) {
  // For a type passed by reference the datum is a pointer into the row, so it must be used or
  // copied before that result is freed or its connection ends. Rows count from 0 while columns
  // count from 1.
  return pg::call([row, column, &is_null] {
    return SPI_getbinval(SPI_tuptable->vals[row], SPI_tuptable->tupdesc, column, &is_null);
  });
}

// The null test has to come before the read, since a null argument carries no usable datum. `n`
// counts from 0, and `arg` only names the argument in the message, as in: argument "name" must not
// be null.
std::expected<std::string, OVRAError> required_text(FunctionCallInfo fcinfo, int n, const char* arg) {
  if (PG_ARGISNULL(n)) return generic(std::format("argument \"{}\" must not be null", arg));
  return std::string(pg::text_arg(fcinfo, n));
}

// Keeps SQL NULL apart from an empty string: the first gives no value, the second an empty one.
// update relies on this to tell a column left alone from one set to an empty text.
std::optional<std::string> optional_text(FunctionCallInfo fcinfo, int n) {
  if (PG_ARGISNULL(n)) return std::nullopt;
  return std::string(pg::text_arg(fcinfo, n));
}

// The same rule as required_text for an int4 argument; the range is left to the caller, as
// check_top_k does for top_k.
std::expected<std::int32_t, OVRAError> required_int(FunctionCallInfo fcinfo, int n, const char* arg) {
  if (PG_ARGISNULL(n)) return generic(std::format("argument \"{}\" must not be null", arg));
  return PG_GETARG_INT32(n);
}

// The text of a query that runs as an alias is refused unless it only reads on its face; what it
// calls is stopped by the read-only subtransaction it runs in.
std::expected<void, OVRAError> check_alias_query(std::string_view sql) {
  // Two different refusals follow: a check that could not be completed passes its own error on,
  // while a completed check that says no becomes the InvalidParameters message.
  auto reads = sql_check::is_single_read_query(sql);
  if (!reads) return std::unexpected(std::move(reads.error()));
  if (!*reads)
    return std::unexpected(OVRAError(error::InvalidParameters{
        "alias query must be a single SELECT, VALUES, TABLE or WITH query without data-modifying parts"}));
  return {};
}

// A stored query is checked as the server will see it: its placeholders numbered.
std::expected<void, OVRAError> check_stored_query(std::string_view query) {
  // An empty object stands in for the arguments, which are not known yet, and only the rewritten
  // SQL is used. The check therefore covers the form of the query and not the values it will later
  // get.
  return check_alias_query(tools::transform_named_placeholders(query, json::Value::object()).sql);
}

// Lets create and update answer with a message that names the alias before they do any further
// work.
std::expected<bool, OVRAError> alias_exists(std::string_view name) {
  pg::Spi spi;
  const pg::SpiParam params[] = {text_param(name)};
  const int rc = spi.execute("SELECT EXISTS (SELECT 1 FROM ovra_internal.semantic_aliases WHERE name = $1)",
                             params, read_only_now());
  if (rc != SPI_OK_SELECT) return spi_failure(rc);
  // The boolean is read in its text form, where true is "t".
  return spi.rows() > 0 && spi.text(0, 1) == "t";
}

// The `params` argument: none when SQL NULL, else the strictly read list (empty for `[]`).
std::expected<std::optional<std::vector<AliasParam>>, OVRAError> params_arg(FunctionCallInfo fcinfo, int n) {
  // Three outcomes reach the caller: an error for unreadable JSON or a malformed list, no value
  // for SQL NULL, and a list that may be empty. create and update treat the last two alike when
  // the list is empty: create stores NULL, and update leaves the column as it is.
  if (PG_ARGISNULL(n)) return std::nullopt;
  auto value = pg::jsonb_to_value(PG_GETARG_DATUM(n));
  if (!value) return std::unexpected(OVRAError(std::move(value.error())));
  auto params = parse_alias_params(*value);
  if (!params) return std::unexpected(to_ovra_error(std::move(params.error())));
  return std::optional(std::move(*params));
}

std::string text_array_sql(const std::vector<std::string>& values) {
  // The server cannot infer an element type for a bare ARRAY[], so the empty list needs its cast.
  // A list of a and b gives ARRAY['a', 'b']::text[].
  if (values.empty()) return "ARRAY[]::text[]";
  std::string out = "ARRAY[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote_literal(values[i]);
  }
  return out + "]::text[]";
}

// The ovra.AliasParam[] constructor of a non-empty list, every text written by the server's literal
// quoting so that it is stored unchanged.
std::string build_params_sql_array(const std::vector<AliasParam>& params) {
  // A single parameter `id` of type `int4`, with no description and no enum values, gives
  // ARRAY[ROW('id', 'int4', NULL, NULL)::ovra.AliasParam]. The order inside ROW must follow the
  // fields of the composite type. Callers test for an empty list first, because this function
  // would then return an ARRAY[] without a type.
  std::string out = "ARRAY[";
  for (std::size_t i = 0; i < params.size(); ++i) {
    const AliasParam& p = params[i];
    if (i > 0) out += ", ";
    out += std::format("ROW({}, {}, {}, {})::ovra.AliasParam", quote_literal(p.name), quote_literal(p.param_type),
                       p.description ? quote_literal(*p.description) : std::string("NULL"),
                       p.enum_values ? text_array_sql(*p.enum_values) : std::string("NULL"));
  }
  return out + "]";
}

// Runs a writing or utility statement on a connection of its own. INSERT, UPDATE and SET each have
// a different success code, so only a negative code counts as failure.
std::expected<void, OVRAError> exec(const std::string& sql, std::span<const pg::SpiParam> params) {
  pg::Spi spi;
  const int rc = spi.execute(sql.c_str(), params, false);
  if (rc < 0) return spi_failure(rc);
  return {};
}

// The model is kept with its vector because vectors of different models cannot be compared: search
// only looks at rows whose model_name is the one it embeds with. The vector is in text form and is
// cast to the pgvector type in the statement.
struct Embedded {
  std::string model;
  std::string vector;
};

// The description's query-side embedding, as the search embeds its text; the cache lock is held
// for the call only.
std::expected<Embedded, OVRAError> embed_description(std::string model, std::string_view description) {
  // The lambda only borrows `model`, so the string may be moved into the result once the call has
  // returned.
  auto vector =
      model_cache::with_cache([&](ModelCacheManager& c) { return c.encode_text_query(model, description); });
  if (!vector) return std::unexpected(std::move(vector.error()));
  return Embedded{std::move(model), format_vector(*vector)};
}

// Everything that can be refused without a model is tested first: the name, the parameter list,
// then the query. The description is embedded only after those pass, so a bad call does not pay
// for an encoding.
std::expected<void, OVRAError> create(FunctionCallInfo fcinfo, const std::string& name,
                                      const std::string& description, const std::string& query) {
  auto exists = alias_exists(name);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (*exists) return generic(std::format("Semantic alias '{}' already exists", name));
  auto params = params_arg(fcinfo, 3);
  if (!params) return std::unexpected(std::move(params.error()));
  if (auto ok = check_stored_query(query); !ok) return ok;
  // Without a model argument both stay as they are: model_name and description_vector are stored
  // as NULL, and search then passes over the alias.
  std::optional<Embedded> embedded;
  std::string vector_cast = "NULL";
  if (auto model = optional_text(fcinfo, 4)) {
    auto e = embed_description(std::move(*model), description);
    if (!e) return std::unexpected(std::move(e.error()));
    embedded = std::move(*e);
    auto type = pgvector_qualified("vector");
    if (!type) return std::unexpected(std::move(type.error()));
    // $5 appears in the statement only on this path. The type name carries the schema pgvector is
    // installed in, so the cast does not depend on the search_path.
    vector_cast = "$5::" + *type;
  }
  // SQL NULL and an empty list are both stored as NULL. A filled list is written into the
  // statement as a literal and uses no placeholder, so the numbers $1 to $5 stay fixed.
  const std::string params_sql = *params && !(*params)->empty() ? build_params_sql_array(**params) : "NULL";
  const std::string sql = std::format(
      "INSERT INTO ovra_internal.semantic_aliases (name, description, query_text, params, model_name,"
      " description_vector) VALUES ($1, $2, $3, {}, $4, {})",
      params_sql, vector_cast);
  const pg::SpiParam values[] = {text_param(name), text_param(description), text_param(query),
                                 embedded ? text_param(embedded->model) : null_text(),
                                 embedded ? text_param(embedded->vector) : null_text()};
  // The span is cut to match the placeholders: with an embedding the text goes up to $5, without
  // one it ends at $4, which is then the null model name.
  return exec(sql, std::span(values, embedded ? 5 : 4));
}

// Changes only the columns whose arguments are given. Arguments are numbered as in create: 1 is
// the description, 2 the query and 3 the parameters.
std::expected<void, OVRAError> update(FunctionCallInfo fcinfo, const std::string& name) {
  auto exists = alias_exists(name);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return not_found(name);
  auto params = params_arg(fcinfo, 3);
  if (!params) return std::unexpected(std::move(params.error()));
  const auto description = optional_text(fcinfo, 1);
  const auto query = optional_text(fcinfo, 2);
  // A new query passes the same check as one stored by create, before any column is changed.
  if (query)
    if (auto ok = check_stored_query(*query); !ok) return ok;
  // Each value is pushed before its placeholder is written, so values.size() is its 1-based
  // number. With only a new query the statement reads SET query_text = $1 WHERE name = $2; with a
  // description as well, the name becomes $3.
  std::vector<std::string> assignments;
  std::vector<pg::SpiParam> values;
  if (description) {
    values.push_back(text_param(*description));
    assignments.push_back(std::format("description = ${}", values.size()));
  }
  if (query) {
    values.push_back(text_param(*query));
    assignments.push_back(std::format("query_text = ${}", values.size()));
  }
  // Written as a literal, so it adds an assignment without taking a placeholder number. An empty
  // list adds nothing.
  if (*params && !(*params)->empty()) assignments.push_back("params = " + build_params_sql_array(**params));
  // With nothing to change the call succeeds without a statement; a SET with no assignments would
  // be a syntax error.
  if (assignments.empty()) return {};
  std::string sql = "UPDATE ovra_internal.semantic_aliases SET ";
  for (std::size_t i = 0; i < assignments.size(); ++i) sql += (i > 0 ? ", " : "") + assignments[i];
  // The name goes in last, after all the assigned values, so that its number is the final count.
  values.push_back(text_param(name));
  sql += std::format(" WHERE name = ${}", values.size());
  return exec(sql, values);
}

// The alias's rows as JSON text (its numbers as the system's JSON values hold them), read in a
// read-only subtransaction that is rolled back once they are copied out: nothing the query calls
// can write, even in a transaction that already has.
std::expected<std::vector<std::string>, OVRAError> run_alias(const std::string& sql,
                                                             std::span<const pg::SpiParam> params) {
  // The connection is opened outside the discarded subtransaction. Rows leave the lambda as
  // std::string copies, which do not depend on the server memory that goes with the rollback.
  pg::Spi spi;
  return tools::run_discarded_read_only([&]() -> std::expected<std::vector<std::string>, OVRAError> {
    const int rc = spi.execute(sql.c_str(), params, read_only_now());
    if (rc < 0) return spi_failure(rc);
    SPITupleTable* table = SPI_tuptable;
    std::vector<std::string> rows;
    // A successful statement that produced no result table gives an empty list.
    if (!table) return rows;
    rows.reserve(spi.rows());
    for (uint64 i = 0; i < spi.rows(); ++i) {
      // Checked on the first row and then on each 1024th, so a large result can be cancelled while
      // it is being copied.
      if (i % 1024 == 0) pg::check_for_interrupts();
      bool is_null = false;
      const Datum value = column_datum(i, 1, is_null);
      // row_to_json gives no NULL; were there one, it would read as JSON null.
      const std::string_view row = is_null ? std::string_view("null") : pg::varlena_view(value);
      auto through = row_json_through_values(row);
      // Refused where the JSON reader refuses the row (nesting too deep, a number beyond the
      // doubles): with the reader's own error.
      if (!through) {
        // The row is parsed a second time only to obtain the reader's own error. If that reader
        // accepts the row, the refusal is reported as the recursion limit.
        auto read = json::parse(row);
        return std::unexpected(
            OVRAError(read ? json::Error("recursion limit exceeded") : std::move(read.error())));
      }
      rows.push_back(std::move(*through));
    }
    // By now `rows` owns copies of everything, so the server's copy of the result can go.
    pg::call([table] { SPI_freetuptable(table); });
    return rows;
  });
}

// Turns one JSON argument into a typed parameter: null becomes a null of type text, a boolean
// becomes bool, and a value of the text kind is sent as text. A query that needs such a value as
// another type has to cast its placeholder.
pg::SpiParam bound_param(const json::Value& value) {
  const BoundValue bound = bind_json_value(value);
  switch (bound.kind) {
    case BoundValue::Kind::null:
      return null_text();
    case BoundValue::Kind::boolean:
      return {BOOLOID, BoolGetDatum(bound.boolean)};
    case BoundValue::Kind::text:
      break;
  }
  return {TEXTOID, pg::text_result(bound.text)};
}

// Fetches the stored text, numbers its placeholders against the arguments, wraps it to yield JSON,
// checks the result and runs it. Argument 1 holds the values and argument 2 an optional role.
std::expected<std::vector<std::string>, OVRAError> execute(FunctionCallInfo fcinfo, const std::string& name) {
  std::string query;
  {
    // The block ends this connection before the later steps open theirs; the query text has been
    // copied out by then.
    pg::Spi spi;
    const pg::SpiParam params[] = {text_param(name)};
    const int rc = spi.execute(
        "SELECT query_text FROM ovra_internal.semantic_aliases WHERE name OPERATOR(pg_catalog.=) $1", params,
        read_only_now());
    if (rc != SPI_OK_SELECT || spi.rows() == 0) return not_found(name);
    query = spi.text(0, 1).value_or("");
  }
  // Position i in this list is bound to $i+1, so the order that transform_named_placeholders
  // returns must be kept.
  std::vector<pg::SpiParam> values;
  if (!PG_ARGISNULL(1)) {
    auto args = pg::jsonb_to_value(PG_GETARG_DATUM(1));
    if (!args) return std::unexpected(OVRAError(std::move(args.error())));
    // Placeholders are numbered only against an object; with any other value they stay as written.
    if (args->is_object()) {
      tools::PositionalStatement positional = tools::transform_named_placeholders(query, *args);
      query = std::move(positional.sql);
      values.reserve(positional.values.size());
      for (const json::Value& v : positional.values) values.push_back(bound_param(v));
    }
  }
  // The whole-row reference t.*: a bare t would be the alias query's own column where it has one
  // of that name.
  const std::string sql = std::format("SELECT pg_catalog.row_to_json(t.*) FROM ({}) AS t", query);
  // The check runs on the wrapped text because that is what run_alias executes. A stored query is
  // sound on its own only if it is still a single reading query inside the parentheses.
  if (auto ok = check_alias_query(sql); !ok) return std::unexpected(std::move(ok.error()));
  // The role is set after the alias has been read and checked, so the lookup itself uses the
  // caller's rights. SET takes no bound parameters, hence the quoted identifier. It runs before
  // the subtransaction of run_alias begins, so the rollback there does not undo it.
  if (auto role = optional_text(fcinfo, 2))
    if (auto ok = exec("SET LOCAL ROLE " + quote_ident(*role), {}); !ok)
      return std::unexpected(std::move(ok.error()));
  return run_alias(sql, values);
}

// Refuses zero and negative counts with a message that says how to correct the call; 1 is the
// smallest accepted value.
std::expected<void, OVRAError> check_top_k(std::int32_t top_k) {
  if (top_k >= 1) return {};
  return std::unexpected(OVRAError(error::InvalidParameters{std::format(
      "top_k (the number of results to return) must be at least 1, got {}. Pass a positive integer, e.g. top_k => 5.",
      top_k)}));
}

// One search hit, copied out of the result so that it can outlive the connection.
struct Found {
  std::string name, query_text;
  double similarity;
};

// Reads and validates the arguments before embedding the text, since the encoding is the costly
// step. Argument 2, the lowest similarity wanted, is the only one that may be NULL.
std::expected<std::vector<Found>, OVRAError> search(FunctionCallInfo fcinfo) {
  auto model = required_text(fcinfo, 0, "model");
  if (!model) return std::unexpected(std::move(model.error()));
  auto text = required_text(fcinfo, 1, "query_text");
  if (!text) return std::unexpected(std::move(text.error()));
  auto top_k = required_int(fcinfo, 3, "top_k");
  if (!top_k) return std::unexpected(std::move(top_k.error()));
  auto offset = required_int(fcinfo, 4, "offset");
  if (!offset) return std::unexpected(std::move(offset.error()));
  if (auto ok = check_top_k(*top_k); !ok) return std::unexpected(std::move(ok.error()));
  // Uses the same encoder as embed_description, which makes this vector comparable with the stored
  // ones of the same model.
  auto vector =
      model_cache::with_cache([&](ModelCacheManager& c) { return c.encode_text_query(*model, *text); });
  if (!vector) return std::unexpected(std::move(vector.error()));
  auto schema = pgvector_schema();
  if (!schema) return std::unexpected(std::move(schema.error()));
  const std::string vs = quote_ident(*schema);
  // pgvector's <=> is the cosine distance, so subtracting it from 1 gives a similarity: a distance
  // of 0.25 becomes 0.75. Both operator and type carry pgvector's schema, so they resolve whatever
  // the search_path is.
  const std::string similarity = std::format("1 - (description_vector OPERATOR({}.<=>) $1::{}.vector)", vs, vs);
  // The expression appears twice because WHERE cannot refer to an output column, while ORDER BY
  // can. A null $3 turns the threshold off; with 0.8, a row at distance 0.15 stays (0.85) and one
  // at 0.3 goes (0.7).
  const std::string sql = std::format(
      "SELECT name, query_text, {} AS similarity FROM ovra_internal.semantic_aliases"
      " WHERE description_vector IS NOT NULL AND model_name = $2 AND ($3::float8 IS NULL OR {} >= $3)"
      " ORDER BY similarity DESC LIMIT $4 OFFSET $5",
      similarity, similarity);
  // In the order of $1 to $5. An absent threshold is still sent, as a float8 null, because the
  // statement tests $3 itself.
  const pg::SpiParam params[] = {text_param(format_vector(*vector)), text_param(*model),
                                 PG_ARGISNULL(2) ? pg::SpiParam{FLOAT8OID, Datum(0), true}
                                                 : pg::SpiParam{FLOAT8OID, PG_GETARG_DATUM(2)},
                                 int4_param(*top_k), int4_param(*offset)};
  pg::Spi spi;
  const int rc = spi.execute(sql.c_str(), params, read_only_now());
  if (rc != SPI_OK_SELECT) return spi_failure(rc);
  std::vector<Found> out;
  out.reserve(spi.rows());
  for (uint64 i = 0; i < spi.rows(); ++i) {
    bool is_null = false;
    const Datum d = column_datum(i, 3, is_null);
    // The names are read as text, but the similarity is taken in binary form, which avoids a trip
    // through decimal text.
    out.push_back({spi.text(i, 1).value_or(""), spi.text(i, 2).value_or(""), is_null ? 0.0 : DatumGetFloat8(d)});
  }
  return out;
}

// Converts the module's error type into the failed result that a SQL function returns; the
// wrappers below send their errors through it.
pg::Result fail(const OVRAError& e) { return std::unexpected(pg::ErrorValue(e)); }

}  // namespace
}  // namespace ovra::semantic_kb

using namespace ovra;
using namespace ovra::semantic_kb;

// Checks the three required arguments here and leaves arguments 3 and 4, the parameter list and
// the model, to create, which reads them from the same call. Returns the name of the new alias.
OVRA_SQL_FUNCTION(create_semantic_alias_wrapper) {
  auto name = required_text(fcinfo, 0, "name");
  if (!name) return fail(name.error());
  auto description = required_text(fcinfo, 1, "description");
  if (!description) return fail(description.error());
  auto query = required_text(fcinfo, 2, "query_text");
  if (!query) return fail(query.error());
  if (auto ok = create(fcinfo, *name, *description, *query); !ok) return fail(ok.error());
  return pg::text_datum(*name);
}

// Only the name is required; update reads the remaining arguments itself, and a NULL among them
// means no change.
OVRA_SQL_FUNCTION(update_semantic_alias_wrapper) {
  auto name = required_text(fcinfo, 0, "name");
  if (!name) return fail(name.error());
  if (auto ok = update(fcinfo, *name); !ok) return fail(ok.error());
  return Datum(0);
}

// Returns exactly one row of name, description, query text and parameters as JSONB. An unknown
// alias is an error and not an empty result.
OVRA_SQL_FUNCTION(get_semantic_alias_wrapper) {
  auto name = required_text(fcinfo, 0, "alias_name");
  if (!name) return fail(name.error());
  pg::Tuplestore out(fcinfo);
  pg::Spi spi;
  const pg::SpiParam params[] = {catalog_sql::text_param(*name)};
  // WITH ORDINALITY numbers the parameters so that the JSON array keeps their stored order. For an
  // alias stored without parameters unnest gives no rows, and jsonb_agg over none is NULL, so that
  // column is NULL and not an empty array.
  const int rc = spi.execute(
      "SELECT a.name, a.description, a.query_text,"
      " (SELECT jsonb_agg(jsonb_build_object('name', p.name, 'param_type', p.param_type,"
      "   'description', p.description, 'enum_values', to_jsonb(p.enum_values)) ORDER BY p.ord)"
      "  FROM unnest(a.params) WITH ORDINALITY AS p(name, param_type, description, enum_values, ord))"
      " FROM ovra_internal.semantic_aliases a WHERE a.name = $1",
      params, catalog_sql::read_only_now());
  if (rc != SPI_OK_SELECT) return fail(OVRAError(pg::SpiError::result(SPI_result_code_string(rc))));
  if (spi.rows() == 0) return fail(not_found(*name).error());
  Datum values[4];
  bool nulls[4];
  for (int c = 0; c < 4; ++c)
    values[c] = column_datum(0, c + 1, nulls[c]);
  // The row is copied into the result store before the connection, which owns it, ends.
  out.put(values, nulls);
  return pg::Tuplestore::done();
}

// Lists the aliases by name, with the number of their parameters in place of the parameters
// themselves. The cardinality of a NULL array is NULL, which COALESCE turns into 0.
OVRA_SQL_FUNCTION(get_semantic_aliases_wrapper) {
  pg::Tuplestore out(fcinfo);
  pg::Spi spi;
  const int rc = spi.execute(
      "SELECT name, description, query_text, COALESCE(cardinality(params), 0)"
      " FROM ovra_internal.semantic_aliases ORDER BY name",
      {}, catalog_sql::read_only_now());
  if (rc != SPI_OK_SELECT) return fail(OVRAError(pg::SpiError::result(SPI_result_code_string(rc))));
  for (uint64 i = 0; i < spi.rows(); ++i) {
    Datum values[4];
    bool nulls[4];
    for (int c = 0; c < 4; ++c)
      values[c] = column_datum(i, c + 1, nulls[c]);
    // As in the function above, the datums still belong to the connection, so each row is stored
    // while it is open.
    out.put(values, nulls);
  }
  return pg::Tuplestore::done();
}

OVRA_SQL_FUNCTION(delete_semantic_alias_wrapper) {
  auto name = required_text(fcinfo, 0, "name");
  if (!name) return fail(name.error());
  pg::Spi spi;
  const pg::SpiParam params[] = {catalog_sql::text_param(*name)};
  // Counting the rows deleted inside a CTE makes the outer statement a SELECT, so one call both
  // deletes and tells whether the alias existed. The read-only flag is false because the statement
  // writes.
  const int rc = spi.execute(
      "WITH d AS (DELETE FROM ovra_internal.semantic_aliases WHERE name = $1 RETURNING 1) SELECT count(*) FROM d",
      params, false);
  if (rc != SPI_OK_SELECT) return fail(OVRAError(pg::SpiError::result(SPI_result_code_string(rc))));
  // A count of "0" means no alias had that name, which is reported as an error.
  if (spi.rows() == 0 || spi.text(0, 1).value_or("0") == "0") return fail(not_found(*name).error());
  return Datum(0);
}

// The hits are already plain copies in similarity order, and the store keeps that order.
OVRA_SQL_FUNCTION(search_semantic_aliases_wrapper) {
  auto found = search(fcinfo);
  if (!found) return fail(found.error());
  pg::Tuplestore out(fcinfo);
  for (const Found& f : *found) {
    const Datum values[] = {pg::text_datum(f.name), pg::text_datum(f.query_text), Float8GetDatum(f.similarity)};
    const bool nulls[] = {false, false, false};
    out.put(values, nulls);
  }
  return pg::Tuplestore::done();
}

// The alias has run and been rolled back by the time the result store is made; only the JSON texts
// remain to be converted.
OVRA_SQL_FUNCTION(execute_semantic_alias_wrapper) {
  auto name = required_text(fcinfo, 0, "alias_name");
  if (!name) return fail(name.error());
  auto rows = execute(fcinfo, *name);
  if (!rows) return fail(rows.error());
  // Each row becomes JSONB, its text going as soon as it is read.
  pg::Tuplestore out(fcinfo);
  for (std::size_t i = 0; i < rows->size(); ++i) {
    if (i % 1024 == 0) pg::check_for_interrupts();
    const Datum value = pg::text_to_jsonb((*rows)[i]);
    // Swapping with an empty temporary releases the string's buffer, where clear() would keep it.
    // Together with the pfree below, this keeps the texts and the converted rows from piling up
    // side by side in a large result.
    std::string().swap((*rows)[i]);
    out.put(value);
    pfree(DatumGetPointer(value));
  }
  return pg::Tuplestore::done();
}
