/*
 * Runs the filter parser and reader on rule-file text: each text is written to a file in a fresh
 * temporary folder, and the call runs with standard output and standard error captured so its
 * messages can be checked or kept out of the test output.
 */
#include "filter-support.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "parser.h"
#include "test-support.h"

namespace {

template <typename F>
auto WithRuleFile(const std::string& text, F run) {
  // The folder lives until `run` returns, so the path handed to `run` stays valid for the whole
  // call.
  TempDir dir;
  const std::string path = dir / "filter";
  WriteFile(path, text);
  return run(path.c_str());
}

}  // namespace

ParseOutcome ParseText(Filter* filter, const std::string& text) {
  return WithRuleFile(text, [&](const char* path) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ParseOutcome o;
    o.result = parse(filter, path);
    // Flushing first brings stdio output still held in buffers into the captured text.
    std::fflush(stdout);
    std::fflush(stderr);
    o.err = testing::internal::GetCapturedStderr();
    o.out = testing::internal::GetCapturedStdout();
    return o;
  });
}

int ReadText(Filter* filter, const std::string& text) {
  return WithRuleFile(text, [&](const char* path) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int r = filter_read(filter, path);
    std::fflush(stdout);
    std::fflush(stderr);
    // Taking the captured text ends the capture, so later output is shown again; the text itself
    // is dropped.
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    return r;
  });
}
