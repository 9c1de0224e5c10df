-- block: knowledge_base_tables
-- requires: pipeline_enums, pipeline_registry
-- Knowledge bases, one per vector table, and which pipelines fill each.
CREATE TABLE ovra.knowledge_base_registry (
  id INT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  name TEXT GENERATED ALWAYS AS (vector_schema OPERATOR(pg_catalog.||) '.' OPERATOR(pg_catalog.||) vector_table) STORED,
  vector_schema TEXT NOT NULL,
  vector_table TEXT NOT NULL,
  model_name TEXT NOT NULL,
  distance_operator ovra.DistanceOperator NOT NULL DEFAULT 'L2',
  vector_index JSONB NOT NULL DEFAULT '{}',
  UNIQUE (vector_schema, vector_table)
);
CREATE UNIQUE INDEX knowledge_base_registry_name_idx ON ovra.knowledge_base_registry (name);

CREATE TABLE ovra.knowledge_base_pipeline (
  kb_id INT NOT NULL REFERENCES ovra.knowledge_base_registry (id) ON DELETE CASCADE,
  pipeline_id INT NOT NULL UNIQUE REFERENCES ovra.pipeline_registry (id) ON DELETE CASCADE,
  PRIMARY KEY (kb_id, pipeline_id)
);

CREATE TRIGGER protect_knowledge_base_pipeline
  BEFORE INSERT OR UPDATE OR DELETE ON ovra.knowledge_base_pipeline
  FOR EACH ROW EXECUTE FUNCTION ovra_internal.protect_pipeline_rows();

-- A knowledge base is changed or removed by a superuser or by the owner of every pipeline that
-- fills it; one that no pipeline fills any more is anyone's, so that a row left at a destination
-- can be cleared.
CREATE FUNCTION ovra_internal.protect_knowledge_base() RETURNS trigger
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolsuper AND rolname = session_user)
     AND EXISTS (SELECT 1 FROM ovra.knowledge_base_pipeline l
                 JOIN ovra.pipeline_registry r ON r.id = l.pipeline_id
                 WHERE l.kb_id = OLD.id AND r.owner_role IS DISTINCT FROM session_user::text) THEN
    RAISE EXCEPTION 'permission denied to modify the row in % (superuser only)', TG_TABLE_NAME;
  END IF;
  RETURN CASE WHEN TG_OP = 'DELETE' THEN OLD ELSE NEW END;
END
$$;

CREATE TRIGGER protect_knowledge_base_registry
  BEFORE UPDATE OR DELETE ON ovra.knowledge_base_registry
  FOR EACH ROW EXECUTE FUNCTION ovra_internal.protect_knowledge_base();
