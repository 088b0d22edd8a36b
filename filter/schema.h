#ifndef QARN_FILTER_SCHEMA_H
#define QARN_FILTER_SCHEMA_H

#include <cstddef>
#include <string_view>

// The built-in schema of the rule file: which sections and keys exist, the
// type of each key's value and where in a Filter it is stored. Names match
// exactly (case counts).

enum key_type {
  KEY_TYPE_INT32 = 0,       // int32_t
  KEY_TYPE_UINT64 = 1,      // uint64_t
  KEY_TYPE_STRING = 2,      // value_type_string
  KEY_TYPE_STRING_SET = 3,  // value_type_string_set
};

struct key_schema {
  const char* name;
  int type;       // a key_type
  size_t offset;  // of the field within its section
};

constexpr size_t kMaxSectionKeys = 64;

struct section_schema {
  const char* name;
  size_t offset;  // of the section within a Filter
  const key_schema* keys;
  size_t key_count;  // at most kMaxSectionKeys
};

struct parser_schema {
  const section_schema* sections;
  size_t section_count;
};

// The schema of the rule file (static storage).
const parser_schema* get_parser_schema();

// Linear lookups by exact name; null when absent.
const section_schema* search_section_schema(std::string_view name, const parser_schema* schema);
const key_schema* search_key_schema(std::string_view key, const section_schema* section);

#endif
