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

-- block: views_v6_pipelines
-- requires: pipeline_registry, knowledge_base_tables
-- The earlier shape of the pipeline listing: a KnowledgeBase step's options also show the settings
-- that now live in its knowledge base.
CREATE VIEW ovra.pipelines_v6 AS
  WITH steps AS (
    SELECT ps.pipeline_id,
           pg_catalog.jsonb_agg(pg_catalog.jsonb_build_object(
             'step_order', ps.step_order,
             'operation', ps.operation,
             'options', CASE WHEN ps.operation OPERATOR(pg_catalog.=) 'KnowledgeBase'::ovra.PipelineStepOperation
               THEN ps.options OPERATOR(pg_catalog.||) pg_catalog.jsonb_strip_nulls(pg_catalog.jsonb_build_object(
                 'topk', COALESCE((ps.options OPERATOR(pg_catalog.->>) 'topk')::pg_catalog.int4, 1),
                 'distance_operator', kb.distance_operator::pg_catalog.text,
                 'index_type', CASE
                   WHEN kb.vector_index OPERATOR(pg_catalog.=) '{}'::pg_catalog.jsonb THEN 'vector'
                   WHEN kb.vector_index OPERATOR(pg_catalog.->>) 'type' OPERATOR(pg_catalog.=) 'disabled' THEN 'disabled'
                   WHEN kb.vector_index OPERATOR(pg_catalog.->>) 'type' OPERATOR(pg_catalog.=) 'ivfflat' THEN 'ivfflat'
                   ELSE 'vector' END,
                 'vector_index', CASE
                   WHEN kb.vector_index OPERATOR(pg_catalog.=) '{}'::pg_catalog.jsonb
                     OR kb.vector_index OPERATOR(pg_catalog.->>) 'type' OPERATOR(pg_catalog.=) 'disabled' THEN NULL
                   ELSE kb.vector_index END))
               ELSE ps.options END)
             ORDER BY ps.step_order) AS steps
    FROM ovra.pipeline_step ps
    LEFT JOIN ovra.knowledge_base_pipeline kbp ON kbp.pipeline_id OPERATOR(pg_catalog.=) ps.pipeline_id
    LEFT JOIN ovra.knowledge_base_registry kb ON kb.id OPERATOR(pg_catalog.=) kbp.kb_id
    GROUP BY ps.pipeline_id
  )
  SELECT pr.id, pr.name, pr.source_type, pr.source_schema, pr.source, pr.source_key_column, pr.source_data_column,
         pr.destination_type, pr.destination_schema, pr.destination, pr.destination_key_column,
         pr.destination_data_column, COALESCE(s.steps, '[]'::pg_catalog.jsonb) AS steps, pr.auto_processing,
         pr.batch_size, pr.background_sync_interval, pr.owner_role
  FROM ovra.pipeline_registry pr
  LEFT JOIN steps s ON s.pipeline_id OPERATOR(pg_catalog.=) pr.id
  ORDER BY pr.id;

-- block: views_v7_pipelines
-- requires: pipeline_registry, pipeline_metrics_sql, pipeline_metrics_fn
CREATE VIEW ovra.pipelines_v7 AS
  WITH steps AS (
    SELECT ps.pipeline_id,
           pg_catalog.jsonb_agg(pg_catalog.jsonb_build_object('step_order', ps.step_order, 'operation', ps.operation,
                                                              'options', ps.options)
                                ORDER BY ps.step_order) AS steps
    FROM ovra.pipeline_step ps
    GROUP BY ps.pipeline_id
  )
  SELECT pr.id, pr.name, pr.source_type, pr.source_schema, pr.source, pr.source_key_column, pr.source_data_column,
         pr.destination_type, pr.destination_schema, pr.destination, pr.destination_key_column,
         pr.destination_data_column, COALESCE(s.steps, '[]'::pg_catalog.jsonb) AS steps, pr.auto_processing,
         pr.batch_size, pr.background_sync_interval, pr.owner_role
  FROM ovra.pipeline_registry pr
  LEFT JOIN steps s ON s.pipeline_id OPERATOR(pg_catalog.=) pr.id
  ORDER BY pr.id;

-- One row per pipeline, counted in the reading session with its rights.
CREATE VIEW ovra.pipeline_metrics_v7 AS
  SELECT pr.name AS "pipeline",
         pr.auto_processing AS "auto processing",
         m.count_events AS "table: unprocessed rows",
         m.last_full_run_id AS "volume: scans completed",
         COALESCE(m.count_source, m.count_known_objects) AS "count(source records)",
         m.count_destination AS "count(destination records)",
         m.status AS "Status",
         m.count_errors_record AS "count(record errors)",
         m.count_errors_pipeline AS "count(blocking errors)"
  FROM ovra.pipeline_registry pr
  CROSS JOIN LATERAL ovra.get_pipeline_metrics(pr.name) AS m(name, auto_processing, count_events, count_source,
                                                             count_known_objects, last_full_run_id,
                                                             count_destination, status, count_errors_record,
                                                             count_errors_pipeline);

-- block: pipeline_aliases
-- requires: views_v7_pipelines
CREATE VIEW ovra.pipelines AS SELECT * FROM ovra.pipelines_v7;
CREATE VIEW ovra.pipes AS SELECT * FROM ovra.pipelines_v7;
CREATE VIEW ovra.pipeline_metrics AS SELECT * FROM ovra.pipeline_metrics_v7;
CREATE VIEW ovra.pipem AS SELECT * FROM ovra.pipeline_metrics_v7;
