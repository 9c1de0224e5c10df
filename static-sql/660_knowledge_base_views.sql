-- block: knowledge_base_views
-- requires: knowledge_base_tables, pipeline_config_sql, pipeline_metrics_sql, pipeline_metrics_fn, volumes_sql, views_v6_pipelines, views_v7_pipelines, pipeline_aliases
-- Knowledge bases and their progress, in the earlier one-row-per-pipeline shape (v6) and one row
-- per knowledge base (v7); then the plain and short names of the current versions. The views keep
-- no state: each read computes them from the registry and, for the metrics, from live counts taken
-- with the reader's rights.

-- One row per pipeline of a knowledge base whose last step is its KnowledgeBase step.
CREATE VIEW ovra.knowledge_bases_v6 AS
  WITH last_step AS (
    SELECT DISTINCT ON (ps.pipeline_id) ps.pipeline_id, ps.operation, ps.options
    FROM ovra.pipeline_step ps
    ORDER BY ps.pipeline_id, ps.step_order DESC
  )
  SELECT pr.id, pr.name,
         pr.destination_schema AS vector_schema, pr.destination AS vector_table,
         pr.destination_key_column AS vector_key_column, pr.destination_data_column AS vector_data_column,
         kb.model_name,
         COALESCE((ls.options OPERATOR(pg_catalog.->>) 'topk')::pg_catalog.int4, 1) AS topk,
         kb.distance_operator,
         ls.options OPERATOR(pg_catalog.||) pg_catalog.jsonb_strip_nulls(pg_catalog.jsonb_build_object(
           'topk', COALESCE((ls.options OPERATOR(pg_catalog.->>) 'topk')::pg_catalog.int4, 1),
           'distance_operator', kb.distance_operator::pg_catalog.text,
           'index_type', CASE
             WHEN kb.vector_index OPERATOR(pg_catalog.=) '{}'::pg_catalog.jsonb THEN 'vector'
             WHEN kb.vector_index OPERATOR(pg_catalog.->>) 'type' OPERATOR(pg_catalog.=) 'disabled' THEN 'disabled'
             WHEN kb.vector_index OPERATOR(pg_catalog.->>) 'type' OPERATOR(pg_catalog.=) 'ivfflat' THEN 'ivfflat'
             ELSE 'vector' END,
           'vector_index', CASE
             WHEN kb.vector_index OPERATOR(pg_catalog.=) '{}'::pg_catalog.jsonb
               OR kb.vector_index OPERATOR(pg_catalog.->>) 'type' OPERATOR(pg_catalog.=) 'disabled' THEN NULL
             ELSE kb.vector_index END)) AS options,
         pr.auto_processing, pr.owner_role, pr.batch_size, pr.background_sync_interval,
         CASE pr.source_type::pg_catalog.text WHEN 'Table' THEN 'Table' WHEN 'Volume' THEN 'Volume'
           ELSE 'unknown' END AS source_type,
         pr.source_schema,
         CASE WHEN pr.source_type::pg_catalog.text OPERATOR(pg_catalog.=) 'Table' THEN pr.source END AS source_table,
         CASE WHEN pr.source_type::pg_catalog.text OPERATOR(pg_catalog.=) 'Table' THEN pr.source_data_column END
           AS source_data_column,
         CASE WHEN pr.source_type::pg_catalog.text OPERATOR(pg_catalog.=) 'Table' THEN pr.source_key_column END
           AS source_key_column,
         CASE pr.source_type::pg_catalog.text
           WHEN 'Table' THEN (ls.options OPERATOR(pg_catalog.->>) 'data_format')::ovra.PipelineDataFormat
           WHEN 'Volume' THEN ovra.get_volume_data_format(pr.source_schema, pr.source)::ovra.PipelineDataFormat
         END AS source_data_format,
         CASE WHEN pr.source_type::pg_catalog.text OPERATOR(pg_catalog.=) 'Volume' THEN pr.source END
           AS source_volume_name
  FROM ovra.pipeline_registry pr
  JOIN ovra.knowledge_base_pipeline kbp ON kbp.pipeline_id OPERATOR(pg_catalog.=) pr.id
  JOIN ovra.knowledge_base_registry kb ON kb.id OPERATOR(pg_catalog.=) kbp.kb_id
  JOIN last_step ls ON ls.pipeline_id OPERATOR(pg_catalog.=) pr.id
  WHERE ls.operation OPERATOR(pg_catalog.=) 'KnowledgeBase'::ovra.PipelineStepOperation
  ORDER BY pr.id;

CREATE VIEW ovra.knowledge_base_metrics_v6 AS
  SELECT kb.name AS "knowledge base",
         kb.auto_processing AS "auto processing",
         m.count_events AS "table: unprocessed rows",
         m.last_full_run_id AS "volume: scans completed",
         COALESCE(m.count_source, m.count_known_objects) AS "count(source records)",
         m.count_destination AS "count(embeddings)"
  FROM ovra.knowledge_bases_v6 kb
  CROSS JOIN LATERAL ovra.get_pipeline_metrics(kb.name) AS m(name, auto_processing, count_events, count_source,
                                                           count_known_objects, last_full_run_id,
                                                           count_destination, status, count_errors_record,
                                                           count_errors_pipeline);

-- One row per knowledge base with at least one pipeline.
CREATE VIEW ovra.knowledge_bases_v7 AS
  SELECT kb.id, kb.name, kb.vector_schema, kb.vector_table, kb.model_name, kb.distance_operator,
         ovra.distance_operator_to_sql(kb.distance_operator) AS distance_operator_sql,
         'value'::pg_catalog.text AS vector_data_column,
         'source_id'::pg_catalog.text AS vector_key_column,
         kb.vector_index,
         pg_catalog.array_agg(pr.id ORDER BY pr.id) AS pipeline_ids,
         pg_catalog.array_agg(pr.name ORDER BY pr.id) AS pipeline_names
  FROM ovra.knowledge_base_registry kb
  JOIN ovra.knowledge_base_pipeline kbp ON kbp.kb_id OPERATOR(pg_catalog.=) kb.id
  JOIN ovra.pipeline_registry pr ON pr.id OPERATOR(pg_catalog.=) kbp.pipeline_id
  GROUP BY kb.id
  ORDER BY kb.id;

-- The rank of a pipeline's status in its knowledge base's: the lowest rank is shown.
CREATE FUNCTION ovra_internal.knowledge_base_status_rank(status TEXT) RETURNS INT
LANGUAGE sql IMMUTABLE SET search_path = pg_catalog, pg_temp AS $$
  SELECT CASE status
    WHEN 'Failed' THEN 1 WHEN 'BlockingErrors' THEN 2 WHEN 'PartialErrors' THEN 3 WHEN 'Unknown' THEN 4
    WHEN 'Stale' THEN 5 WHEN 'NoResults' THEN 6 WHEN 'Processing' THEN 7 WHEN 'UpToDate' THEN 8
    ELSE 0 END
$$;

-- The status shown is the most pressing of the pipelines': a status outside the ranking (a new
-- one, or none) comes first, so it is never hidden behind a known one.
CREATE VIEW ovra.knowledge_base_metrics_v7 AS
  SELECT kb.name,
         pg_catalog.count(*)::pg_catalog.int4 AS pipelines,
         ovra_internal.get_table_row_count_safe(
           pg_catalog.quote_ident(kb.vector_schema) OPERATOR(pg_catalog.||) '.'
           OPERATOR(pg_catalog.||) pg_catalog.quote_ident(kb.vector_table)) AS embeddings,
         (pg_catalog.array_agg(m.status ORDER BY ovra_internal.knowledge_base_status_rank(m.status), pr.id))[1]
           AS status
  FROM ovra.knowledge_base_registry kb
  JOIN ovra.knowledge_base_pipeline kbp ON kbp.kb_id OPERATOR(pg_catalog.=) kb.id
  JOIN ovra.pipeline_registry pr ON pr.id OPERATOR(pg_catalog.=) kbp.pipeline_id
  CROSS JOIN LATERAL ovra.get_pipeline_metrics(pr.name) AS m(name, auto_processing, count_events, count_source,
                                                           count_known_objects, last_full_run_id,
                                                           count_destination, status, count_errors_record,
                                                           count_errors_pipeline)
  GROUP BY kb.id
  ORDER BY kb.id;

-- The current versions. A new version moves only the four plain names; the short and older names
-- follow them.
CREATE VIEW ovra.knowledge_bases AS SELECT * FROM ovra.knowledge_bases_v7;
CREATE VIEW ovra.knowledge_base_metrics AS SELECT * FROM ovra.knowledge_base_metrics_v7;
CREATE VIEW ovra.kbs AS SELECT * FROM ovra.knowledge_bases;
CREATE VIEW ovra.kbm AS SELECT * FROM ovra.knowledge_base_metrics;
CREATE VIEW ovra.kbstat AS SELECT * FROM ovra.knowledge_base_metrics;
CREATE VIEW ovra.knowledge_base_stats AS SELECT * FROM ovra.knowledge_base_metrics;
