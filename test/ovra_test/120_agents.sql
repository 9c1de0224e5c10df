-- block: agents
-- requires: header

-- The action recorder over a list of actions [{"type", "request", "response"}]: the ids in order,
-- or the text of the error that stopped it.
CREATE FUNCTION ovra_test.record_actions(task uuid, conversation uuid, agent uuid, role text, actions jsonb)
  RETURNS jsonb AS 'MODULE_PATHNAME', 'ovra_test_record_actions' LANGUAGE C STRICT;
-- The same with the actions as json, which can hold U+0000 as a model's answer can.
CREATE FUNCTION ovra_test.record_actions_json(task uuid, conversation uuid, agent uuid, role text, actions json)
  RETURNS jsonb AS 'MODULE_PATHNAME', 'ovra_test_record_actions' LANGUAGE C STRICT;
