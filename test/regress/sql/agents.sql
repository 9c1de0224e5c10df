-- Agents: the builders of output schemas, the registry functions with every error row, sleep, the
-- views over conversations, and who may see and change what.
\set SHOW_CONTEXT never
CREATE EXTENSION IF NOT EXISTS ovra_test CASCADE;

-- The builders.
SELECT ovra.output_field('x', 'TEXT') AS no_description, ovra.output_field('x', 'TEXT', 'd') AS described,
       ovra.output_field(NULL, 'TEXT') AS no_name;
SELECT ovra.output_type(ovra.output_field('summary', 'TEXT', 'One-paragraph summary'),
                        ovra.output_field('confidence', 'FLOAT')) AS two,
       ovra.output_type(ovra.output_field('x', 'TEXT')) AS one;

-- create_agent: the checks in their order, each an error row; a server error is not a row.
CREATE TEMP TABLE create_call (n serial, stmt text);
INSERT INTO create_call (stmt) VALUES
  ($$SELECT error FROM ovra.create_agent('a', 'Be helpful.', 'm')$$),
  ($$SELECT error FROM ovra.create_agent(' a', 'Be helpful.', 'm')$$),
  ($$SELECT error FROM ovra.create_agent('a', 'Again.', 'm')$$),
  ($$SELECT error FROM ovra.create_agent('  ', 'i', 'm')$$),
  ($$SELECT error FROM ovra.create_agent('b', E' \n', 'm')$$),
  ($$SELECT error FROM ovra.create_agent('b', 'i', '')$$),
  ($$SELECT error FROM ovra.create_agent('b', ' ', '', max_iterations => 0)$$),
  ($$SELECT error FROM ovra.create_agent('b', 'i', 'm', max_iterations => 0)$$),
  ($$SELECT error FROM ovra.create_agent('b', 'i', 'm', timeout => -3)$$),
  ($$SELECT error FROM ovra.create_agent('b', 'i', 'm', input_token_budget => 0, timeout => 0)$$),
  ($$SELECT error FROM ovra.create_agent('b', 'i', 'm', output_token_budget => -1, output_type => 'null')$$),
  ($$SELECT error FROM ovra.create_agent('b', 'i', 'm', output_type => 'null')$$),
  ($$SELECT error FROM ovra.create_agent('b', 'i', 'm', output_type => '{}')$$),
  ($$SELECT error FROM ovra.create_agent('b', 'i', 'm', output_type => '[{"name": "s"}]')$$),
  ($$SELECT error FROM ovra.create_agent('b', 'i', 'm', output_type => '[["s"]]')$$),
  ($$SELECT error FROM ovra.create_agent('b', 'i', 'm', output_type => '[{"name": "s", "type": 1}]')$$),
  ($$SELECT error FROM ovra.create_agent('b', 'i', 'm', output_type => '[["summary", "TEXT"]]')$$),
  ($$SELECT error FROM ovra.create_agent('c', 'i', 'm', output_type => '[]', role => ' ')$$),
  ($$SELECT error FROM ovra.create_agent('c', 'i', 'm', output_type => '[{"name": "s", "type": "t", "x": 1}]')$$),
  ($$SELECT error FROM ovra.create_agent('d', 'i', 'm', budget_strategy => 'fast')$$),
  ($$SELECT error FROM ovra.create_agent('d', 'i', 'm', role => 'no_such_role_at_all')$$),
  ($$SELECT error FROM ovra.create_agent(NULL, 'i', 'm')$$),
  ($$SELECT error FROM ovra.create_agent('d', 'i', 'm', budget_strategy => NULL)$$),
  ($$SELECT count(*)::text FROM ovra.create_agent('d', 'i', 'm', role => current_user)$$);
SELECT n, stmt, ovra_test.outcome(stmt) AS outcome FROM create_call ORDER BY n;
SELECT name, instructions, model, role = current_user AS role_is_me, tools, delegates, output_type, max_iterations,
       timeout_seconds, budget_strategy, preset, owner_role = session_user AS mine
FROM ovra.agents ORDER BY name;

-- update_agent: only the given columns change; a call with nothing to change leaves the row alone.
SELECT error FROM ovra.update_agent('a', tools => ARRAY['sleep', 'run_sql_query'], delegates => ARRAY['b'],
  output_type => '[{"name": "s", "type": "t"}]', input_token_budget => 10, output_token_budget => 20,
  max_iterations => 30, timeout => 40, budget_strategy => 'error', preset => 'text_to_sql', model => 'm2');
SELECT updated_at AS before FROM ovra.agents WHERE name = 'a' \gset
SELECT error FROM ovra.update_agent('a');
SELECT updated_at = :'before' AS unchanged FROM ovra.agents WHERE name = 'a';
SELECT name, instructions, model, tools, delegates, output_type, input_token_budget, output_token_budget,
       max_iterations, timeout_seconds, budget_strategy, preset
FROM ovra.agents WHERE name = 'a';
CREATE TEMP TABLE update_call (n serial, stmt text);
INSERT INTO update_call (stmt) VALUES
  ($$SELECT error FROM ovra.update_agent(' ')$$),
  ($$SELECT error FROM ovra.update_agent('nobody', instructions => ' ')$$),
  ($$SELECT error FROM ovra.update_agent('a', instructions => ' ')$$),
  ($$SELECT error FROM ovra.update_agent('a', model => '')$$),
  ($$SELECT error FROM ovra.update_agent('a', max_iterations => 0)$$),
  ($$SELECT error FROM ovra.update_agent('a', timeout => -1)$$),
  ($$SELECT error FROM ovra.update_agent('a', output_type => '{}')$$),
  ($$SELECT error FROM ovra.update_agent('a', role => '')$$),
  ($$SELECT error FROM ovra.update_agent('a', budget_strategy => 'fast')$$),
  ($$SELECT error FROM ovra.update_agent(NULL)$$);
SELECT n, stmt, ovra_test.outcome(stmt) AS outcome FROM update_call ORDER BY n;
SELECT model, instructions, max_iterations, budget_strategy FROM ovra.agents WHERE name = 'a';

-- delete_agent: STRICT, and an agent with a task cannot go.
SELECT count(*) AS rows FROM ovra.delete_agent(NULL);
SELECT error FROM ovra.delete_agent(' ');
SELECT error FROM ovra.delete_agent('nobody');
SELECT error FROM ovra.delete_agent(' a');
SELECT count(*) AS agents FROM ovra.agents WHERE name = ' a';

-- sleep: bounded to 0 to 300 seconds; the value is shown in plain decimal.
CREATE TEMP TABLE sleep_call (n serial, stmt text);
INSERT INTO sleep_call (stmt) VALUES
  ('SELECT ovra.sleep(0)::text'), ('SELECT ovra.sleep(0.01)::text'), ('SELECT ovra.sleep(300.5)::text'),
  ('SELECT ovra.sleep(301)::text'), ('SELECT ovra.sleep(-1)::text'), ('SELECT ovra.sleep(''NaN'')::text'),
  ('SELECT ovra.sleep(''-Infinity'')::text'), ('SELECT ovra.sleep(1e21)::text'), ('SELECT ovra.sleep(-0.000001)::text'),
  ('SELECT coalesce(ovra.sleep(NULL)::text, ''null'')');
SELECT n, stmt, ovra_test.outcome(stmt) AS outcome FROM sleep_call ORDER BY n;
SET statement_timeout = '300ms';
SELECT ovra.sleep(300);
RESET statement_timeout;

-- The views: conversations are made of prompts and answers; the latest task gives the status.
SELECT id AS agent_a FROM ovra.agents WHERE name = 'a' \gset
SELECT id AS agent_b FROM ovra.agents WHERE name = 'b' \gset
INSERT INTO ovra_internal.agent_task_queue (id, conversation_id, status, agent_id, role, request_action_id, created_at,
                                            timeout_at)
VALUES ('00000000-0000-0000-0000-0000000000a1', '00000000-0000-0000-0000-00000000c001', 'COMPLETE', :'agent_a', 'r',
        '00000000-0000-0000-0000-000000000001', now() - interval '1 minute', now()),
       ('00000000-0000-0000-0000-0000000000a2', '00000000-0000-0000-0000-00000000c001', 'ERROR', :'agent_a', 'r',
        '00000000-0000-0000-0000-000000000004', now(), now());
SELECT jsonb_array_length(ovra_test.record_actions('00000000-0000-0000-0000-0000000000a1', '00000000-0000-0000-0000-00000000c001',
  :'agent_a', 'r', '[{"type": "user_prompt", "request": {"contents": "hi", "user": "u"}},
                     {"type": "model_request", "request": {"contents": "prompt"}},
                     {"type": "tool_call", "request": {"tool_name": "t", "arguments": {}}},
                     {"type": "tool_response", "response": {"contents": "[]"}},
                     {"type": "answer", "response": {"contents": "hello"}},
                     {"type": "user_prompt", "request": {"contents": "again", "user": "u"}}]')) AS recorded;
-- Agent b conversed without a task row: its status is NULL.
SELECT jsonb_array_length(ovra_test.record_actions('00000000-0000-0000-0000-0000000000a9', '00000000-0000-0000-0000-00000000c002',
  :'agent_b', 'r', '[{"type": "user_prompt", "request": {"contents": "yo", "user": "u"}}]')) AS recorded;
SELECT conversation_id, agent_id = :'agent_a' AS is_a, parent_conversation_id, forked_from_message_id, status,
       message_count, last_message_id = (SELECT id FROM ovra_internal.action_log WHERE request_payload->>'contents' = 'again') AS last_is_again,
       created_at < updated_at AS spans
FROM ovra.conversations ORDER BY conversation_id;
SELECT action_type, payload FROM ovra.conversation_log ORDER BY created_at;
SELECT task_id, status, caller_role, blocking, request_message_id, response_message_id FROM ovra.agent_tasks ORDER BY task_id;
-- A conversing agent cannot be deleted; its log would survive it.
\set VERBOSITY terse
SELECT error FROM ovra.delete_agent('a');
\set VERBOSITY default

-- The recorder: statuses by the error key, one sequence per step, rising times, object results as
-- compact text, and a payload the log could not store refused before it reaches the server.
SELECT jsonb_array_length(ovra_test.record_actions('00000000-0000-0000-0000-0000000000a1', '00000000-0000-0000-0000-00000000c003',
  :'agent_a', 'r', '[{"type": "model_request", "request": {"contents": "p1"}},
                     {"type": "model_response", "response": {"contents": "", "error": "cut"}},
                     {"type": "sleep", "request": {"tool_name": "sleep", "arguments": {"seconds": 1}}},
                     {"type": "wake_up", "response": {"contents": "{\"slept_seconds\":1.0}"}},
                     {"type": "tool_response", "response": {"contents": "", "error": "boom"}},
                     {"type": "model_request", "request": {"contents": "p2"}},
                     {"type": "answer", "response": {"contents": "{\"a\":{\"b\":[1,2]}}"}}]')) AS recorded;
SELECT row_number() OVER (ORDER BY created_at) AS n, action_type, status, request_payload, response_payload,
       dense_rank() OVER (ORDER BY sequence_id_first) AS sequence,
       created_at > lag(created_at) OVER (ORDER BY created_at) AS later,
       num_nulls(updated_at, completed_at, timeout_at) AS unset_times,
       task_id, role, worker_id, previous_status, error, target_action_id, decision_id, decision
FROM (SELECT *, min(created_at) OVER (PARTITION BY sequence_id) AS sequence_id_first FROM ovra_internal.action_log
      WHERE conversation_id = '00000000-0000-0000-0000-00000000c003') l
ORDER BY created_at;
SELECT ovra_test.record_actions_json('00000000-0000-0000-0000-0000000000a1', '00000000-0000-0000-0000-00000000c004',
  :'agent_a', 'r', '[{"type": "model_request", "request": {"contents": "p"}},
                     {"type": "tool_response", "response": {"contents": "a\u0000b"}}]');
SELECT ovra_test.record_actions_json('00000000-0000-0000-0000-0000000000a1', '00000000-0000-0000-0000-00000000c004',
  :'agent_a', 'r', '[{"type": "tool_call", "request": {"tool_name": "t", "arguments": {"k\u0000": 1}}}]');
SELECT count(*) AS rows_of_c004 FROM ovra_internal.action_log WHERE conversation_id = '00000000-0000-0000-0000-00000000c004';
SELECT jsonb_array_length(ovra_test.record_actions('00000000-0000-0000-0000-0000000000a1', '00000000-0000-0000-0000-00000000c004',
  :'agent_a', 'r', '[{"type": "model_request", "request": {"contents": "p"}}, {"type": "tool_response"}]')) AS two;
SELECT action_type, status, request_payload, response_payload FROM ovra_internal.action_log
WHERE conversation_id = '00000000-0000-0000-0000-00000000c004' ORDER BY created_at;
SELECT jsonb_array_length(ovra_test.record_actions('00000000-0000-0000-0000-0000000000a1', '00000000-0000-0000-0000-00000000c005',
  :'agent_a', 'not a role check', '[{"type": "compaction", "response": {"contents": "s"}}]')) AS any_role_text;

-- Members: agents belong to their creator; tasks and actions to their writer.
CREATE ROLE agents_alice IN ROLE ovra_users;
CREATE ROLE agents_bob IN ROLE ovra_users;
CREATE ROLE agents_outsider;
GRANT USAGE ON SCHEMA ovra_test TO agents_alice, agents_bob;
GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA ovra_test TO agents_alice, agents_bob;
SET SESSION AUTHORIZATION agents_bob;
SELECT error FROM ovra.create_agent('bobs', 'Serve Bob.', 'm');
SELECT id AS bobs FROM ovra.agents WHERE name = 'bobs' \gset
INSERT INTO ovra_internal.agent_task_queue (id, conversation_id, agent_id, role, request_action_id, timeout_at)
VALUES ('00000000-0000-0000-0000-0000000000b1', '00000000-0000-0000-0000-00000000b0b0', :'bobs', 'agents_bob',
        '00000000-0000-0000-0000-000000000001', now());
SELECT jsonb_array_length(ovra_test.record_actions('00000000-0000-0000-0000-0000000000b1', '00000000-0000-0000-0000-00000000b0b0',
  :'bobs', 'agents_bob', '[{"type": "user_prompt", "request": {"contents": "bob''s secret", "user": "agents_bob"}},
                           {"type": "answer", "response": {"contents": "noted"}}]')) AS recorded;
SELECT count(*) AS bob_sees_log, (SELECT count(*) FROM ovra_internal.agent_task_queue) AS bob_sees_tasks,
       (SELECT count(*) FROM ovra.conversations) AS bob_sees_conversations FROM ovra_internal.action_log;
SET SESSION AUTHORIZATION agents_alice;
SELECT error FROM ovra.update_agent('bobs', model => 'alices_model');
SELECT error FROM ovra.update_agent('bobs');
SELECT error FROM ovra.delete_agent('bobs');
UPDATE ovra.agents SET instructions = 'Serve Alice.' WHERE name = 'bobs';
DELETE FROM ovra.agents WHERE name = 'bobs';
INSERT INTO ovra.agents (name, instructions, model, owner_role) VALUES ('fake_bobs', 'i', 'm', 'agents_bob');
SELECT error FROM ovra.create_agent('alices', 'Serve Alice.', 'm', role => 'agents_bob');
SELECT (SELECT count(*) FROM ovra_internal.action_log) AS log, (SELECT count(*) FROM ovra_internal.agent_task_queue) AS tasks,
       (SELECT count(*) FROM ovra_internal.action_queue) AS queue, (SELECT count(*) FROM ovra.conversations) AS conversations,
       (SELECT count(*) FROM ovra.conversation_log) AS conversation_log, (SELECT count(*) FROM ovra.agent_tasks) AS agent_tasks;
INSERT INTO ovra_internal.action_log (task_id, conversation_id, agent_id, role, action_type, sequence_id, timeout_at, owner_role)
VALUES ('00000000-0000-0000-0000-0000000000b1', '00000000-0000-0000-0000-00000000b0b0', :'bobs', 'agents_alice',
        'answer', gen_random_uuid(), now(), 'agents_bob');
INSERT INTO ovra_internal.agent_task_queue (conversation_id, agent_id, role, request_action_id, timeout_at, owner_role)
VALUES ('00000000-0000-0000-0000-00000000b0b0', :'bobs', 'agents_alice', gen_random_uuid(), now(), 'agents_bob');
-- Her own rows: inserted into the log, never changed or removed there.
INSERT INTO ovra_internal.action_log (task_id, conversation_id, agent_id, role, action_type, sequence_id, timeout_at)
VALUES ('00000000-0000-0000-0000-0000000000b1', '00000000-0000-0000-0000-00000000a11c', :'bobs', 'agents_alice',
        'user_prompt', gen_random_uuid(), now());
UPDATE ovra_internal.action_log SET error = 'x';
DELETE FROM ovra_internal.action_log;
UPDATE ovra.conversation_log SET action_type = 'answer';
SELECT count(*) AS alice_sees_log, min(owner_role) AS owner FROM ovra_internal.action_log;
-- The rows of a role dropped since are hidden, not a failure of every read.
RESET SESSION AUTHORIZATION;
CREATE ROLE "Agents_Carol" IN ROLE ovra_users;
SET ROLE "Agents_Carol";
INSERT INTO ovra_internal.action_log (task_id, conversation_id, agent_id, role, action_type, sequence_id, timeout_at)
VALUES ('00000000-0000-0000-0000-0000000000b1', '00000000-0000-0000-0000-00000000ca01', :'bobs', 'carol',
        'user_prompt', gen_random_uuid(), now());
SELECT count(*) AS carol_sees_log, min(owner_role) AS owner FROM ovra_internal.action_log;
RESET ROLE;
DROP ROLE "Agents_Carol";
SET SESSION AUTHORIZATION agents_alice;
SELECT count(*) AS alice_sees_log FROM ovra_internal.action_log;
SET SESSION AUTHORIZATION agents_outsider;
SELECT error FROM ovra.create_agent('outsiders', 'i', 'm');
SELECT count(*) FROM ovra.agents;
SELECT count(*) FROM ovra.conversations;
RESET SESSION AUTHORIZATION;
SELECT CASE WHEN owner_role ILIKE 'agents_%' THEN owner_role ELSE 'installer' END AS owner, count(*) AS superuser_sees
FROM ovra_internal.action_log GROUP BY 1 ORDER BY 1;
SELECT name, model, instructions, owner_role FROM ovra.agents WHERE name IN ('bobs', 'fake_bobs', 'alices') ORDER BY name;
DELETE FROM ovra_internal.action_log WHERE owner_role IN ('agents_alice', 'agents_bob', 'Agents_Carol');
DELETE FROM ovra_internal.agent_task_queue WHERE owner_role = 'agents_bob';
DELETE FROM ovra.agents WHERE owner_role IN ('agents_alice', 'agents_bob');
REVOKE ALL ON ALL FUNCTIONS IN SCHEMA ovra_test FROM agents_alice, agents_bob;
REVOKE ALL ON SCHEMA ovra_test FROM agents_alice, agents_bob;
DROP ROLE agents_alice, agents_bob, agents_outsider;

-- Everything written here goes with the test's own rows.
DELETE FROM ovra_internal.action_log;
DELETE FROM ovra_internal.agent_task_queue;
DELETE FROM ovra.agents;
