// For tests only: runs a case in a process of its own, for cases that change the whole process
// from then on (the end of the program stops every later write), so that the cases after them
// meet the process as it was.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <system_error>

namespace cvw::util::testing {

// The child's part: runs body, writes its failures to the error output, removes its scratch
// folder (it ends without destructors) and ends with 0 when nothing failed.
[[noreturn]] inline void run_case_and_exit(const std::function<void()>& body, const std::filesystem::path& scratch) {
  body();
  const auto& result = *::testing::UnitTest::GetInstance()->current_test_info()->result();
  for (int i = 0; i < result.total_part_count(); ++i) {
    const auto& part = result.GetTestPartResult(i);
    if (part.failed()) std::fprintf(stderr, "%s:%d: Failure\n%s\n", part.file_name() ? part.file_name() : "?", part.line_number(), part.message());
  }
  if (!scratch.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
  }
  std::fflush(nullptr);
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

// Runs body in a child: the test binary started again for this case alone, which sets the case up
// afresh and runs it up to here (GoogleTest's "threadsafe" death test style, so the child has its
// own worker threads). The parent shows the child's failures when it fails.
inline void in_own_process(const std::function<void()>& body, const std::filesystem::path& scratch = {}) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_case_and_exit(body, scratch), ::testing::ExitedWithCode(0), "") << "the case failed in its own process";
}

}  // namespace cvw::util::testing
