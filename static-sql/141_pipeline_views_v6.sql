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
