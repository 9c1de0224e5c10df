-- block: dump_config
-- requires: pipeline_runtime_sql, pipeline_registry, knowledge_base_tables, semantic_kb_sql, semantic_aliases_sql, tools_sql, agent_hub_sql
-- The rows users make in the extension's own tables (pipelines and their steps and run state,
-- knowledge bases, semantic knowledge bases and aliases, tools, MCP servers, agents and their
-- conversations) are the database's content, not the extension's: pg_dump dumps them, and the
-- positions of the identity sequences with them, so that a restored database has its pipelines,
-- knowledge bases and agents, and new rows there take new ids. The collected metrics are left out:
-- the collector writes them again.
-- One call per statement: each call rewrites the extension's catalogue row.
DO $$
DECLARE
  t pg_catalog.regclass;
BEGIN
  FOREACH t IN ARRAY ARRAY[
    'ovra.pipeline_registry', 'ovra.pipeline_step', 'ovra.pipeline_runtime_state',
    'ovra.knowledge_base_registry', 'ovra.knowledge_base_pipeline',
    'ovra_internal.semantic_knowledge_bases', 'ovra_internal.semantic_kb_state', 'ovra_internal.semantic_aliases',
    'ovra.mcp_registry', 'ovra.sql_tool_registry', 'ovra_internal.mcp_tool_cache',
    'ovra.agents', 'ovra_internal.agent_task_queue', 'ovra_internal.action_queue',
    'ovra_internal.action_log']::pg_catalog.regclass[] LOOP
    PERFORM pg_catalog.pg_extension_config_dump(t, '');
  END LOOP;
  -- The sequences of their identity columns.
  FOR t IN
    SELECT d.objid::pg_catalog.regclass
      FROM pg_catalog.pg_depend d
      JOIN pg_catalog.pg_class s ON s.oid OPERATOR(pg_catalog.=) d.objid AND s.relkind OPERATOR(pg_catalog.=) 'S'
     WHERE d.classid OPERATOR(pg_catalog.=) 'pg_catalog.pg_class'::pg_catalog.regclass
       AND d.refclassid OPERATOR(pg_catalog.=) 'pg_catalog.pg_class'::pg_catalog.regclass
       AND d.deptype OPERATOR(pg_catalog.=) 'i'
       AND d.refobjid OPERATOR(pg_catalog.=) ANY (ARRAY[
         'ovra.pipeline_registry', 'ovra.pipeline_step', 'ovra.pipeline_runtime_state',
         'ovra.knowledge_base_registry', 'ovra_internal.semantic_kb_state']::pg_catalog.regclass[])
     ORDER BY 1
  LOOP
    PERFORM pg_catalog.pg_extension_config_dump(t, '');
  END LOOP;
END
$$;
