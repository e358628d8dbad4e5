#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "talk/base/logging.h"
#include "testsupport/tempfolder.h"

namespace talk_base {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ConfigureLoggingTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  void TearDown() override {
    LogMessage::LogToStream(nullptr, LogMessage::NO_LOGGING);
  }
  rktest::TempFolder temp_{"rk_logfile"};
  const std::string dir_ = temp_.path();
};

// The words set levels in order: verbose lines to standard error, errors
// to the file.
TEST_F(ConfigureLoggingTest, FileSinkTakesItsLevel) {
  const std::string path = dir_ + "log.txt";
  LogMessage::ConfigureLogging("verbose debug error file", path.c_str());
  EXPECT_EQ(LS_VERBOSE, LogMessage::GetLogToDebug());
  EXPECT_EQ(LS_ERROR, LogMessage::GetLogToStream());

  LOG(LS_ERROR) << "to the file";
  LOG(LS_INFO) << "not to the file";
  // Unbuffered: the line is there before the stream is closed.
  std::string text = ReadFile(path);
  EXPECT_NE(std::string::npos, text.find("to the file\n"));
  EXPECT_EQ(std::string::npos, text.find("not to the file"));

  // Reconfiguring replaces the sink; "none file" drops it.
  LogMessage::ConfigureLogging("none file", path.c_str());
  EXPECT_EQ(LogMessage::NO_LOGGING, LogMessage::GetLogToStream());
}

TEST_F(ConfigureLoggingTest, UnopenableFileLeavesNoSink) {
  LogMessage::ConfigureLogging("warning file",
                               (dir_ + "missing/log.txt").c_str());
  EXPECT_EQ(LogMessage::NO_LOGGING, LogMessage::GetLogToStream());
  LogMessage::ConfigureLogging("info file", nullptr);
  EXPECT_EQ(LogMessage::NO_LOGGING, LogMessage::GetLogToStream());
}

}  // namespace
}  // namespace talk_base
