-- block: agent_hub_sql
-- requires: schema_sql
-- Agents: their registry, the task queue of conversation turns, the action queue and the log of
-- recorded actions, the builders of output schemas, the views over conversations, and the registry
-- functions. Agents belong to the session user that created them (the finalize block guards
-- owner_role); tasks and actions belong to the role that wrote them, and row-level security lets a
-- member see only the rows of roles it belongs to.

CREATE TYPE ovra.task_status AS ENUM ('PENDING', 'IN_PROGRESS', 'RECOVERY', 'AWAIT_APPROVAL', 'DENIED', 'ERROR',
  'TIMEOUT', 'CANCELED', 'SUCCESS', 'EVALUATING', 'COMPLETE');
CREATE TYPE ovra.action_type AS ENUM ('user_prompt', 'answer', 'model_request', 'model_response', 'tool_call',
  'tool_response', 'sleep', 'wake_up', 'recover', 'action_gate_decision', 'error', 'compaction');
CREATE TYPE ovra.budget_strategy AS ENUM ('ignore', 'error', 'summarize', 'attempt_complete');

CREATE TABLE IF NOT EXISTS ovra.agents (
  id UUID PRIMARY KEY DEFAULT pg_catalog.gen_random_uuid(),
  name TEXT UNIQUE,
  instructions TEXT,
  model TEXT,
  role TEXT,
  delegates TEXT[],
  tools TEXT[],
  output_type JSONB,
  input_token_budget INTEGER,
  output_token_budget INTEGER,
  max_iterations INTEGER,
  timeout_seconds INTEGER,
  budget_strategy ovra.budget_strategy NOT NULL DEFAULT 'attempt_complete',
  preset TEXT,
  created_at TIMESTAMPTZ NOT NULL DEFAULT pg_catalog.now(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT pg_catalog.now(),
  owner_role TEXT NOT NULL DEFAULT session_user
);

CREATE TABLE IF NOT EXISTS ovra_internal.agent_task_queue (
  id UUID PRIMARY KEY DEFAULT pg_catalog.gen_random_uuid(),
  conversation_id UUID NOT NULL,
  worker_id TEXT,
  status ovra.task_status NOT NULL DEFAULT 'PENDING',
  agent_id UUID NOT NULL REFERENCES ovra.agents (id),
  role TEXT NOT NULL,
  agent_schedule_id UUID,
  request_action_id UUID NOT NULL,
  response_action_id UUID,
  budget_consumed INTEGER NOT NULL DEFAULT 0,
  blocking BOOLEAN NOT NULL DEFAULT TRUE,
  error TEXT,
  context JSONB,
  created_at TIMESTAMPTZ NOT NULL DEFAULT pg_catalog.now(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT pg_catalog.now(),
  completed_at TIMESTAMPTZ,
  timeout_at TIMESTAMPTZ NOT NULL,
  owner_role TEXT NOT NULL DEFAULT current_user
);

CREATE TABLE IF NOT EXISTS ovra_internal.action_queue (
  id UUID PRIMARY KEY DEFAULT pg_catalog.gen_random_uuid(),
  task_id UUID NOT NULL REFERENCES ovra_internal.agent_task_queue (id),
  conversation_id UUID NOT NULL,
  agent_id UUID NOT NULL REFERENCES ovra.agents (id),
  worker_id TEXT,
  role TEXT NOT NULL,
  previous_status ovra.task_status,
  status ovra.task_status NOT NULL DEFAULT 'PENDING',
  error TEXT,
  action_type ovra.action_type NOT NULL,
  request_payload JSONB,
  response_payload JSONB,
  sequence_id UUID NOT NULL,
  target_action_id UUID,
  decision_id UUID,
  decision BOOLEAN,
  created_at TIMESTAMPTZ NOT NULL DEFAULT pg_catalog.now(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT pg_catalog.now(),
  completed_at TIMESTAMPTZ,
  timeout_at TIMESTAMPTZ NOT NULL,
  owner_role TEXT NOT NULL DEFAULT current_user
);

-- The same columns, defaults and primary key, without the foreign keys: the log outlives the tasks
-- and agents it names.
CREATE TABLE IF NOT EXISTS ovra_internal.action_log (LIKE ovra_internal.action_queue INCLUDING ALL);
-- A conversation's history is read in recording order.
CREATE INDEX IF NOT EXISTS action_log_conversation_created_at
  ON ovra_internal.action_log (conversation_id, created_at);

-- A member reads the rows of the roles it belongs to and writes rows of its own only; the table
-- owner and superusers are not bound by this. The owner is looked up by OID, so the rows of a role
-- that was dropped are hidden instead of making every read fail on the unknown name.
ALTER TABLE ovra_internal.agent_task_queue ENABLE ROW LEVEL SECURITY;
ALTER TABLE ovra_internal.action_queue ENABLE ROW LEVEL SECURITY;
ALTER TABLE ovra_internal.action_log ENABLE ROW LEVEL SECURITY;
CREATE POLICY agent_task_queue_owner ON ovra_internal.agent_task_queue
  USING (pg_catalog.pg_has_role(current_user, pg_catalog.to_regrole(pg_catalog.quote_ident(owner_role))::pg_catalog.oid, 'MEMBER'))
  WITH CHECK (owner_role OPERATOR(pg_catalog.=) current_user);
CREATE POLICY action_queue_owner ON ovra_internal.action_queue
  USING (pg_catalog.pg_has_role(current_user, pg_catalog.to_regrole(pg_catalog.quote_ident(owner_role))::pg_catalog.oid, 'MEMBER'))
  WITH CHECK (owner_role OPERATOR(pg_catalog.=) current_user);
CREATE POLICY action_log_owner ON ovra_internal.action_log
  USING (pg_catalog.pg_has_role(current_user, pg_catalog.to_regrole(pg_catalog.quote_ident(owner_role))::pg_catalog.oid, 'MEMBER'))
  WITH CHECK (owner_role OPERATOR(pg_catalog.=) current_user);

CREATE OR REPLACE FUNCTION ovra.output_field(name TEXT, field_type TEXT, description TEXT DEFAULT NULL) RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE COST 1 SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RETURN jsonb_strip_nulls(jsonb_build_object('name', name, 'type', field_type, 'description', description));
END
$$;

CREATE OR REPLACE FUNCTION ovra.output_type(VARIADIC fields JSONB[]) RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE COST 1 SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RETURN to_jsonb(fields);
END
$$;

-- The views read with the caller's rights, so row-level security applies to them as to the tables.
CREATE VIEW ovra.agent_tasks WITH (security_invoker = true) AS
  SELECT id AS task_id, agent_id, conversation_id, request_action_id AS request_message_id,
         response_action_id AS response_message_id, role AS caller_role, status, blocking, error, created_at,
         completed_at
  FROM ovra_internal.agent_task_queue;

CREATE VIEW ovra.conversation_log WITH (security_invoker = true) AS
  SELECT id, conversation_id, agent_id, task_id, action_type, COALESCE(request_payload, response_payload) AS payload,
         created_at, completed_at
  FROM ovra_internal.action_log
  WHERE action_type OPERATOR(pg_catalog.=) ANY (ARRAY['user_prompt', 'answer']::ovra.action_type[]);

CREATE VIEW ovra.conversations WITH (security_invoker = true) AS
  WITH latest_task AS (
    SELECT DISTINCT ON (conversation_id, agent_id) conversation_id, agent_id, status
    FROM ovra_internal.agent_task_queue
    ORDER BY conversation_id, agent_id, created_at DESC
  )
  SELECT m.conversation_id, m.agent_id, NULL::pg_catalog.uuid AS parent_conversation_id,
         NULL::pg_catalog.uuid AS forked_from_message_id, t.status, pg_catalog.count(*) AS message_count,
         (pg_catalog.array_agg(m.id ORDER BY m.created_at DESC))[1] AS last_message_id,
         pg_catalog.min(m.created_at) AS created_at, pg_catalog.max(m.created_at) AS updated_at
  FROM ovra.conversation_log m
  LEFT JOIN latest_task t ON t.conversation_id OPERATOR(pg_catalog.=) m.conversation_id
                         AND t.agent_id OPERATOR(pg_catalog.=) m.agent_id
  GROUP BY m.conversation_id, m.agent_id, t.status;

CREATE FUNCTION ovra.create_agent("name" TEXT, "instructions" TEXT, "model" TEXT, "tools" TEXT[] DEFAULT NULL,
    "delegates" TEXT[] DEFAULT NULL, "role" TEXT DEFAULT NULL, "output_type" JSONB DEFAULT NULL,
    "input_token_budget" INT DEFAULT NULL, "output_token_budget" INT DEFAULT NULL, "max_iterations" INT DEFAULT NULL,
    "timeout" INT DEFAULT NULL, "budget_strategy" TEXT DEFAULT 'attempt_complete', "preset" TEXT DEFAULT NULL)
  RETURNS TABLE ("error" TEXT)
  LANGUAGE c VOLATILE SET search_path = pg_catalog, pg_temp AS 'MODULE_PATHNAME', 'create_agent_wrapper';

CREATE FUNCTION ovra.update_agent("name" TEXT, "instructions" TEXT DEFAULT NULL, "model" TEXT DEFAULT NULL,
    "tools" TEXT[] DEFAULT NULL, "delegates" TEXT[] DEFAULT NULL, "role" TEXT DEFAULT NULL,
    "output_type" JSONB DEFAULT NULL, "input_token_budget" INT DEFAULT NULL, "output_token_budget" INT DEFAULT NULL,
    "max_iterations" INT DEFAULT NULL, "timeout" INT DEFAULT NULL, "budget_strategy" TEXT DEFAULT NULL,
    "preset" TEXT DEFAULT NULL)
  RETURNS TABLE ("error" TEXT)
  LANGUAGE c VOLATILE SET search_path = pg_catalog, pg_temp AS 'MODULE_PATHNAME', 'update_agent_wrapper';

CREATE FUNCTION ovra.delete_agent("name" TEXT) RETURNS TABLE ("error" TEXT)
  LANGUAGE c VOLATILE STRICT SET search_path = pg_catalog, pg_temp AS 'MODULE_PATHNAME', 'delete_agent_wrapper';

CREATE FUNCTION ovra.sleep("seconds" DOUBLE PRECISION) RETURNS JSONB
  LANGUAGE c VOLATILE STRICT SET search_path = pg_catalog, pg_temp AS 'MODULE_PATHNAME', 'agent_sleep_wrapper';
