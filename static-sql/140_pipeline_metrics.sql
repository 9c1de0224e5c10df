-- block: pipeline_metrics_sql
-- requires: pipeline_registry, pipeline_metrics_fn
-- The collector's snapshot of the pipeline metrics, and the counting helpers of the metrics. The
-- helpers run with the caller's rights and search path (an unqualified name is found the way the
-- caller would find it), so every function and operator in them is named with its schema; a name
-- is resolved to its relation first, and only the relation's own identity is put into a
-- statement. Any failure turns into a WARNING and NULL.
CREATE TABLE ovra.pipeline_metrics_collection (
  pipeline TEXT PRIMARY KEY,
  "auto processing" ovra.PipelineAutoProcessingMode NOT NULL DEFAULT 'Disabled',
  "table: unprocessed rows" BIGINT NULL,
  "volume: scans completed" BIGINT NULL,
  "count(source records)" BIGINT NULL,
  "count(destination records)" BIGINT NULL,
  "count(record errors)" BIGINT NULL,
  "count(blocking errors)" BIGINT NULL,
  "Status" TEXT NULL,
  owner_role TEXT NOT NULL,
  collected_at TIMESTAMP WITH TIME ZONE NOT NULL DEFAULT pg_catalog.now()
);

-- The relation's schema and name, each quoted, for a statement.
CREATE FUNCTION ovra_internal.relation_identity(rel pg_catalog.regclass) RETURNS TEXT
LANGUAGE sql STABLE STRICT SET search_path = pg_catalog, pg_temp AS $$
  SELECT format('%I.%I', n.nspname, c.relname)
  FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
  WHERE c.oid = rel
$$;

-- Without a dot the text is one exact name; with one it is read as the server reads a relation
-- name (quoted parts keep their case, others are folded).
CREATE FUNCTION ovra_internal.get_table_row_count_safe(target_table TEXT) RETURNS BIGINT
LANGUAGE plpgsql AS $$
DECLARE
  rel pg_catalog.regclass;
  n BIGINT;
BEGIN
  IF pg_catalog.strpos(target_table, '.') OPERATOR(pg_catalog.=) 0 THEN
    rel := pg_catalog.quote_ident(target_table)::pg_catalog.regclass;
  ELSE
    rel := target_table::pg_catalog.regclass;
  END IF;
  EXECUTE pg_catalog.format('SELECT pg_catalog.count(1) FROM %s', ovra_internal.relation_identity(rel)) INTO n;
  RETURN n;
EXCEPTION WHEN OTHERS THEN
  RAISE WARNING 'Error counting rows for table %: %', target_table, SQLERRM;
  RETURN NULL;
END
$$;

CREATE FUNCTION ovra_internal.get_error_counts_safe(target_table TEXT)
RETURNS TABLE (count_record BIGINT, count_pipeline BIGINT)
LANGUAGE plpgsql AS $$
DECLARE
  rel pg_catalog.regclass;
BEGIN
  BEGIN
    rel := target_table::pg_catalog.regclass;
    EXECUTE pg_catalog.format(
      'SELECT pg_catalog.count(1) FILTER (WHERE error_category::pg_catalog.text OPERATOR(pg_catalog.=) ANY (ARRAY[''RecordTemporary'', ''RecordPermanent''])),'
      '       pg_catalog.count(1) FILTER (WHERE error_category::pg_catalog.text OPERATOR(pg_catalog.=) ANY (ARRAY[''PipelineTemporary'', ''PipelinePermanent'']))'
      '  FROM %s', ovra_internal.relation_identity(rel))
      INTO count_record, count_pipeline;
  EXCEPTION WHEN OTHERS THEN
    RAISE WARNING 'Error counting errors for table %: %', target_table, SQLERRM;
    count_record := NULL;
    count_pipeline := NULL;
  END;
  RETURN NEXT;
END
$$;

-- A table shared by several pipelines (a knowledge base's vector table) tells their rows apart by
-- `pipeline_id`: with that column only the given pipeline's rows are counted.
CREATE FUNCTION ovra_internal.get_destination_row_count_safe(target_table TEXT, target_pipeline_id INT)
RETURNS BIGINT
LANGUAGE plpgsql AS $$
DECLARE
  rel pg_catalog.regclass;
  n BIGINT;
BEGIN
  BEGIN
    -- NULL without a WARNING: no relation of that name.
    rel := pg_catalog.to_regclass(target_table);
    IF rel IS NULL THEN
      RETURN NULL;
    END IF;
    IF EXISTS (SELECT 1 FROM pg_catalog.pg_attribute a
               WHERE a.attrelid OPERATOR(pg_catalog.=) rel AND a.attname OPERATOR(pg_catalog.=) 'pipeline_id'
                 AND NOT a.attisdropped AND a.attnum OPERATOR(pg_catalog.>) 0) THEN
      EXECUTE pg_catalog.format('SELECT pg_catalog.count(1) FROM %s WHERE pipeline_id OPERATOR(pg_catalog.=) $1',
                                ovra_internal.relation_identity(rel))
        INTO n USING target_pipeline_id;
    ELSE
      EXECUTE pg_catalog.format('SELECT pg_catalog.count(1) FROM %s', ovra_internal.relation_identity(rel)) INTO n;
    END IF;
    RETURN n;
  EXCEPTION WHEN OTHERS THEN
    RAISE WARNING 'Error counting destination rows for table % (pipeline_id %): %', target_table, target_pipeline_id, SQLERRM;
    RETURN NULL;
  END;
END
$$;
