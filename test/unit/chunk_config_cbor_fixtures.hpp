// Written by test/peers/chunk_config_cbor_fixtures.py with cbor2; do not edit.
#pragma once

#include <string_view>

struct ChunkConfigCborCase {
  std::string_view name, hex, expected;
};

inline constexpr ChunkConfigCborCase chunk_config_cbor_cases[] = {
    {"named_keys", "a46e646573697265645f6c656e67746818646a6d61785f6c656e67746818c86e6f7665726c61705f6c656e6774680a68737472617465677965776f726473", "{\"desired_length\":100,\"max_length\":200,\"overlap_length\":10,\"strategy\":\"words\"}"},
    {"integer_keys", "a40018640118c8020a0365776f726473", "{\"desired_length\":100,\"max_length\":200,\"overlap_length\":10,\"strategy\":\"words\"}"},
    {"byte_string_keys", "a24e646573697265645f6c656e677468183248737472617465677965576f726473", "{\"desired_length\":50,\"strategy\":\"words\"}"},
    {"unknown_keys_skipped", "a463666f6f8201a16178fb40040000000000006e646573697265645f6c656e6774680a09617843626172f6", "{\"desired_length\":10}"},
    {"nulls_are_unset", "a36a6d61785f6c656e677468f66e6f7665726c61705f6c656e677468f6687374726174656779f6", "{\"desired_length\":1000}"},
    {"tags_passed_over", "d9d9f7a26e646573697265645f6c656e677468c114687374726174656779d820654348415253", "{\"desired_length\":20,\"strategy\":\"chars\"}"},
    {"indefinite_map", "bf6e646573697265645f6c656e677468181e6e6f7665726c61705f6c656e67746803ff", "{\"desired_length\":30,\"overlap_length\":3}"},
    {"indefinite_array", "9f18281832ff", "{\"desired_length\":40,\"max_length\":50}"},
    {"array_form", "84186418c80a65776f726473", "{\"desired_length\":100,\"max_length\":200,\"overlap_length\":10,\"strategy\":\"words\"}"},
    {"short_array", "8107", "{\"desired_length\":7}"},
    {"empty_array", "80", "{\"desired_length\":1000}"},
    {"empty_map", "a0", "{\"desired_length\":1000}"},
    {"repeated_field", "a26e646573697265645f6c656e677468056e646573697265645f6c656e67746806", "!duplicate field `desired_length`"},
    {"repeated_by_position", "a200056e646573697265645f6c656e67746806", "!duplicate field `desired_length`"},
    {"array_too_long", "85186418c80a65776f72647301", "!invalid length 5, expected fewer elements in array"},
    {"negative_key", "a12005", "!invalid type: integer `-1`, expected field identifier"},
    {"not_a_record", "05", "!invalid type: integer `5`, expected struct ChunkTextConfig"},
    {"negative_length", "a16e646573697265645f6c656e67746824", "!invalid value: integer `-5`, expected u64"},
    {"float_length", "a16e646573697265645f6c656e677468fb3ff8000000000000", "!invalid type: floating point `1.5`, expected u64"},
    {"unknown_strategy", "a16873747261746567796973656e74656e636573", "!unknown variant `sentences`, expected `chars` or `words`"},
    {"check_fails", "a16e646573697265645f6c656e67746800", "!Invalid parameters: 'desired_length' must be greater than 0"},
    {"max_below_desired", "820a09", "!Invalid parameters: 'max_length' must be greater than or equal to 'desired_length'"},
};
