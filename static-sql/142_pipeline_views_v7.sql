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
