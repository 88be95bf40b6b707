// Small shell scripts that stand in for the helper executable, written into a fresh
// directory that is removed with the object.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/TestDisplayProcess.h"
#include "tests/support/Eventually.h"

namespace vorne::testing {

class FakeHelpers {
 public:
  FakeHelpers() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorne-fake-helper.XXXXXX");
    dir_ = ::mkdtemp(pattern.data());
  }
  ~FakeHelpers() { std::filesystem::remove_all(dir_); }

  const std::filesystem::path& directory() const { return dir_; }

  // A script with `body` after the interpreter line; returns its path.
  std::string write(const std::string& name, const std::string& body) {
    const auto path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

 private:
  std::filesystem::path dir_;
};

// Waits for a close() completion and returns the helper's wait status.
inline int closeAndWait(TestDisplayProcess& process) {
  std::promise<int> ended;
  process.close([&ended](int status) { ended.set_value(status); });
  auto future = ended.get_future();
  EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  return future.get();
}

}  // namespace vorne::testing
