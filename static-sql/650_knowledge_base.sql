-- block: knowledge_base_sql
-- requires: knowledge_base_tables, pipeline_functions
-- Retrieval from knowledge bases, and their removal. A knowledge base is named by its vector table
-- (schema.table); the name of one of its pipelines still finds it, with a WARNING. The query is
-- encoded with the knowledge base's own model, resolved on the pipelines' search_path.

-- Removes every pipeline that fills the knowledge base, in name order; the last one's removal takes
-- the registry row with it. An error of any removal undoes them all.
CREATE FUNCTION ovra.delete_knowledge_base(name TEXT) RETURNS VOID
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  parts TEXT[] := pg_catalog.parse_ident(delete_knowledge_base.name);
  found_kb INT;
  pipeline_name TEXT;
BEGIN
  IF pg_catalog.array_length(parts, 1) = 2 THEN
    SELECT kb.id INTO found_kb FROM ovra.knowledge_base_registry kb
    WHERE kb.vector_schema = parts[1] AND kb.vector_table = parts[2];
  END IF;
  IF found_kb IS NOT NULL THEN
    FOR pipeline_name IN
      SELECT pr.name FROM ovra.knowledge_base_pipeline kbp
      JOIN ovra.pipeline_registry pr ON pr.id = kbp.pipeline_id
      WHERE kbp.kb_id = found_kb ORDER BY pr.name
    LOOP
      PERFORM ovra.delete_pipeline(pipeline_name);
    END LOOP;
    RETURN;
  END IF;
  IF EXISTS (SELECT 1 FROM ovra.pipeline_registry pr WHERE pr.name = delete_knowledge_base.name) THEN
    RAISE EXCEPTION 'The name "%" appears to be a pipeline name, not a knowledge base name. Knowledge bases are now identified by their vector table (e.g., "schema.table_vector"). Use ovra.delete_pipeline(''%'') to delete the pipeline directly.',
      delete_knowledge_base.name, delete_knowledge_base.name;
  END IF;
  RAISE EXCEPTION 'No knowledge base found with name "%"', delete_knowledge_base.name;
END
$$;

-- The query vector that retrieval would use for this knowledge base and text.
CREATE FUNCTION ovra.kb_query_encode(knowledge_base_name TEXT, query TEXT) RETURNS real[]
  LANGUAGE c STRICT AS 'MODULE_PATHNAME', 'kb_query_encode_wrapper';

-- The source keys nearest to the query: one row per hit, nearest first (ties by pipeline id, key
-- and part ids); with deduplicate, only the nearest row of each source of each pipeline.
CREATE FUNCTION ovra.retrieve_key(knowledge_base_name TEXT, query TEXT, topk INT DEFAULT 1,
                                  deduplicate BOOLEAN DEFAULT true)
  RETURNS TABLE (key TEXT, distance double precision, part_ids bigint[], pipeline_name TEXT)
  LANGUAGE c STRICT AS 'MODULE_PATHNAME', 'retrieve_key_by_text_wrapper';
CREATE FUNCTION ovra.retrieve_key(knowledge_base_name TEXT, query_image bytea, topk INT DEFAULT 1,
                                  deduplicate BOOLEAN DEFAULT true)
  RETURNS TABLE (key TEXT, distance double precision, part_ids bigint[], pipeline_name TEXT)
  LANGUAGE c STRICT AS 'MODULE_PATHNAME', 'retrieve_key_by_image_wrapper';

-- retrieve_key's hits with the source value each came from (NULL where the source holds no text:
-- images, PDFs, no source) and, as a jsonb array in step order, the values the pipeline's
-- intermediate steps stored for the hit.
CREATE FUNCTION ovra.retrieve_text(knowledge_base_name TEXT, query TEXT, topk INT DEFAULT 1,
                                   deduplicate BOOLEAN DEFAULT true)
  RETURNS TABLE (key TEXT, value TEXT, distance double precision, part_ids bigint[], pipeline_name TEXT,
                 intermediate_steps jsonb)
  LANGUAGE c STRICT AS 'MODULE_PATHNAME', 'retrieve_text_by_text_wrapper';
CREATE FUNCTION ovra.retrieve_text(knowledge_base_name TEXT, query_image bytea, topk INT DEFAULT 1,
                                   deduplicate BOOLEAN DEFAULT true)
  RETURNS TABLE (key TEXT, value TEXT, distance double precision, part_ids bigint[], pipeline_name TEXT,
                 intermediate_steps jsonb)
  LANGUAGE c STRICT AS 'MODULE_PATHNAME', 'retrieve_text_by_image_wrapper';

-- Retrieval keeps the knowledge bases and pipeline definitions it reads in each session; a write
-- to these tables tells every session to read them again.
CREATE FUNCTION ovra_internal.invalidate_retrieval_definitions() RETURNS trigger
  LANGUAGE c AS 'MODULE_PATHNAME', 'invalidate_retrieval_definitions_wrapper';
CREATE TRIGGER invalidate_retrieval_definitions AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE
  ON ovra.pipeline_registry FOR EACH STATEMENT EXECUTE FUNCTION ovra_internal.invalidate_retrieval_definitions();
CREATE TRIGGER invalidate_retrieval_definitions AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE
  ON ovra.pipeline_step FOR EACH STATEMENT EXECUTE FUNCTION ovra_internal.invalidate_retrieval_definitions();
CREATE TRIGGER invalidate_retrieval_definitions AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE
  ON ovra.knowledge_base_registry FOR EACH STATEMENT EXECUTE FUNCTION ovra_internal.invalidate_retrieval_definitions();
CREATE TRIGGER invalidate_retrieval_definitions AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE
  ON ovra.knowledge_base_pipeline FOR EACH STATEMENT EXECUTE FUNCTION ovra_internal.invalidate_retrieval_definitions();
