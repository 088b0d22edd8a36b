/*
 * Looks up a schema section, then a key within it, by exact name in declaration order; the first
 * match is returned, and none gives null.
 */
#include "schema.h"

const section_schema* search_section_schema(std::string_view name, const parser_schema* schema) {
  for (size_t i = 0; i < schema->section_count; ++i) {
    if (name == schema->sections[i].name) return &schema->sections[i];
  }
  return nullptr;
}

const key_schema* search_key_schema(std::string_view key, const section_schema* section) {
  for (size_t i = 0; i < section->key_count; ++i) {
    if (key == section->keys[i].name) return &section->keys[i];
  }
  return nullptr;
}
