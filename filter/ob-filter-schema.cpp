/*
 * Tells the parser how the rule file maps onto a Filter: each section name with the offset of its
 * structure inside Filter, and each key with its value type and the offset of its field inside
 * that section. The parser finds a section by name and adds its offset to the Filter's address,
 * then adds a key's offset to reach the field it fills.
 */
#include <cstddef>

#include "ob-filter.h"
#include "schema.h"

namespace {

// The key as written in the rule file is the field's own name turned into text, so renaming a
// field also renames its key.
#define QARN_KEY(section, field, type) {#field, type, offsetof(section, field)}

const key_schema kVersionKeys[] = {
    QARN_KEY(VersionSection, major, KEY_TYPE_INT32),
    QARN_KEY(VersionSection, minor, KEY_TYPE_INT32),
};

const key_schema kCommonKeys[] = {
    QARN_KEY(CommonSection, black_char, KEY_TYPE_STRING),
    QARN_KEY(CommonSection, black_prefix, KEY_TYPE_STRING_SET),
    QARN_KEY(CommonSection, max_length, KEY_TYPE_UINT64),
    QARN_KEY(CommonSection, max_path, KEY_TYPE_UINT64),
};

const key_schema kFileKeys[] = {
    QARN_KEY(FileSection, black_char, KEY_TYPE_STRING),
    QARN_KEY(FileSection, black_ext, KEY_TYPE_STRING_SET),
    QARN_KEY(FileSection, black_name, KEY_TYPE_STRING_SET),
    QARN_KEY(FileSection, black_prefix, KEY_TYPE_STRING_SET),
    QARN_KEY(FileSection, max_size, KEY_TYPE_UINT64),
};

const key_schema kDirectoryKeys[] = {
    QARN_KEY(DirectorySection, black_char, KEY_TYPE_STRING),
    QARN_KEY(DirectorySection, black_name, KEY_TYPE_STRING_SET),
    QARN_KEY(DirectorySection, black_prefix, KEY_TYPE_STRING_SET),
};

const key_schema kEAKeys[] = {
    QARN_KEY(EASection, black_ea_name, KEY_TYPE_STRING_SET),
};

#undef QARN_KEY

// N is taken from the array itself, so the stored count always matches the keys listed, and a
// section with more than kMaxSectionKeys keys stops the build.
template <size_t N>
constexpr section_schema Section(const char* name, size_t offset, const key_schema (&keys)[N]) {
  static_assert(N <= kMaxSectionKeys);
  return {name, offset, keys, N};
}

const section_schema kSections[] = {
    Section("Version", offsetof(Filter, Version), kVersionKeys),
    Section("Common", offsetof(Filter, Common), kCommonKeys),
    Section("File", offsetof(Filter, File), kFileKeys),
    Section("Directory", offsetof(Filter, Directory), kDirectoryKeys),
    Section("EA", offsetof(Filter, EA), kEAKeys),
};

const parser_schema kSchema = {kSections, sizeof(kSections) / sizeof(kSections[0])};

}  // namespace

const parser_schema* get_parser_schema() { return &kSchema; }
