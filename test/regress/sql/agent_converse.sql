-- Conversation turns with the dummy provider's scripted answers: the actions a turn records, the
-- tools it offers, read-only turns, every error row, the history's compaction cut and who sees
-- which conversation.
\set SHOW_CONTEXT never
CREATE EXTENSION IF NOT EXISTS ovra_test CASCADE;
CREATE TABLE conv_t (a int);
INSERT INTO conv_t VALUES (1);
SELECT ovra.create_sql_tool('conv_count', 'Counts rows.', 'SELECT count(*) AS n FROM conv_t', '[]', read_only => true);
SELECT ovra.create_sql_tool('conv_insert', 'Adds a row.', 'INSERT INTO conv_t VALUES (2) RETURNING a', '[]');
INSERT INTO ovra.mcp_registry (name, url) VALUES ('conv_server', 'http://127.0.0.1:9/mcp');
INSERT INTO ovra_internal.mcp_tool_cache (mcp_server_name, tool_name) VALUES ('conv_server', 'conv_mcp');

-- Scripted models: each turn builds its model anew, so every turn starts at the script's start;
-- the last answer repeats once the script is spent.
CREATE FUNCTION conv_script(VARIADIC steps jsonb[]) RETURNS jsonb LANGUAGE sql AS
  $$ SELECT jsonb_build_object('responses', to_jsonb(steps)) $$;
CREATE FUNCTION conv_calls(VARIADIC names text[]) RETURNS jsonb LANGUAGE sql AS $$
  SELECT jsonb_build_object('response', '', 'tool_calls',
    (SELECT jsonb_agg(jsonb_build_object('name', n, 'arguments', CASE n WHEN 'sleep' THEN '{"seconds": 0}'::jsonb
                                                                        ELSE '{}'::jsonb END))
     FROM unnest(names) n)) $$;
SELECT ovra.create_model('conv_answer', 'dummy', conv_script('{"response": "done"}'), validate => false);
SELECT ovra.create_model('conv_sleep', 'dummy', conv_script(conv_calls('sleep'), '{"response": "rested"}'),
                         validate => false);
SELECT ovra.create_model('conv_unknown', 'dummy', conv_script(conv_calls('no_such_tool', 'conv_helper'),
                         '{"response": "ok"}'), validate => false);
SELECT ovra.create_model('conv_all', 'dummy', conv_script(conv_calls('conv_insert', 'conv_mcp', 'conv_count', 'delete_agent'),
                         '{"response": "counted"}'), validate => false);
SELECT ovra.create_model('conv_forever', 'dummy', conv_script(conv_calls('sleep')), validate => false);
SELECT ovra.create_model('conv_json', 'dummy', conv_script('{"response": "{\"b\": 2, \"a\": 1}"}'), validate => false);
SELECT ovra.create_model('conv_embedder', 'embeddings', '{"model": "m", "url": "http://127.0.0.1:9/v1/embeddings"}', validate => false);

SELECT count(*) FROM (
  SELECT error FROM ovra.create_agent('conv_helper', 'Helps.', 'conv_answer') UNION ALL
  SELECT error FROM ovra.create_agent('conv_sleeper', 'Rests.', 'conv_sleep') UNION ALL
  SELECT error FROM ovra.create_agent('conv_sleeper_listed', 'Rests.', 'conv_answer', tools => ARRAY['sleep']) UNION ALL
  SELECT error FROM ovra.create_agent('conv_unknown', 'Guesses.', 'conv_unknown', delegates => ARRAY['conv_helper']) UNION ALL
  SELECT error FROM ovra.create_agent('conv_all', 'Uses all.', 'conv_all', tools => ARRAY['conv_count', 'conv_insert', 'conv_mcp']) UNION ALL
  SELECT error FROM ovra.create_agent('conv_forever', 'Never ends.', 'conv_forever') UNION ALL
  SELECT error FROM ovra.create_agent('conv_json', 'Answers JSON.', 'conv_json', output_type => '[["a", "int"]]') UNION ALL
  SELECT error FROM ovra.create_agent('conv_bad_stored', 'i', 'conv_answer') UNION ALL
  SELECT error FROM ovra.create_agent('conv_no_model', 'i', 'conv_missing_model') UNION ALL
  SELECT error FROM ovra.create_agent('conv_embedder', 'i', 'conv_embedder') UNION ALL
  SELECT error FROM ovra.create_agent('conv_bad_tool', 'i', 'conv_answer', tools => ARRAY['conv_count', 'conv_nothing']) UNION ALL
  SELECT error FROM ovra.create_agent('conv_bad_delegate', 'i', 'conv_answer', delegates => ARRAY['conv_nobody'])
) made WHERE made.error IS NULL;
UPDATE ovra.agents SET output_type = '{}' WHERE name = 'conv_bad_stored';

-- The turns, one table of cases.
CREATE TEMP TABLE conv_case (n int, agent text, prompt text, conversation text, read_only bool, output_type jsonb);
INSERT INTO conv_case VALUES
  (1, 'conv_sleeper', 'Rest a moment.', NULL, NULL, NULL),
  (2, 'conv_sleeper_listed', 'Rest.', NULL, false, NULL),
  (3, 'conv_unknown', 'Call things.', NULL, NULL, NULL),
  (4, 'conv_unknown', 'Call things.', NULL, true, NULL),
  (5, 'conv_all', 'Count.', NULL, false, NULL),
  (6, 'conv_all', 'Count.', '00000000-0000-0000-0000-000000000006', true, NULL),
  (7, 'conv_helper', 'x', NULL, NULL, 'null'),
  (8, 'conv_bad_stored', 'x', NULL, NULL, '[["a", "int"]]'),
  (9, 'conv_helper', 'x', 'not-a-uuid', NULL, NULL),
  (10, 'conv_forever', 'Go on.', NULL, NULL, NULL),
  (11, 'conv_no_model', 'x', NULL, NULL, NULL),
  (12, 'conv_embedder', 'x', NULL, NULL, NULL),
  (13, 'conv_nobody', 'x', NULL, NULL, NULL),
  (14, 'conv_bad_tool', 'x', NULL, true, NULL),
  (15, 'conv_bad_delegate', 'x', NULL, NULL, NULL),
  (16, 'conv_json', 'x', NULL, NULL, NULL),
  (17, 'conv_json', 'x', NULL, NULL, '[["c", "int"]]');
CREATE TEMP TABLE conv_turn AS
  SELECT c.n, t.message, t.conversation_id, t.error, t.conversation_id ~ '^[0-9a-f-]{36}$' AS is_uuid
  FROM conv_case c, LATERAL ovra.agent_converse(c.agent, c.prompt, c.conversation, c.read_only, c.output_type) t;
SELECT n, message, CASE WHEN is_uuid THEN 'uuid' ELSE conversation_id END AS conversation_id, error
FROM conv_turn ORDER BY n;

-- What each recorded turn left: its actions in order and its task.
SELECT t.n, CASE WHEN t.n = 10
         THEN format('%s model requests, %s sleeps, %s wake-ups', count(*) FILTER (WHERE a.action_type = 'model_request'),
                     count(*) FILTER (WHERE a.action_type = 'sleep'), count(*) FILTER (WHERE a.action_type = 'wake_up'))
         ELSE string_agg(a.action_type::text, ', ' ORDER BY a.created_at) END AS actions
FROM conv_turn t JOIN ovra_internal.action_log a ON a.conversation_id = t.conversation_id::uuid
WHERE t.is_uuid GROUP BY t.n ORDER BY t.n;
SELECT t.n, q.status, q.response_action_id IS NULL AS no_response, q.error, q.role = current_user AS my_role,
       q.timeout_at - q.created_at BETWEEN '299 s' AND '300 s' AS timeout_300s, q.completed_at IS NOT NULL AS completed,
       q.request_action_id = (SELECT id FROM ovra_internal.action_log a
                              WHERE a.task_id = q.id AND a.action_type = 'user_prompt') AS request_is_prompt,
       q.response_action_id = (SELECT id FROM ovra_internal.action_log a
                               WHERE a.task_id = q.id AND a.action_type = 'answer') AS response_is_answer
FROM conv_turn t JOIN ovra_internal.agent_task_queue q ON q.conversation_id = t.conversation_id::uuid
WHERE t.is_uuid ORDER BY t.n;
-- Turn 5 inserted its row; read-only turn 6 did not, and left no task or action for its id.
SELECT a FROM conv_t ORDER BY a;
SELECT (SELECT count(*) FROM ovra_internal.agent_task_queue WHERE conversation_id = '00000000-0000-0000-0000-000000000006')
     + (SELECT count(*) FROM ovra_internal.action_log WHERE conversation_id = '00000000-0000-0000-0000-000000000006')
  AS rows_of_read_only_turn;

-- The tools each turn offered, from its first prompt: sleep once, whether listed or not.
SELECT t.n, substring(a.request_payload->>'contents' FROM 'Tools available:(.*)\n\nDelegate') AS tools,
       substring(a.request_payload->>'contents' FROM 'Delegate agents available:(.*)\n\nUser') AS delegates
FROM conv_turn t JOIN ovra_internal.action_log a ON a.conversation_id = t.conversation_id::uuid
WHERE t.is_uuid AND a.action_type = 'model_request'
  AND a.created_at = (SELECT min(created_at) FROM ovra_internal.action_log b
                      WHERE b.task_id = a.task_id AND b.action_type = 'model_request')
ORDER BY t.n;
-- The tools' results: unknown names and tools that are not offered are per-call errors.
SELECT t.n, c.request_payload->>'tool_name' AS tool, r.response_payload->>'contents' AS contents,
       r.response_payload->>'error' AS error
FROM conv_turn t
JOIN ovra_internal.action_log c ON c.conversation_id = t.conversation_id::uuid AND c.action_type IN ('tool_call', 'sleep')
JOIN LATERAL (SELECT * FROM ovra_internal.action_log r
              WHERE r.sequence_id = c.sequence_id AND r.action_type IN ('tool_response', 'wake_up')
              ORDER BY r.created_at OFFSET (SELECT count(*) FROM ovra_internal.action_log p
                                           WHERE p.sequence_id = c.sequence_id AND p.action_type IN ('tool_call', 'sleep')
                                             AND p.created_at < c.created_at) LIMIT 1) r ON true
WHERE t.is_uuid AND t.n IN (1, 3, 5)
ORDER BY t.n, c.created_at;

-- A second turn of a conversation shows the first turn's lines in its first prompt.
SELECT conversation_id AS first_id FROM conv_turn WHERE n = 1 \gset
SELECT message, error FROM ovra.agent_converse('conv_helper', 'And now?', :'first_id');
SELECT substring(request_payload->>'contents' FROM 'Prior actions this request:\n(.*)') AS prior
FROM ovra_internal.action_log
WHERE conversation_id = :'first_id' AND action_type = 'model_request' ORDER BY created_at DESC LIMIT 1;

-- The compaction cut: rows before the newest compaction are left out, rows at its time are kept.
INSERT INTO ovra_internal.action_log (task_id, conversation_id, agent_id, role, status, action_type, request_payload,
                                      response_payload, sequence_id, created_at, timeout_at)
SELECT gen_random_uuid(), '00000000-0000-0000-0000-0000000000cc', gen_random_uuid(), current_user, 'SUCCESS',
       v.kind::ovra.action_type, v.request, v.response, gen_random_uuid(), v.at, v.at
FROM (VALUES
  ('user_prompt', '{"contents": "before the first summary", "user": "u"}'::jsonb, NULL::jsonb, '2026-01-01 00:00:01+00'::timestamptz),
  ('compaction', NULL, '{"contents": "first summary"}', '2026-01-01 00:00:02+00'),
  ('user_prompt', '{"contents": "before the second summary", "user": "u"}', NULL, '2026-01-01 00:00:03+00'),
  ('compaction', NULL, '{"contents": "second summary"}', '2026-01-01 00:00:04+00'),
  ('answer', NULL, '{"contents": "at the same time"}', '2026-01-01 00:00:04+00'),
  ('tool_response', NULL, '{"contents": "", "error": "boom"}', '2026-01-01 00:00:05+00')) v(kind, request, response, at);
SELECT message, error FROM ovra.agent_converse('conv_helper', 'Continue.', '00000000-0000-0000-0000-0000000000cc');
SELECT substring(request_payload->>'contents' FROM 'Prior actions this request:\n(.*)') AS prior
FROM ovra_internal.action_log
WHERE conversation_id = '00000000-0000-0000-0000-0000000000cc' AND action_type = 'model_request';

-- A conversation id that is not a UUID is a row error, and the transaction goes on.
BEGIN;
SELECT conversation_id, error FROM ovra.agent_converse('conv_helper', 'x', 'zzz');
SELECT 1 AS still_usable;
COMMIT;

-- Rights: a role outside ovra_users may not call it; a member's agent whose role it may not set
-- gets the permission error per call, and one member's conversation id is empty to another.
CREATE ROLE conv_outsider;
CREATE ROLE conv_member IN ROLE ovra_users;
CREATE ROLE conv_other IN ROLE ovra_users;
CREATE ROLE conv_admin;
GRANT SELECT ON conv_t TO ovra_users;
SELECT error FROM ovra.create_agent('conv_as_admin', 'Counts.', 'conv_all', tools => ARRAY['conv_count'], role => 'conv_admin');
SET ROLE conv_outsider;
SELECT error FROM ovra.agent_converse('conv_helper', 'x');
SET ROLE conv_member;
SELECT message, error FROM ovra.agent_converse('conv_as_admin', 'Count.', '00000000-0000-0000-0000-0000000000a1');
-- The model calls conv_insert, conv_mcp, conv_count and delete_agent; only conv_count is offered.
SELECT action_type, coalesce(request_payload->>'tool_name', response_payload->>'error') AS tool_or_error, role
FROM ovra_internal.action_log
WHERE conversation_id = '00000000-0000-0000-0000-0000000000a1' AND action_type IN ('tool_call', 'tool_response')
ORDER BY created_at;
SELECT status, role FROM ovra_internal.agent_task_queue WHERE conversation_id = '00000000-0000-0000-0000-0000000000a1';
SELECT message, error FROM ovra.agent_converse('conv_helper', 'Mine.', '00000000-0000-0000-0000-0000000000b1');
SET ROLE conv_other;
SELECT message, error FROM ovra.agent_converse('conv_helper', 'Whose?', '00000000-0000-0000-0000-0000000000b1');
SELECT substring(request_payload->>'contents' FROM 'Prior actions this request:(.*)') AS prior
FROM ovra_internal.action_log
WHERE conversation_id = '00000000-0000-0000-0000-0000000000b1' AND action_type = 'model_request';
RESET ROLE;

DELETE FROM ovra_internal.action_log;
DELETE FROM ovra_internal.agent_task_queue;
DELETE FROM ovra.agents WHERE name LIKE 'conv\_%';
DELETE FROM ovra_internal.mcp_tool_cache WHERE mcp_server_name = 'conv_server';
DELETE FROM ovra.mcp_registry WHERE name = 'conv_server';
SELECT ovra.delete_tool('conv_count'), ovra.delete_tool('conv_insert');
DROP TABLE conv_t;
SELECT count(*) AS models_deleted FROM ovra.list_models() m, LATERAL ovra.delete_model(m.name) WHERE m.name LIKE 'conv\_%';
DROP FUNCTION conv_script, conv_calls;
DROP ROLE conv_outsider, conv_member, conv_other, conv_admin;
