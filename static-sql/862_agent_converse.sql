-- block: agent_converse_sql
-- requires: agent_hub_sql
-- One conversation turn of an agent. The search path is the caller's, so that the agent's model
-- resolves as the caller would name it; every object the function itself uses is qualified.
CREATE FUNCTION ovra.agent_converse("agent_name" TEXT, "prompt" TEXT, "conversation_id" TEXT DEFAULT NULL,
    "read_only" BOOL DEFAULT NULL, "output_type" JSONB DEFAULT NULL)
  RETURNS TABLE ("message" TEXT, "conversation_id" TEXT, "error" TEXT)
  LANGUAGE c VOLATILE AS 'MODULE_PATHNAME', 'agent_converse_wrapper';
