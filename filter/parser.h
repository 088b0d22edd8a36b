#ifndef QARN_FILTER_PARSER_H
#define QARN_FILTER_PARSER_H

#include <cstdio>

#include "ob-filter.h"

// The rule-file grammar, an INI dialect:
//
//   # comment (anywhere outside a string)
//   [Section]                      letters, digits, "-", "_"; at most 32
//   key = 12                       number: [+-](0|[1-9][0-9]*)(.[0-9]+)?
//   key = "text"                   string: C escapes \a \b \f \n \r \t \v
//                                  \' \" \\ \? \xHH \[0-3]OO; 1 to 512 bytes
//   key = "a", "b",                string set: "," at the end of a line
//         "c"                      continues it on the next one
//
// A line is read in pieces of at most kParserMaxLine bytes (LF included).
// Keys the schema lacks are skipped with a warning on standard error;
// the first syntax error stops the parse with one line on standard error:
// "parser: <name> at line <n>".

enum parser_error_code {
  NO_ERROR = 0,
  SECTION_MISSING_LEFT_BRACKET = -1,
  SECTION_MISSING_RIGHT_BRACKET = -2,
  SECTION_MISSING_SECTION = -3,
  SECTION_ILLEGAL_CHARACTER = -4,
  SECTION_TOO_LONG = -5,
  SECTION_UNDEFINED_SECTION = -6,
  KEY_MISSING_KEY = -7,
  KEY_ILLEGAL_CHARACTER = -8,
  KEY_TOO_LONG = -9,
  KEY_UNDEFINED_KEY = -10,
  VALUE_NUMERIC_MISSING_INTEGER_PART = -11,
  VALUE_NUMERIC_MISSING_FRACTIONAL_PART = -12,
  VALUE_NUMERIC_MISSING_VALUE = -13,
  VALUE_NUMERIC_ILLEGAL_SYNTAX = -14,
  VALUE_STRING_MISSING_LEFT_QUOTE = -15,
  VALUE_STRING_MISSING_RIGHT_QUOTE = -16,
  VALUE_STRING_ESCAPE_ILLEGAL_SEQUENCE = -17,
  VALUE_STRING_ESCAPE_ILLEGAL_HEX_VALUE = -18,
  VALUE_STRING_ESCAPE_ILLEGAL_OCT_VALUE = -19,
  VALUE_STRING_ILLEGAL_CHARACTER = -20,
  VALUE_STRING_EMPTY = -21,
  VALUE_SET_MISSING_SEPARATER = -22,
  VALUE_TOO_LONG = -23,
  LINE_NOT_ENDED = -24,
  LINE_NOT_EXPECTED = -25,
  INTERNAL_ERROR = -26,
};

// Results of parse.
enum parse_result {
  PARSE_OK = 0,
  PARSE_UNDEFINED_KEYS = 1,  // read; some keys the schema lacks were skipped
  PARSE_FAILED = 2,          // not opened, not readable, or a syntax error
};

constexpr size_t kParserMaxLine = 1024;   // bytes of one piece read, LF included
constexpr size_t kParserMaxName = 32;     // characters of a section name or key
constexpr size_t kParserMaxNumber = 511;  // characters of a number
constexpr size_t kParserMaxString = 512;  // decoded bytes of a string

// Why a parse failed, for the caller's message.
struct parse_report {
  int open_error = 0;       // errno of a file that could not be opened
  int error = NO_ERROR;     // the first syntax error
  long long line = 0;       // its line
  bool read_error = false;  // the file could not be read to its end
  int undefined_keys = 0;   // keys the schema lacks
};

// Reads the file at `path` into an initialised Filter, adding to what it
// holds; what was stored before an error stays. A parse_result; `report`,
// when given, says why.
int parse(Filter* filter, const char* path, parse_report* report = nullptr);

// The same over an open stream, read to its end; the caller closes it.
int parse_stream(Filter* filter, FILE* fp, parse_report* report = nullptr);

// The name of a parser_error_code; "Unknown error" for any other value.
const char* get_parser_error_string(int error);

#endif
