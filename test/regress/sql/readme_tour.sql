-- The Tour of README.md, statement for statement, in a database of its own as `./dev up` makes one:
-- scripts/check_readme_tour.py (CTest readme_tour) fails when the README's statements and results
-- are not the ones below. Command tags are shown, as an interactive psql shows them.
\set regress_db :DBNAME
CREATE DATABASE ovra_readme_tour;
\c ovra_readme_tour
SET client_min_messages = warning;
CREATE EXTENSION ovra CASCADE;
RESET client_min_messages;
\set QUIET off
SELECT ovra.create_model('tour_embedder', 'dummy');
SELECT ovra.encode_text('tour_embedder', 'a word') AS word, ovra.encode_text('tour_embedder', '2') AS number;
CREATE TABLE notes (id int PRIMARY KEY, body text);
INSERT INTO notes VALUES
  (1, 'The night train to Venice leaves at ten.'),
  (2, 'Bring a coat: the pass is cold in June.'),
  (3, '42');
SELECT name, destination_schema, destination
FROM ovra.create_pipeline('notes_kb', 'notes', 'ChunkText', 'id', 'body', step_2 => 'KnowledgeBase',
                          step_2_options => ovra.knowledge_base_config('tour_embedder', 'Text'));
SELECT ovra.run_pipeline('notes_kb');
SELECT source_id, part_ids, value FROM pipeline_notes_kb ORDER BY source_id;
SELECT key, value, round(distance::numeric, 2) AS distance
FROM ovra.retrieve_text('public.pipeline_notes_kb', '40', 3) ORDER BY distance, key;
SELECT key, value, round(distance::numeric, 2) AS distance
FROM ovra.retrieve_text('public.pipeline_notes_kb', 'Which train goes to Venice?', 3) ORDER BY distance, key;
SELECT ovra.create_sql_tool('count_notes', 'Counts the notes.', 'SELECT count(*) AS notes FROM public.notes', '[]',
                            read_only => true);
SELECT ovra.create_model('tour_planner', 'dummy', '{"responses": [
  {"response": "", "tool_calls": [{"name": "count_notes", "arguments": {}}]},
  {"response": "There are 3 notes."}]}');
SELECT error FROM ovra.create_agent('tour_agent', 'Answer questions about the notes.', 'tour_planner',
                                    tools => ARRAY['count_notes']);
SELECT message, error FROM ovra.agent_converse('tour_agent', 'How many notes are there?');
SELECT action_type, coalesce(request_payload, response_payload) AS payload
FROM ovra_internal.action_log WHERE action_type IN ('tool_call', 'tool_response', 'answer') ORDER BY created_at;
\set QUIET on
\c :regress_db
DROP DATABASE ovra_readme_tour WITH (FORCE);
