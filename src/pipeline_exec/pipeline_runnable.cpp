// PipelineRunnable: one batch read from the source, run through the executor and recorded; the end
// of a pass; the whole-source read of a manual run.
#include "pipeline_exec/pipeline_runnable.hpp"

#include "common/text/encoding.hpp"
#include "common/text/utf8.hpp"
#include "pg/datum.hpp"
#include "pg/interrupts.hpp"
#include "pg/spi.hpp"
#include "pipeline/kb_registry.hpp"
#include "pipeline/source_checks.hpp"
#include "pipeline/tables.hpp"
#include "pipeline/vector_index_ddl.hpp"
#include "pipeline_exec/error_log.hpp"
#include "pipeline_exec/executor.hpp"
#include "pipeline_exec/sql_values.hpp"
#include "volumes/volumes.hpp"

#include <format>
#include <stdexcept>
#include <unordered_set>

extern "C" {
#include "catalog/pg_type_d.h"
#include "utils/lsyscache.h"
}

namespace ovra {

namespace {

// SPI reports failure as a negative code and success as a positive one, so only codes below zero
// become errors. Errors the server raises do not pass through here.
std::expected<void, OVRAError> spi_status(int rc) {
  if (rc < 0) return std::unexpected(OVRAError(pg::SpiError::result(SPI_result_code_string(rc))));
  return {};
}

// Unicode White_Space, the characters a text of "only whitespace" may hold.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Empty text counts as only white space, because the loop never runs. Bytes that do not decode as
// UTF-8 count as content and end the scan with false.
bool only_white_space(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    auto cp = text::decode_utf8_at(text, at);
    if (!cp || !is_white_space(cp->value)) return false;
    at += cp->length;
  }
  return true;
}

// The array type a batch's keys are cast to, so that `key = ANY(...)` compares in the key column's
// own type and its index serves the lookup: none for text, bigint[] for the integer types.
std::expected<std::string, OVRAError> key_array_cast(const PipelineSourceTable& source) {
  // Integer keys need no catalog lookup: PostgreSQL compares int2, int4 and int8 with one another,
  // so a single bigint array serves each of them.
  if (source.key_is_integer) return std::string("::pg_catalog.int8[]");
  // This connection lasts only for the lookup. The type name is copied into the returned string
  // before it closes.
  pg::Spi spi;
  const std::string relation = sql_qualified(source.schema, source.table);
  const pg::SpiParam params[] = {{TEXTOID, pg::text_datum(relation)}, {TEXTOID, pg::text_datum(source.key_column)}};
  // to_regclass gives NULL for a relation that does not exist instead of raising an error, so that
  // case ends up as zero rows below.
  if (auto ok = spi_status(spi.execute(
          "SELECT pg_catalog.format_type(a.atttypid, a.atttypmod), a.atttypid FROM pg_catalog.pg_attribute a "
          "WHERE a.attrelid OPERATOR(pg_catalog.=) pg_catalog.to_regclass($1) "
          "AND a.attname OPERATOR(pg_catalog.=) $2::pg_catalog.name AND a.attnum OPERATOR(pg_catalog.>) 0 "
          "AND NOT a.attisdropped",
          params, false));
      !ok)
    return std::unexpected(std::move(ok.error()));
  // A missing column: the batch's SELECT names it and fails with the server's own error.
  if (spi.rows() != 1) return std::string();
  bool is_null = true;
  Datum type = pg::call([&] { return SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 2, &is_null); });
  // The keys are bound as text[], so a text column needs no cast and gets an empty suffix.
  if (is_null || DatumGetObjectId(type) == TEXTOID) return std::string();
  auto name = spi.text(0, 1);
  if (!name) return std::string();
  // For a uuid key column this gives "::uuid[]", which the caller places directly after $1.
  return "::" + *name + "[]";
}

// Whether a result column of `type` holds bytea (or a domain over it).
bool is_bytea(Oid type) {
  // The plain comparison comes first and saves the catalog lookup for an ordinary bytea column;
  // getBaseType then sees through a domain.
  return type == BYTEAOID || pg::call([&] { return getBaseType(type); }) == BYTEAOID;
}

const char* kind_name(EnvelopeType kind) { return kind == EnvelopeType::Text ? "text" : "bytes"; }

// The id is built with no part ids, since an item read from the source has not been split yet. A
// refused item comes back as the envelope's error.
std::expected<void, OVRAError> push(Envelope& envelope, EnvelopeType kind, std::string source_id, std::string value) {
  EnvelopeId id{std::move(source_id), {}};
  return kind == EnvelopeType::Text ? envelope.push_text(std::move(id), std::move(value))
                                    : envelope.push_bytes(std::move(id), std::move(value));
}

// The values of the selected keys of a table source: (key, value) pairs and the rows that failed to
// read, in the server's row order.
std::expected<void, OVRAError> read_table_values(const PipelineSourceTable& source, EnvelopeType kind,
                                                 std::span<const std::string> keys,
                                                 std::vector<std::pair<std::string, std::string>>& values,
                                                 std::vector<SourceReadError>& errors) {
  if (keys.empty()) return {};
  // The cast is worked out before the outer connection opens, because the lookup runs a statement
  // of its own.
  auto cast = key_array_cast(source);
  if (!cast) return std::unexpected(std::move(cast.error()));
  const std::string key = sql_identifier(source.key_column);
  const std::string data = sql_identifier(source.data_column);
  // With an integer key id and a text column body in t, leaving quoting aside: SELECT
  // id::pg_catalog.text AS id, body::pg_catalog.text AS body FROM t WHERE id =
  // ANY($1::pg_catalog.int8[]). WHERE refers to the table's column and not to the text alias of
  // the same name, so the comparison stays in the key's own type. For bytes the data column is
  // left uncast so that its real type can be checked below.
  std::string sql = std::format("SELECT {0}::pg_catalog.text AS {0}, {1}{2} AS {1} FROM {3} WHERE {0} = ANY($1{4})", key,
                                data, kind == EnvelopeType::Text ? "::pg_catalog.text" : "",
                                sql_qualified(source.schema, source.table), *cast);
  std::vector<std::string_view> views(keys.begin(), keys.end());
  pg::Spi spi;
  const pg::SpiParam params[] = {{TEXTARRAYOID, pipeline_exec::text_array(views)}};
  // Read-write: the rows this transaction wrote before the batch (a live test, a manual run) count.
  if (auto ok = spi_status(spi.execute(sql.c_str(), params, false)); !ok) return std::unexpected(std::move(ok.error()));
  // The type is taken from the result's description, not from a row, so it is known even when no
  // key matched.
  const Oid value_type = pg::call([&] { return SPI_gettypeid(SPI_tuptable->tupdesc, 2); });
  const bool mismatch = kind == EnvelopeType::Bytes && !is_bytea(value_type);
  values.reserve(spi.rows());
  for (uint64 row = 0; row < spi.rows(); ++row) {
    bool is_null = true;
    Datum k = pg::call([&] { return SPI_getbinval(SPI_tuptable->vals[row], SPI_tuptable->tupdesc, 1, &is_null); });
    if (is_null) continue;  // no key equals a NULL
    std::string id(pg::varlena_view(k));
    // A column of the wrong type fails for every row alike, so its value is not fetched. Each key
    // gets a read error with the type_mismatch flag set, which get_batch_values later turns into a
    // single source error.
    if (mismatch) {
      errors.push_back({std::move(id), std::format("column {} cannot be read as bytea", source.data_column), true});
      continue;
    }
    Datum v = pg::call([&] { return SPI_getbinval(SPI_tuptable->vals[row], SPI_tuptable->tupdesc, 2, &is_null); });
    std::string value;
    // A NULL value becomes an empty string and stays an item. The key therefore still counts as
    // present, and its outputs are not removed as those of a deleted row would be.
    if (!is_null) value = std::string(spi.in_own_memory([&] { return pg::varlena_view(v); }));
    values.emplace_back(std::move(id), std::move(value));
  }
  return {};
}

}  // namespace

// Whatever is not bytes is read as text, so callers have just two kinds to handle.
EnvelopeType first_step_input_kind(const PipelineStepOperationConfig& config) {
  return config.input_kind() == EnvelopeType::Bytes ? EnvelopeType::Bytes : EnvelopeType::Text;
}

// Turns a type mismatch on a table source into one error that names the column, its SQL type and
// what the first step expects. Other read errors, and errors from other sources, give none and
// remain errors of their own item.
std::optional<OVRAError> try_translate_source_oid_mismatch(const SourceReadError& error, const PipelineSource& source,
                                                           const PipelineStepOperationConfig& config) {
  const auto* table = std::get_if<PipelineSourceTable>(&source);
  if (!error.type_mismatch || !table) return std::nullopt;
  const std::string display = config.descriptive_display();
  const ExpectedInput expected = config.expected_input_description();
  std::string actual = "unknown";
  // The type is looked up only once the privilege and existence checks pass, because the read
  // itself is unchecked. If any of the three fails, the message says 'unknown' and the mismatch is
  // still reported.
  if (ensure_select_privilege(table->schema, table->table) && ensure_relation_exists(table->schema, table->table))
    if (auto info = read_column_type_info_unchecked(table->schema, table->table, table->data_column))
      actual = info->type_name;
  return OVRAError(error::PipelineSourceTypeMismatch{std::format(
      "Pipeline data error: source column '{}.{}.{}' has SQL type '{}', but the {} step is configured to expect {} "
      "input ({}).",
      table->schema, table->table, table->data_column, actual, display, expected.description, expected.sql_type)});
}

// A table source can be opened as a store as well, with its table name in place of the volume
// name. An empty source leaves both pointers null.
std::expected<volumes::StoreHandle, OVRAError> build_object_store(const PipelineSource& source) {
  const std::string* schema = nullptr;
  const std::string* name = nullptr;
  if (const auto* v = std::get_if<PipelineSourceVolume>(&source)) {
    schema = &v->schema;
    name = &v->volume;
  } else if (const auto* t = std::get_if<PipelineSourceTable>(&source)) {
    schema = &t->schema;
    name = &t->table;
  }
  // The null test on schema covers name too, since the two are set together; this is why the next
  // line may dereference name unchecked.
  if (!schema || schema->empty()) return std::unexpected(OVRAError(error::MissingValue{"source schema not specified"}));
  if (name->empty()) return std::unexpected(OVRAError(error::MissingValue{"source identifier not specified"}));
  return volumes::build_volume_object_store(*schema, *name);
}

// Splits the selected keys into readable items in the envelope and per-key read errors. A key
// found in neither has no source row or file any more, and run_batch treats it as deleted. Nothing
// is written to the error log or consumed here.
std::expected<BatchValues, OVRAError> PipelineRunnable::get_batch_values(std::optional<volumes::ListBatch> listing) {
  auto events = state_events_.get_pipeline_state_events(std::move(listing));
  if (!events) return std::unexpected(std::move(events.error()));
  const EnvelopeType kind = first_step_input_kind(first_step_.config);
  // The initializers follow the field order of BatchValues: envelope, state ids, source ids, read
  // errors, listing, source error.
  BatchValues out{Envelope::empty(kind), std::move(events->state_ids), std::move(events->source_ids), {},
                  std::move(events->batch), std::nullopt};

  std::vector<std::pair<std::string, std::string>> values;
  if (const auto* table = std::get_if<PipelineSourceTable>(&pipeline_.source)) {
    if (!out.source_ids.empty()) {
      // The values are collected in a list first and pushed to the envelope at the end, so both
      // source kinds share the same push loop.
      if (auto read = read_table_values(*table, kind, out.source_ids, values, out.read_errors); !read)
        return std::unexpected(std::move(read.error()));
      state_events_.log_rows_found(values.size());
    }
  } else if (std::holds_alternative<PipelineSourceVolume>(pipeline_.source)) {
    if (!out.source_ids.empty()) {
      auto store = build_object_store(pipeline_.source);
      if (!store) return std::unexpected(std::move(store.error()));
      auto contents = volumes::read_volume_files_batch(std::move(*store), out.source_ids, {}, volumes::batch_read_bytes());
      // A cancel that arrived during the file read is acted on before the read's own failure is
      // looked at, so it is not reported as a storage error.
      pg::check_for_interrupts();
      if (!contents) return std::unexpected(OVRAError(ovra::ObjectStoreError{contents.error().to_string(), nullptr}));
      values.reserve(contents->size());
      for (auto& [name, bytes] : *contents) {
        // Bytes go on unchanged, and even an empty file is an item. The decoding and white-space
        // checks below apply to text alone.
        if (kind == EnvelopeType::Bytes) {
          values.emplace_back(std::move(name), std::move(bytes));
          continue;
        }
        auto decoded = text::detect_and_convert_to_utf8(std::move(bytes));
        // One bad file costs only itself: it becomes a read error and the loop continues. In the
        // text branch a file of zero bytes that decodes to empty text is also rejected as empty.
        if (!decoded)
          out.read_errors.push_back({std::move(name), "Failed to decode file as UTF-8: " + decoded.error().message()});
        else if (only_white_space(*decoded))
          out.read_errors.push_back({std::move(name), "File is empty or contains only whitespace"});
        else
          values.emplace_back(std::move(name), std::move(*decoded));
      }
    }
  } else {
    return std::unexpected(OVRAError(
        error::Generic{std::format("Empty source does not support read_source_values_{}", kind_name(kind))}));
  }

  for (auto& [id, value] : values)
    if (auto pushed = push(out.envelope, kind, std::move(id), std::move(value)); !pushed)
      return std::unexpected(std::move(pushed.error()));
  // The first mismatch stands for the whole batch, because the rows share one column type. With
  // 500 mismatched rows the result is one source_error and no read_errors, instead of 500 log
  // entries with the same cause.
  for (const auto& read_error : out.read_errors) {
    if (auto mismatch = try_translate_source_oid_mismatch(read_error, pipeline_.source, first_step_.config)) {
      out.source_error = std::move(*mismatch);
      out.read_errors.clear();
      break;
    }
  }
  return out;
}

// Control runs in a fixed order: read, log what could not be read, execute, clean up after keys
// without an item, and consume the queued events last. An error returned at any step leaves before
// the events are consumed.
std::expected<BatchStatus, OVRAError> PipelineRunnable::run_batch(std::optional<volumes::ListBatch> listing) {
  auto batch = get_batch_values(std::move(listing));
  if (!batch) return std::unexpected(std::move(batch.error()));

  auto log_table = error_log_table(pipeline_);
  // Built only when there is something to log, so a pipeline with no error log table fails here
  // only if an error has to be recorded. The entries carry the first step's order and operation,
  // since reading serves that step.
  auto logger = [&]() -> std::expected<PipelineStepTaskErrorLogger, OVRAError> {
    if (!log_table) return std::unexpected(OVRAError(error::MissingValue{"source schema not specified"}));
    return PipelineStepTaskErrorLogger(*log_table, first_step_.step_order, first_step_.config.operation());
  };

  if (batch->source_error) {
    // The source column has the wrong type: one pipeline error, and the keys stay queued until the
    // pipeline or the column is fixed.
    auto errors = logger();
    if (!errors) return std::unexpected(std::move(errors.error()));
    errors->log_pipeline_error(*batch->source_error);
    if (auto persisted = errors->batch_persist_errors(); !persisted) return std::unexpected(std::move(persisted.error()));
    return BatchStatus::Done;
  }

  if (!batch->read_errors.empty()) {
    auto errors = logger();
    if (!errors) return std::unexpected(std::move(errors.error()));
    // Each unreadable item is logged as permanent for its record alone, and the readable items of
    // the same batch still run.
    for (const auto& read_error : batch->read_errors)
      errors->log_item_error_with_category(EnvelopeId{read_error.source_id, {}}, read_error.message,
                                           ErrorBlocking::RecordPermanent);
    if (auto persisted = errors->batch_persist_errors(); !persisted) return std::unexpected(std::move(persisted.error()));
  }

  // Both tests matter: an empty envelope with selected keys means that their rows are gone or
  // unreadable, and that case needs the cleanup further down.
  if (batch->envelope.empty() && batch->source_ids.empty()) {
    // Nothing selected. A volume still records its listed objects as seen in this run; a table
    // batch that held only unreadable (NULL-key) events consumes them and goes on.
    if (batch->listing || !batch->state_ids.empty())
      return state_events_.update_pipeline_state_events(batch->state_ids, {}, batch->listing);
    return BatchStatus::Done;
  }

  // The executor is skipped when no item could be read, for instance when a batch holds only
  // deleted keys.
  if (!batch->envelope.empty()) {
    auto ran = PipelineExecutor(pipeline_).run_and_persist(batch->envelope);
    if (!ran) return std::unexpected(std::move(ran.error()));
  }

  // Take selected keys a, b and c, where a was read, b failed to read and c no longer exists. This
  // list is then b and c: both lose their destination and intermediate rows, so no output outlives
  // an input that can no longer be read.
  auto without_item = StateEventsHandler::get_source_ids_not_in_envelope(batch->source_ids, batch->envelope);
  if (!without_item.empty()) {
    if (std::holds_alternative<PipelineDestinationTable>(pipeline_.destination)) {
      // Whether the knowledge base is shared has to be known before deleting, as the delete takes
      // it into account.
      auto shared = state_events_.destination_is_shared_knowledge_base();
      if (!shared) return std::unexpected(std::move(shared.error()));
      if (auto deleted = state_events_.delete_destination_values_table(pipeline_.destination, without_item, *shared);
          !deleted)
        return std::unexpected(std::move(deleted.error()));
    }
    if (auto deleted = state_events_.delete_intermediate_destination_values(without_item); !deleted)
      return std::unexpected(std::move(deleted.error()));
    // The read errors just written stay.
    std::unordered_set<std::string_view> failed;
    // The set and the list below hold views into batch and without_item, which outlive them. In
    // the example above failed holds b, so gone is just c, and only the log entries of c are
    // removed.
    for (const auto& read_error : batch->read_errors) failed.insert(read_error.source_id);
    std::vector<std::string_view> gone;
    for (const auto& id : without_item)
      if (!failed.contains(id)) gone.push_back(id);
    if (auto deleted = delete_error_log_entries_for_source_ids(pipeline_, std::span<const std::string_view>(gone));
        !deleted)
      return std::unexpected(std::move(deleted.error()));
  }

  // This comes last because it consumes the events. Done earlier, a failure in the executor or the
  // cleanup could leave the keys marked as handled with their work unfinished. Its result also
  // becomes the status of the batch.
  return state_events_.update_pipeline_state_events(batch->state_ids, batch->source_ids, batch->listing);
}

// Stale volume state is removed before the index step, and a failure there ends the call. A
// pipeline whose last step is not KnowledgeBase then has nothing more to do.
std::expected<void, OVRAError> PipelineRunnable::finalize() {
  if (std::holds_alternative<PipelineSourceVolume>(pipeline_.source))
    if (auto cleaned = state_events_.delete_stale_volume_state_and_destinations(); !cleaned) return cleaned;
  if (last_step_.config.operation() != PipelineStepOperation::KnowledgeBase) return {};
  const auto* table = std::get_if<PipelineDestinationTable>(&pipeline_.destination);
  // Thrown rather than returned because this combination breaks a rule of the pipeline's setup and
  // is not a fault of the data.
  if (!table) throw std::logic_error("KnowledgeBase step cannot have a Volume or Empty destination");
  // The index has to be built for the distance operator that the knowledge base is registered
  // with, so without one no index is attempted.
  auto distance = lookup_kb_distance_operator_for_pipeline(pipeline_.id);
  if (!distance) return std::unexpected(std::move(distance.error()));
  return ensure_vector_index(pipeline_.id, table->schema, table->table, table->data_column, *distance);
}

// Unlike a batch, this read uses no queue and collects no per-item errors: the first value that
// cannot be read fails the whole call. The values are held in memory together, so the cost grows
// with the size of the source.
std::expected<Envelope, OVRAError> PipelineRunnable::get_all_values() {
  const EnvelopeType kind = first_step_input_kind(first_step_.config);
  Envelope envelope = Envelope::empty(kind);
  std::vector<std::pair<std::string, std::string>> values;

  if (const auto* table = std::get_if<PipelineSourceTable>(&pipeline_.source)) {
    const std::string key = sql_identifier(table->key_column);
    const std::string data = sql_identifier(table->data_column);
    // The data column uncast for bytes: a column of another type is told by its type, as in a batch.
    std::string sql = std::format("SELECT {0}::pg_catalog.text AS {0}, {1}{2} AS {1} FROM {3}", key, data,
                                  kind == EnvelopeType::Text ? "::pg_catalog.text" : "",
                                  sql_qualified(table->schema, table->table));
    pg::Spi spi;
    if (auto ok = spi_status(spi.execute(sql.c_str(), {}, false)); !ok) return std::unexpected(std::move(ok.error()));
    // The type comes from the result's description, so a wrong column is reported even for a table
    // with no rows. The made-up error has an empty id because it concerns the column and no single
    // row.
    if (kind == EnvelopeType::Bytes && !is_bytea(pg::call([&] { return SPI_gettypeid(SPI_tuptable->tupdesc, 2); }))) {
      SourceReadError mismatch{"", std::format("column {} cannot be read as bytea", table->data_column), true};
      if (auto translated = try_translate_source_oid_mismatch(mismatch, pipeline_.source, first_step_.config))
        return std::unexpected(std::move(*translated));
    }
    // This refers to the SPI result and does not copy it, so the rows have to be turned into
    // strings while spi is still open.
    const pg::SpiTuples rows{SPI_tuptable, spi.rows()};
    auto read = kind == EnvelopeType::Text ? read_all_as_text(*table, rows) : read_all_as_bytes(*table, rows);
    if (!read) return std::unexpected(std::move(read.error()));
    values = std::move(*read);
  } else if (const auto* volume = std::get_if<PipelineSourceVolume>(&pipeline_.source)) {
    auto files = volumes::read_all_volume_files(volume->schema, volume->volume);
    if (!files) return std::unexpected(std::move(files.error()));
    values.reserve(files->size());
    for (auto& [name, bytes] : *files) {
      // Text files must already be valid UTF-8 here; a batch tries to detect and convert other
      // encodings instead. Files of only white space are also kept.
      if (kind == EnvelopeType::Text)
        if (auto fault = text::find_invalid_utf8(bytes))
          return std::unexpected(OVRAError(text::FromUtf8Error{
              fault->at, fault->length == 0 ? std::nullopt : std::optional<std::size_t>(fault->length)}));
      values.emplace_back(std::move(name), std::move(bytes));
    }
  } else {
    return std::unexpected(
        OVRAError(error::Generic{std::format("Empty source does not support read_all_as_{}", kind_name(kind))}));
  }

  // The strings are moved out of values, which must not be used after this loop.
  for (auto& [id, value] : values)
    if (auto pushed = push(envelope, kind, std::move(id), std::move(value)); !pushed)
      return std::unexpected(std::move(pushed.error()));
  return envelope;
}

}  // namespace ovra
