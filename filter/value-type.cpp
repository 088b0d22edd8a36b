/*
 * Keeps heap copies of rule-file text: one string replaced whole on each assignment, and an array
 * of copies appended in order that doubles when full; destroy frees all and resets the fields.
 */
#include "value-type.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kDefaultSlots = 4;

char* CopyText(const char* text) {
  // The +1 copies the terminating NUL too.
  const size_t n = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(n));
  if (copy) std::memcpy(copy, text, n);
  return copy;
}

}  // namespace

void vt_string_init(value_type_string* s) { s->str = nullptr; }

int vt_string_assign(value_type_string* s, const char* text) {
  char* copy = CopyText(text);
  if (!copy) return -1;
  std::free(s->str);
  s->str = copy;
  return 0;
}

void vt_string_destroy(value_type_string* s) {
  std::free(s->str);
  s->str = nullptr;
}

int vt_string_set_init(value_type_string_set* s, size_t slots) {
  if (slots == 0) slots = kDefaultSlots;
  s->used = 0;
  s->set = static_cast<char**>(std::calloc(slots, sizeof(char*)));
  s->capacity = s->set ? slots : 0;
  return s->set ? 0 : -1;
}

int vt_string_set_insert(value_type_string_set* s, const char* text) {
  if (s->used == s->capacity) {
    const size_t slots = s->capacity ? s->capacity * 2 : kDefaultSlots;
    // Guards the multiplication below, so doubling stops before slots * sizeof(char*) could wrap.
    if (slots > SIZE_MAX / sizeof(char*)) return -1;
    char** grown = static_cast<char**>(std::realloc(s->set, slots * sizeof(char*)));
    if (!grown) return -1;
    s->set = grown;
    s->capacity = slots;
  }
  // A failed copy after a grow keeps the larger array; used and the stored strings stay as they
  // were.
  char* copy = CopyText(text);
  if (!copy) return -1;
  s->set[s->used++] = copy;
  return 0;
}

void vt_string_set_destroy(value_type_string_set* s) {
  for (size_t i = 0; i < s->used; ++i) std::free(s->set[i]);
  std::free(s->set);
  s->set = nullptr;
  s->used = 0;
  s->capacity = 0;
}
