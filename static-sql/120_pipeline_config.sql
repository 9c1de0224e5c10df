-- block: pipeline_config_sql
-- requires: pipeline_enums
-- The options of KnowledgeBase steps and of their vector indexes, and the pgvector operator of each
-- distance kind. The builders only assemble documents: they check nothing and fill no defaults,
-- which create_pipeline does when it reads them. Nulls are stripped at every depth, so null members
-- inside a jsonb argument go too.

CREATE FUNCTION ovra.distance_operator_to_sql(op ovra.DistanceOperator)
RETURNS text
LANGUAGE c IMMUTABLE STRICT SET search_path = pg_catalog, pg_temp
AS 'MODULE_PATHNAME', 'distance_operator_to_sql_wrapper';

CREATE FUNCTION ovra.knowledge_base_config(
  model text,
  data_format ovra.PipelineDataFormat,
  distance_operator ovra.DistanceOperator DEFAULT NULL,
  vector_index jsonb DEFAULT NULL
) RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE COST 1 SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RETURN jsonb_strip_nulls(jsonb_build_object(
    'model', model,
    'data_format', data_format::text,
    'distance_operator', distance_operator::text,
    'vector_index', vector_index));
END
$$;

-- Joins the knowledge base at the pipeline's destination and takes its settings.
CREATE FUNCTION ovra.knowledge_base_config_from_kb(data_format ovra.PipelineDataFormat)
RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE COST 1 SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RETURN jsonb_build_object('from_kb', true, 'data_format', data_format::text);
END
$$;

CREATE FUNCTION ovra.vector_index_hnsw_config(
  vector_data_type text DEFAULT NULL,
  m integer DEFAULT NULL,
  ef_construction integer DEFAULT NULL,
  ef_search integer DEFAULT NULL
) RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE COST 1 SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RETURN jsonb_strip_nulls(jsonb_build_object(
    'type', 'hnsw',
    'vector_data_type', vector_data_type,
    'm', m,
    'ef_construction', ef_construction,
    'ef_search', ef_search));
END
$$;

CREATE FUNCTION ovra.vector_index_ivfflat_config(
  vector_data_type text DEFAULT NULL,
  lists integer DEFAULT NULL,
  probes integer DEFAULT NULL
) RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE COST 1 SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RETURN jsonb_strip_nulls(jsonb_build_object(
    'type', 'ivfflat',
    'vector_data_type', vector_data_type,
    'lists', lists,
    'probes', probes));
END
$$;

CREATE FUNCTION ovra.vector_index_chord_hnsw_config(
  vector_data_type text DEFAULT NULL,
  m integer DEFAULT NULL,
  ef_construction integer DEFAULT NULL,
  max_connections integer DEFAULT NULL,
  ml double precision DEFAULT NULL
) RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE COST 1 SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RETURN jsonb_strip_nulls(jsonb_build_object(
    'type', 'chord_hnsw',
    'vector_data_type', vector_data_type,
    'm', m,
    'ef_construction', ef_construction,
    'max_connections', max_connections,
    'ml', ml));
END
$$;

-- `lists` is text (such as '[2000]'), passed into the index's build options as it stands.
CREATE FUNCTION ovra.vector_index_chord_vchordq_config(
  vector_data_type text DEFAULT NULL,
  lists text DEFAULT NULL,
  spherical_centroids boolean DEFAULT NULL
) RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE COST 1 SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RETURN jsonb_strip_nulls(jsonb_build_object(
    'type', 'chord_vchordq',
    'vector_data_type', vector_data_type,
    'lists', lists,
    'spherical_centroids', spherical_centroids));
END
$$;

CREATE FUNCTION ovra.vector_index_glimra_optimized_config(
  clusters integer,
  precision_val double precision,
  vector_data_type text DEFAULT NULL
) RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE COST 1 SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RETURN jsonb_strip_nulls(jsonb_build_object(
    'type', 'glimra_optimized',
    'vector_data_type', vector_data_type,
    'clusters', clusters,
    'precision', precision_val));
END
$$;

CREATE FUNCTION ovra.vector_index_disabled_config()
RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE COST 1 SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RETURN jsonb_build_object('type', 'disabled');
END
$$;
