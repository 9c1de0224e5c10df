-- block: removed_with_error
-- requires: pipeline_enums, pipeline_common_sql, config_helpers
-- Functions and views that were removed: old calls, positional or named, reach a stub that
-- names the replacement instead of failing as unknown.

CREATE FUNCTION ovra._removed(msg TEXT) RETURNS boolean
LANGUAGE plpgsql VOLATILE SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RAISE EXCEPTION '%', msg;
END
$$;

CREATE VIEW ovra.retrievers AS SELECT NULL::integer AS id, NULL::text AS name WHERE ovra._removed('The view "ovra.retrievers" was removed in OVRA 7.0. Use "SELECT * FROM ovra.knowledge_bases" instead.');
CREATE VIEW ovra.knowledge_base_registry_source_table AS SELECT NULL::integer AS id, NULL::text AS name WHERE ovra._removed('The view "ovra.knowledge_base_registry_source_table" was removed in OVRA 7.0. Source info is now in "ovra.pipelines".');
CREATE VIEW ovra.knowledge_base_registry_source_volume AS SELECT NULL::integer AS id, NULL::text AS name WHERE ovra._removed('The view "ovra.knowledge_base_registry_source_volume" was removed in OVRA 7.0. Source info is now in "ovra.pipelines".');
CREATE VIEW ovra.preps AS SELECT NULL::integer AS id, NULL::text AS name WHERE ovra._removed('The view "ovra.preps" was removed in OVRA 7.0. Use "SELECT * FROM ovra.pipelines" instead.');
CREATE VIEW ovra.preparers AS SELECT NULL::integer AS id, NULL::text AS name WHERE ovra._removed('The view "ovra.preparers" was removed in OVRA 7.0. Use "SELECT * FROM ovra.pipelines" instead.');
CREATE VIEW ovra.preparer_registry AS SELECT NULL::integer AS id, NULL::text AS name WHERE ovra._removed('The view "ovra.preparer_registry" was removed in OVRA 7.0. Use "SELECT * FROM ovra.pipelines" instead.');
CREATE VIEW ovra.preparer_registry_source_table AS SELECT NULL::integer AS id, NULL::text AS name WHERE ovra._removed('The view "ovra.preparer_registry_source_table" was removed in OVRA 7.0. Source info is now in "ovra.pipelines".');
CREATE VIEW ovra.preparer_registry_source_volume AS SELECT NULL::integer AS id, NULL::text AS name WHERE ovra._removed('The view "ovra.preparer_registry_source_volume" was removed in OVRA 7.0. Source info is now in "ovra.pipelines".');

CREATE FUNCTION ovra.delete_retriever(name TEXT) RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RAISE EXCEPTION 'delete_retriever() was removed in OVRA 7.0. Use ovra.delete_pipeline(''%'') instead.', name;
END
$$;

CREATE FUNCTION ovra.set_retriever_auto_processing(retriever_name TEXT, mode ovra.PipelineAutoProcessingMode) RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RAISE EXCEPTION 'set_retriever_auto_processing() was removed in OVRA 7.0. Use ovra.update_pipeline(''%'', auto_processing => ''%'') instead.', retriever_name, mode;
END
$$;

CREATE FUNCTION ovra.enable_auto_embedding_for_table(retriever_name TEXT) RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RAISE EXCEPTION 'enable_auto_embedding_for_table() was removed in OVRA 7.0. Use ovra.update_pipeline(''%'', auto_processing => ''Live'') instead.', retriever_name;
END
$$;

CREATE FUNCTION ovra.disable_auto_embedding_for_table(retriever_name TEXT) RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RAISE EXCEPTION 'disable_auto_embedding_for_table() was removed in OVRA 7.0. Use ovra.update_pipeline(''%'', auto_processing => ''Disabled'') instead.', retriever_name;
END
$$;

CREATE FUNCTION ovra.set_auto_knowledge_base(knowledge_base_name TEXT, mode ovra.PipelineAutoProcessingMode, batch_size INTEGER DEFAULT NULL, background_sync_interval ovra.background_sync_interval DEFAULT NULL) RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RAISE EXCEPTION 'set_auto_knowledge_base() was removed in OVRA 7.0. Use ovra.update_pipeline(''%'', auto_processing => ''%'') instead.', knowledge_base_name, mode;
END
$$;

CREATE FUNCTION ovra.bulk_embedding(knowledge_base_name TEXT, silent BOOLEAN DEFAULT false) RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RAISE EXCEPTION 'bulk_embedding() was removed in OVRA 7.0. Use ovra.run_pipeline(''%'') instead.', knowledge_base_name;
END
$$;

CREATE FUNCTION ovra.knowledge_base_stat(name TEXT) RETURNS TABLE (stat_name TEXT, auto_processing TEXT, count_events BIGINT, count_source BIGINT, count_known_objects BIGINT, last_full_run_id BIGINT, count_vector BIGINT)
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RAISE EXCEPTION 'knowledge_base_stat() was removed in OVRA 7.0. Use "SELECT * FROM ovra.knowledge_base_metrics" or ovra.get_pipeline_metrics(''%'') instead.', name;
END
$$;

CREATE FUNCTION ovra.delete_preparer(name TEXT) RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RAISE EXCEPTION 'delete_preparer() was removed in OVRA 7.0. Use ovra.delete_pipeline(''%'') instead.', name;
END
$$;

CREATE FUNCTION ovra.set_preparer_auto_processing(preparer_name TEXT, mode ovra.PipelineAutoProcessingMode) RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RAISE EXCEPTION 'set_preparer_auto_processing() was removed in OVRA 7.0. Use ovra.update_pipeline(''%'', auto_processing => ''%'') instead.', preparer_name, mode;
END
$$;

CREATE FUNCTION ovra.set_auto_preparer(preparer_name TEXT, state ovra.PipelineAutoProcessingMode) RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RAISE EXCEPTION 'set_auto_preparer() was removed in OVRA 7.0. Use ovra.update_pipeline(''%'', auto_processing => ''%'') instead.', preparer_name, state;
END
$$;

CREATE FUNCTION ovra.bulk_data_preparation(preparer_name TEXT, silent BOOLEAN DEFAULT false) RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RAISE EXCEPTION 'bulk_data_preparation() was removed in OVRA 7.0. Use ovra.run_pipeline(''%'') instead.', preparer_name;
END
$$;

CREATE FUNCTION ovra.create_table_knowledge_base(name ovra.pipeline_name_50, model_name TEXT, source_table TEXT, source_data_column TEXT, source_data_format ovra.PipelineDataFormat, source_key_column TEXT DEFAULT 'id', vector_table TEXT DEFAULT NULL, topk INTEGER DEFAULT 1, distance_operator ovra.DistanceOperator DEFAULT 'L2', options JSONB DEFAULT '{}'::JSONB, auto_processing ovra.PipelineAutoProcessingMode DEFAULT 'Disabled', index_type TEXT DEFAULT NULL, batch_size INTEGER DEFAULT 100, background_sync_interval ovra.background_sync_interval DEFAULT '30 seconds', invoker_role TEXT DEFAULT NULL) RETURNS TEXT
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RAISE EXCEPTION 'create_table_knowledge_base() was removed in OVRA 7.0. Use ovra.create_pipeline() instead.'
    USING HINT = format('Example: SELECT ovra.create_pipeline(name => %L, source => %L, source_key_column => %L, source_data_column => %L, step_1 => ''KnowledgeBase'', step_1_options => ovra.knowledge_base_config(%L, %L));', name, source_table, source_key_column, source_data_column, model_name, source_data_format);
END
$$;

CREATE FUNCTION ovra.create_volume_knowledge_base(name ovra.pipeline_name_50, model_name TEXT, source_volume_name TEXT, vector_table TEXT DEFAULT NULL, topk INTEGER DEFAULT 1, distance_operator ovra.DistanceOperator DEFAULT 'L2', options JSONB DEFAULT '{}'::JSONB, auto_processing ovra.PipelineAutoProcessingMode DEFAULT 'Disabled', index_type TEXT DEFAULT NULL, batch_size INTEGER DEFAULT 100, background_sync_interval ovra.background_sync_interval DEFAULT '5 minutes', invoker_role TEXT DEFAULT NULL) RETURNS TEXT
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RAISE EXCEPTION 'create_volume_knowledge_base() was removed in OVRA 7.0. Use ovra.create_pipeline() instead.'
    USING HINT = format('Example: SELECT ovra.create_pipeline(name => %L, source => %L, step_1 => ''KnowledgeBase'', step_1_options => ovra.knowledge_base_config(%L, ''Image''));', name, source_volume_name, model_name);
END
$$;

CREATE FUNCTION ovra.create_retriever_for_table(name ovra.pipeline_name_50, model_name TEXT, source_table TEXT, source_data_column TEXT, source_data_type ovra.PipelineDataFormat, source_key_column TEXT DEFAULT 'id', vector_table TEXT DEFAULT NULL, vector_data_column TEXT DEFAULT 'embeddings', vector_key_column TEXT DEFAULT 'id', topk INTEGER DEFAULT 1, distance_operator ovra.DistanceOperator DEFAULT 'L2', options JSONB DEFAULT '{}'::JSONB, auto_processing ovra.PipelineAutoProcessingMode DEFAULT 'Disabled', index_type TEXT DEFAULT NULL) RETURNS TEXT
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RAISE EXCEPTION 'create_retriever_for_table() was removed in OVRA 7.0. Use ovra.create_pipeline() with step_1 => ''KnowledgeBase'' instead.'
    USING HINT = format('Example: SELECT ovra.create_pipeline(name => %L, source => %L, source_key_column => %L, source_data_column => %L, step_1 => ''KnowledgeBase'', step_1_options => ovra.knowledge_base_config(%L, %L));', name, source_table, source_key_column, source_data_column, model_name, source_data_type);
END
$$;

CREATE FUNCTION ovra.create_retriever_for_volume(name ovra.pipeline_name_50, model_name TEXT, source_volume_name TEXT, vector_table TEXT DEFAULT NULL, vector_data_column TEXT DEFAULT 'embeddings', vector_key_column TEXT DEFAULT 'id', topk INTEGER DEFAULT 1, distance_operator ovra.DistanceOperator DEFAULT 'L2', options JSONB DEFAULT '{}'::JSONB, auto_processing ovra.PipelineAutoProcessingMode DEFAULT 'Disabled', index_type TEXT DEFAULT NULL) RETURNS TEXT
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RAISE EXCEPTION 'create_retriever_for_volume() was removed in OVRA 7.0. Use ovra.create_pipeline() with step_1 => ''KnowledgeBase'' instead.'
    USING HINT = format('Example: SELECT ovra.create_pipeline(name => %L, source => %L, step_1 => ''KnowledgeBase'', step_1_options => ovra.knowledge_base_config(%L, ''Image''));', name, source_volume_name, model_name);
END
$$;

CREATE FUNCTION ovra.create_table_preparer(name ovra.pipeline_name_50, operation TEXT, source_table TEXT, source_data_column TEXT, destination_table TEXT, source_key_column TEXT DEFAULT 'id', auto_processing ovra.PipelineAutoProcessingMode DEFAULT 'Disabled', options JSONB DEFAULT '{}'::JSONB, invoker_role TEXT DEFAULT NULL, batch_size INTEGER DEFAULT 100, background_sync_interval ovra.background_sync_interval DEFAULT '30 seconds') RETURNS TEXT
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RAISE EXCEPTION 'create_table_preparer() was removed in OVRA 7.0. Use ovra.create_pipeline() instead.'
    USING HINT = format('Example: SELECT ovra.create_pipeline(name => %L, source => %L, source_data_column => %L, destination => %L, step_1 => %L::ovra.PipelineStepOperation, step_1_options => %L);', name, source_table, source_data_column, destination_table, operation, options);
END
$$;

CREATE FUNCTION ovra.create_volume_preparer(name ovra.pipeline_name_50, operation TEXT, source_volume_name TEXT, destination_table TEXT, auto_processing ovra.PipelineAutoProcessingMode DEFAULT 'Disabled', options JSONB DEFAULT '{}'::JSONB, invoker_role TEXT DEFAULT NULL, batch_size INTEGER DEFAULT 100, background_sync_interval ovra.background_sync_interval DEFAULT '30 seconds') RETURNS TEXT
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RAISE EXCEPTION 'create_volume_preparer() was removed in OVRA 7.0. Use ovra.create_pipeline() instead.'
    USING HINT = format('Example: SELECT ovra.create_pipeline(name => %L, source => %L, destination => %L, step_1 => %L::ovra.PipelineStepOperation, step_1_options => %L);', name, source_volume_name, destination_table, operation, options);
END
$$;

CREATE FUNCTION ovra.create_preparer_for_table(name ovra.pipeline_name_50, operation TEXT, source_table TEXT, source_data_column TEXT, destination_table TEXT, destination_data_column TEXT, source_key_column TEXT DEFAULT 'id', destination_key_column TEXT DEFAULT 'id', options JSONB DEFAULT '{}'::JSONB) RETURNS TEXT
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RAISE EXCEPTION 'create_preparer_for_table() was removed in OVRA 7.0. Use ovra.create_pipeline() instead.'
    USING HINT = format('Example: SELECT ovra.create_pipeline(name => %L, source => %L, source_data_column => %L, destination => %L, step_1 => %L::ovra.PipelineStepOperation, step_1_options => %L);', name, source_table, source_data_column, destination_table, operation, options);
END
$$;

CREATE FUNCTION ovra.create_preparer_for_volume(name ovra.pipeline_name_50, operation TEXT, source_volume_name TEXT, destination_table TEXT, destination_data_column TEXT, destination_key_column TEXT DEFAULT 'id', options JSONB DEFAULT '{}'::JSONB, batch_size INTEGER DEFAULT 100, background_sync_interval ovra.background_sync_interval DEFAULT '30 seconds') RETURNS TEXT
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RAISE EXCEPTION 'create_preparer_for_volume() was removed in OVRA 7.0. Use ovra.create_pipeline() instead.'
    USING HINT = format('Example: SELECT ovra.create_pipeline(name => %L, source => %L, destination => %L, step_1 => %L::ovra.PipelineStepOperation, step_1_options => %L);', name, source_volume_name, destination_table, operation, options);
END
$$;
