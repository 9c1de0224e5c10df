-- block: pipeline_error_log_fn
-- requires: pipeline_registry, pipeline_error_enums, pipeline_enums, meshvale
-- Reading, summarising, clearing and requeueing the rows of a pipeline's error log. They run with
-- the caller's rights: what the caller may not read or change of a pipeline's tables stays out of
-- reach. The log and the state table are named by the pipeline's source schema, each part quoted.

-- The registry facts every function below starts from; a name that is no pipeline is an error.
CREATE FUNCTION ovra_internal.error_log_pipeline(p_pipeline_name TEXT,
  OUT pipeline_id INT, OUT source_schema TEXT, OUT source_type ovra.PipelineSourceType,
  OUT auto_processing ovra.PipelineAutoProcessingMode, OUT error_log TEXT)
LANGUAGE plpgsql STABLE SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  SELECT pr.id, pr.source_schema, pr.source_type, pr.auto_processing
    INTO pipeline_id, source_schema, source_type, auto_processing
  FROM ovra.pipeline_registry pr WHERE pr.name = p_pipeline_name;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'Pipeline "%" does not exist', p_pipeline_name;
  END IF;
  -- None without a source, and none for a pipeline older than its log.
  IF source_schema IS NOT NULL AND source_schema <> ''
     AND to_regclass(format('%I.%I', source_schema, 'pipeline_' || p_pipeline_name || '_errors')) IS NOT NULL THEN
    error_log := format('%I.%I', source_schema, 'pipeline_' || p_pipeline_name || '_errors');
  END IF;
END
$$;

CREATE FUNCTION ovra.get_error_logs(p_pipeline_name TEXT, p_source_id TEXT DEFAULT NULL,
                                    p_pipeline_step SMALLINT DEFAULT NULL,
                                    p_error_category ovra.ErrorBlocking DEFAULT NULL,
                                    p_limit INTEGER DEFAULT NULL, p_offset INTEGER DEFAULT 0)
RETURNS TABLE (id BIGINT, source_id TEXT, part_ids BIGINT[], pipeline_step SMALLINT,
               step_operation ovra.PipelineStepOperation, error_message TEXT, error_category ovra.ErrorBlocking,
               failed_at TIMESTAMPTZ, retry_count INTEGER, last_retry_at TIMESTAMPTZ)
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  p record;
BEGIN
  SELECT * INTO p FROM ovra_internal.error_log_pipeline(p_pipeline_name);
  IF p_limit < 0 THEN
    RAISE EXCEPTION 'p_limit must be a non-negative integer, got %', p_limit;
  END IF;
  IF p_offset < 0 THEN
    RAISE EXCEPTION 'p_offset must be a non-negative integer, got %', p_offset;
  END IF;
  IF p.error_log IS NULL THEN
    RETURN;
  END IF;
  -- Planned with the values known, so an absent filter drops out and LIMIT meets the failed_at index.
  RETURN QUERY EXECUTE format(
    'SELECT e.id, e.source_id, e.part_ids, e.pipeline_step, e.step_operation, e.error_message, e.error_category,'
    '       e.failed_at, e.retry_count, e.last_retry_at'
    '  FROM %s e'
    ' WHERE ($1 IS NULL OR e.source_id = $1) AND ($2 IS NULL OR e.pipeline_step = $2)'
    '   AND ($3 IS NULL OR e.error_category = $3)'
    ' ORDER BY e.failed_at DESC, e.id DESC LIMIT $4 OFFSET $5', p.error_log)
    USING p_source_id, p_pipeline_step, p_error_category, p_limit, p_offset;
END
$$;

CREATE FUNCTION ovra.clear_error_logs(p_pipeline_name TEXT, p_error_ids BIGINT[]) RETURNS BIGINT
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  p record;
  deleted BIGINT;
BEGIN
  SELECT pr.source_schema INTO p FROM ovra.pipeline_registry pr WHERE pr.name = p_pipeline_name;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'Pipeline "%" does not exist', p_pipeline_name;
  END IF;
  IF p_error_ids IS NULL OR cardinality(p_error_ids) = 0 THEN
    RETURN 0;
  END IF;
  EXECUTE format('DELETE FROM %I.%I WHERE id = ANY ($1)', p.source_schema, 'pipeline_' || p_pipeline_name || '_errors')
    USING p_error_ids;
  GET DIAGNOSTICS deleted = ROW_COUNT;
  RETURN deleted;
END
$$;

-- Record-level rows are deleted and their sources queued again; pipeline-level rows stay, since
-- they name no source to queue. The targeted rows are locked first, so a concurrent requeue of the
-- same ids waits and then finds them gone.
CREATE FUNCTION ovra.requeue_pipeline_errors(p_pipeline_name TEXT, p_error_ids BIGINT[])
RETURNS TABLE (error_id BIGINT, action TEXT)
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  p record;
  state_table TEXT;
  deleted_ids BIGINT[];
  deleted_sources TEXT[];
  pipeline_level_ids BIGINT[];
BEGIN
  SELECT * INTO p FROM ovra_internal.error_log_pipeline(p_pipeline_name);
  IF p_error_ids IS NULL OR cardinality(p_error_ids) = 0 THEN
    RETURN;
  END IF;
  IF p.error_log IS NOT NULL THEN
    EXECUTE format(
      'WITH locked AS (SELECT e.id, e.source_id FROM %1$s e WHERE e.id = ANY ($1) FOR UPDATE),'
      '     deleted AS (DELETE FROM %1$s e USING locked l'
      '                  WHERE e.id = l.id AND l.source_id IS NOT NULL RETURNING e.id, e.source_id)'
      ' SELECT (SELECT array_agg(d.id) FROM deleted d),'
      '        (SELECT array_agg(DISTINCT d.source_id) FROM deleted d),'
      '        (SELECT array_agg(l.id) FROM locked l WHERE l.source_id IS NULL)', p.error_log)
      INTO deleted_ids, deleted_sources, pipeline_level_ids
      USING p_error_ids;
  END IF;

  IF cardinality(deleted_sources) > 0 THEN
    state_table := format('%I.%I', p.source_schema,
                          'ovra_pipeline_state_' || p.pipeline_id || ovra_internal.get_stat_table_suffix());
    IF p.source_type = 'Volume' THEN
      EXECUTE format('UPDATE %s SET retry_requested_at = now() WHERE source_id = ANY ($1)', state_table)
        USING deleted_sources;
      IF p.auto_processing = 'Disabled' THEN
        RAISE NOTICE 'ovra.requeue_pipeline_errors: % volume row(s) marked for retry on a Disabled-mode pipeline. Call ovra.run_pipeline(%) to drain (re-reads the full volume).',
          cardinality(deleted_sources), quote_literal(p_pipeline_name);
      END IF;
    ELSIF p.source_type = 'Table' THEN
      EXECUTE format('INSERT INTO %s (source_id) SELECT unnest($1)', state_table) USING deleted_sources;
    ELSE
      RAISE NOTICE 'ovra.requeue_pipeline_errors: pipeline % has source type % with no state surface; % row(s) deleted from error log but no re-processing scheduled.',
        quote_literal(p_pipeline_name), p.source_type, COALESCE(cardinality(deleted_ids), 0);
    END IF;
  END IF;

  -- One answer per element, duplicates kept. Planned with the arrays known, so that their sizes
  -- choose the join: an array may hold 10^5 ids.
  RETURN QUERY EXECUTE
    'SELECT u.id, CASE WHEN d.id IS NOT NULL THEN ''requeued'''
    '                  WHEN s.id IS NOT NULL THEN ''skipped_pipeline_level'''
    '                  ELSE ''not_found'' END'
    '  FROM unnest($1) u(id)'
    '  LEFT JOIN unnest($2) d(id) ON d.id = u.id'
    '  LEFT JOIN unnest($3) s(id) ON s.id = u.id'
    ' ORDER BY u.id'
    USING p_error_ids, deleted_ids, pipeline_level_ids;
END
$$;

CREATE FUNCTION ovra.get_error_log_summary(p_pipeline_name TEXT)
RETURNS TABLE (pipeline_step SMALLINT, step_operation ovra.PipelineStepOperation, error_category ovra.ErrorBlocking,
               error_count BIGINT, latest_failed_at TIMESTAMPTZ)
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  p record;
BEGIN
  SELECT * INTO p FROM ovra_internal.error_log_pipeline(p_pipeline_name);
  IF p.error_log IS NULL THEN
    RETURN;
  END IF;
  RETURN QUERY EXECUTE format(
    'SELECT e.pipeline_step, e.step_operation, e.error_category, count(*), max(e.failed_at) FROM %s e'
    ' GROUP BY e.pipeline_step, e.step_operation, e.error_category'
    ' ORDER BY e.pipeline_step, e.step_operation, e.error_category', p.error_log);
END
$$;

-- One pipeline whose log is missing or closed to the caller is left out; the others still answer.
CREATE FUNCTION ovra.get_all_error_summaries()
RETURNS TABLE (pipeline_name TEXT, pipeline_step SMALLINT, step_operation ovra.PipelineStepOperation,
               error_category ovra.ErrorBlocking, error_count BIGINT, latest_failed_at TIMESTAMPTZ)
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  r record;
BEGIN
  FOR r IN SELECT pr.name, pr.source_schema FROM ovra.pipeline_registry pr
           WHERE pr.source_schema IS NOT NULL AND pr.source_schema <> '' ORDER BY pr.name
  LOOP
    BEGIN
      RETURN QUERY EXECUTE format(
        'SELECT $1, e.pipeline_step, e.step_operation, e.error_category, count(*), max(e.failed_at) FROM %I.%I e'
        ' GROUP BY e.pipeline_step, e.step_operation, e.error_category'
        ' ORDER BY e.pipeline_step, e.step_operation, e.error_category',
        r.source_schema, 'pipeline_' || r.name || '_errors') USING r.name;
    EXCEPTION WHEN OTHERS THEN
      NULL;
    END;
  END LOOP;
END
$$;
