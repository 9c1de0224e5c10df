// The listings of the tools hub: the native catalogue as rows, every tool of ovra.tools as a model
// tool descriptor, and the native-name test of the registries' reserved-name trigger.
#include "pg/spi_error.hpp"
#include "tools/descriptor.hpp"
#include "tools/native_catalogue.hpp"

#include "pg/datum.hpp"
#include "pg/interrupts.hpp"
#include "pg/jsonb.hpp"
#include "pg/spi.hpp"
#include "pg/srf.hpp"

extern "C" {
#include "access/transam.h"
}

#include <vector>

namespace tools = ovra::tools;

namespace {

// Interrupts are polled while a long listing is converted, so a cancel or statement_timeout ends it
// midway.
constexpr std::size_t rows_between_interrupt_checks = 1024;

// SQL NULL comes back as nullopt, so each caller picks its own substitute: get_mcp_tools_wrapper
// turns a missing name or tool_type into an empty string but keeps a missing description absent.
// The bytes are copied into the returned string, so the result does not depend on the row staying
// in memory. Columns count from 1, as SPI does.
std::optional<std::string> text_column(HeapTuple row, TupleDesc desc, int column) {
  bool is_null = false;
  const Datum value = ovra::pg::call([&] { return SPI_getbinval(row, desc, column, &is_null); });
  if (is_null) return std::nullopt;
  return std::string(ovra::pg::varlena_view(value));
}

}  // namespace

OVRA_SQL_FUNCTION(list_native_tools_wrapper) {
  ovra::pg::Tuplestore out(fcinfo);
  const Datum tool_type = ovra::pg::text_datum("native_tool");
  for (const auto& tool : tools::NATIVE_TOOLS) {
    const Datum values[] = {ovra::pg::text_datum(tool.name), ovra::pg::text_datum(tool.description), tool_type,
                            ovra::pg::value_to_jsonb(ovra::json::to_value(tools::param_views(tool))),
                            BoolGetDatum(tool.read_only), Datum(0)};
    // The sixth column has no value for a native tool: its null flag is set and the Datum(0)
    // beside it is only a placeholder. Both arrays must keep the same column order.
    const bool nulls[] = {false, false, false, false, false, true};
    out.put(values, nulls);
  }
  return ovra::pg::Tuplestore::done();
}

OVRA_SQL_FUNCTION(is_native_tool_name_wrapper) {
  return BoolGetDatum(tools::find_native_tool(ovra::pg::text_arg(fcinfo, 0)) != nullptr);
}

OVRA_SQL_FUNCTION(get_mcp_tools_wrapper) {
  std::vector<tools::ToolRow> rows;
  {
    ovra::pg::Spi spi;
    // A transaction without an id has written nothing, so the query can run read-only on the
    // snapshot already in use. Once an id exists, SPI runs it read-write and takes a fresh
    // snapshot, so that tools registered earlier by the same command are listed too. Asking with
    // the IfAny form does not itself assign an id.
    const bool read_only = !TransactionIdIsValid(GetTopTransactionIdIfAny());
    const int rc = spi.execute("SELECT name, description, tool_type, params FROM ovra.tools", {}, read_only);
    if (rc < 0) return std::unexpected(ovra::pg::ErrorValue(ovra::pg::SpiError::result(SPI_result_code_string(rc))));
    SPITupleTable* table = SPI_tuptable;
    rows.reserve(spi.rows());
    for (uint64 i = 0; i < spi.rows(); ++i) {
      // Polls at rows 0, 1024, 2048 and so on, so even a one-row listing polls once.
      if (i % rows_between_interrupt_checks == 0) ovra::pg::check_for_interrupts();
      // A return inside the lambda leaves only the lambda, so a conversion failure is handed out
      // as its message and raised below; nullopt means that the row was stored. A NULL params
      // column leaves tool.params as it was constructed.
      auto failed = spi.in_own_memory([&]() -> std::optional<std::string> {
        HeapTuple row = table->vals[i];
        tools::ToolRow tool;
        tool.name = text_column(row, table->tupdesc, 1).value_or("");
        tool.description = text_column(row, table->tupdesc, 2);
        tool.tool_type = text_column(row, table->tupdesc, 3).value_or("");
        bool is_null = false;
        const Datum params = ovra::pg::call([&] { return SPI_getbinval(row, table->tupdesc, 4, &is_null); });
        if (!is_null) {
          auto value = ovra::pg::jsonb_to_value(params);
          if (!value) return value.error().message();
          tool.params = std::move(*value);
        }
        rows.push_back(std::move(tool));
        return std::nullopt;
      });
      if (failed) return std::unexpected(ovra::pg::ErrorValue(*failed));
    }
  }
  // Opened only after the inner scope has closed the SPI connection; the rows gathered above are
  // what carries the data across.
  ovra::pg::Tuplestore out(fcinfo);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i % rows_between_interrupt_checks == 0) ovra::pg::check_for_interrupts();
    const auto& row = rows[i];
    const ovra::json::Value descriptor = tools::tool_row_to_mcp_descriptor(row);
    // Taken from the descriptor and not from the row, so that the description column agrees with
    // the descriptor even when the row has none. The descriptor must hold a string under this key,
    // or get_ref throws.
    const std::string& description = descriptor["description"].get_ref<const std::string&>();
    const Datum values[] = {ovra::pg::text_datum(row.name), ovra::pg::text_datum(description),
                            ovra::pg::value_to_jsonb(descriptor["inputSchema"])};
    const bool nulls[] = {false, false, false};
    out.put(values, nulls);
    // Frees this row's values before the next is built, so a long listing does not pile them up.
    // It has to follow put, which is given the values by pointer.
    ovra::pg::call([&] {
      for (Datum value : values) pfree(DatumGetPointer(value));
    });
  }
  return ovra::pg::Tuplestore::done();
}
