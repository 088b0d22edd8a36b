/*
 * Checks that GetErrorString gives each error code its own wide text. Named codes and their
 * positive mirrors read the same. Codes past the last known one, and the int extremes, read as
 * "Unknown error".
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "error-code.h"

TEST(ErrorCodeTest, TextTable) {
  struct Row {
    int code;
    const wchar_t* text;
  } rows[] = {
      {ERR_OK, L"Successful"},
      {ERR_INT, L"Interrupted"},
      {ERR_PROTO, L"Protocal error"},
      {ERR_PASSWORD, L"Password and username not matched"},
      {ERR_TALLOWMERE_MISS, L"Tallowmere is miss"},
      {9, L"Connection timeout"},   // a positive value reads as its negative
      {17, L"Tallowmere is miss"},
      {-18, L"Unknown error"},
      {18, L"Unknown error"},
      {INT_MIN, L"Unknown error"},  // no overflow taking its absolute value
      {INT_MAX, L"Unknown error"},
  };
  for (const auto& r : rows) EXPECT_EQ(std::wstring(GetErrorString(r.code)), r.text) << r.code;
}

TEST(ErrorCodeTest, EveryCodeHasItsOwnText) {
  // The known codes run downward without gaps from ERR_OK to ERR_TALLOWMERE_MISS. Each must have
  // real text, and each must differ from the code just above it.
  for (int code = ERR_OK; code >= ERR_TALLOWMERE_MISS; --code) {
    EXPECT_NE(std::wstring(GetErrorString(code)), L"Unknown error") << code;
    if (code < 0) {
      EXPECT_NE(std::wstring(GetErrorString(code)), GetErrorString(code + 1)) << code;
    }
  }
}
