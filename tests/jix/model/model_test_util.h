// Helpers shared by the model tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "jix/model/decode.h"
#include "jix/model/workflow.h"

namespace jix::model::testing {

// Routes the process log into a buffer at debug level for the lifetime of the object.
class LogCapture {
 public:
  LogCapture()
      : logger_(base::log::Std()), old_level_(logger_->level()), old_output_(logger_->output()) {
    logger_->SetOutput(buffer_);
    logger_->SetLevel(base::log::Level::kDebug);
  }
  ~LogCapture() {
    logger_->SetOutput(old_output_);
    logger_->SetLevel(old_level_);
  }
  std::string Text() const { return buffer_->Contents(); }

 private:
  std::shared_ptr<base::log::Logger> logger_;
  base::log::Level old_level_;
  std::shared_ptr<base::log::Writer> old_output_;
  std::shared_ptr<base::log::StringWriter> buffer_ = std::make_shared<base::log::StringWriter>();
};

// Records what the decode-error hook reports while the object lives.
class DecodeErrors {
 public:
  struct Report {
    std::string target_type;
    std::string error;
  };
  DecodeErrors()
      : old_(SetOnDecodeNodeError(
            [this](std::string_view type, const base::Error& err, const base::yaml::Node&) {
              reports_.push_back({std::string(type), err.message()});
            })) {}
  ~DecodeErrors() { SetOnDecodeNodeError(old_); }
  const std::vector<Report>& reports() const { return reports_; }

 private:
  std::vector<Report> reports_;
  DecodeNodeErrorHook old_;
};

// Reads a workflow, failing the test when it does not read.
inline Workflow MustRead(std::string_view yaml) {
  auto w = ReadWorkflow(yaml, "test.yml");
  EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().message()) << "\n" << yaml;
  return w ? std::move(*w) : Workflow{};
}

// A workflow with one job "j" whose body is `body` (lines indented by four blanks).
inline Job JobFrom(std::string_view body) {
  std::string yaml = "jobs:\n  j:\n";
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    yaml += "    " + std::string(body.substr(start, end - start)) + "\n";
    start = end + 1;
  }
  Workflow w = MustRead(yaml);
  auto it = w.Jobs.find("j");
  EXPECT_NE(it, w.Jobs.end()) << yaml;
  return it == w.Jobs.end() ? Job{} : it->second;
}

}  // namespace jix::model::testing
