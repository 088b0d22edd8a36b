#ifndef QARN_FILTER_VALUE_TYPE_H
#define QARN_FILTER_VALUE_TYPE_H

#include <cstddef>

// Values of the rule file: owned byte strings (UTF-8 as written in the file).
// Plain structures with explicit init/destroy, owned by the section that
// holds them; never copy one (two copies would free the same memory).

// A string key's value: `str` is null while the key was not given.
struct value_type_string {
  char* str;
};

// A string-set key's value: `used` strings in the order read (duplicates
// kept) in an array of `capacity` slots that doubles when full.
struct value_type_string_set {
  char** set;
  size_t used;
  size_t capacity;
};

void vt_string_init(value_type_string* s);
// Stores a copy of `text`, freeing the previous value. 0, or -1 when no memory
// (the previous value is then kept).
int vt_string_assign(value_type_string* s, const char* text);
// Frees the value; the string is then as after vt_string_init.
void vt_string_destroy(value_type_string* s);

// An empty set with `slots` slots (0 means 4). 0, or -1 when no memory (the
// set is then empty without slots).
int vt_string_set_init(value_type_string_set* s, size_t slots);
// Appends a copy of `text`, doubling the slots when full (a set without
// slots gets 4). 0, or -1 when no memory (the set is unchanged).
int vt_string_set_insert(value_type_string_set* s, const char* text);
// Frees every string and the slots; the set is left empty without slots.
// Calling it again does nothing.
void vt_string_set_destroy(value_type_string_set* s);

#endif
