/*
 * Parses environment files that a step writes and reads them back out of a container. LineScanner
 * pulls a Reader into a buffer that grows as needed and hands out one line at a time. ReadEnvFile
 * reads each line as either a plain NAME=value or the start of a multi-line heredoc value.
 * ReadEnvArchive unwraps the first tar entry. ParseEnvFile wraps that in an executor that fetches
 * the archive from the container.
 */
#include "jix/container/env_file.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "jix/container/tar_stream.h"

namespace jix::container {
namespace {

// Built on first use and kept for the whole process, so every overlong line returns this same
// error.
const base::Error& ErrLineTooLong() {
  static const base::Error& err = *new base::Error(
      base::Error::New(base::Sprintf("line longer than %d bytes", kEnvFileMaxLine)));
  return err;
}

// Splits a stream into lines without their line feed (and a carriage return before it). A
// last line without a line feed still counts; an empty remainder after the last line feed
// does not.
class LineScanner {
 public:
  explicit LineScanner(Reader* r) : reader_(r), buf_(kEnvFileInitialBuffer) {}

  // The next line, valid until the next call; false at the end or after a failure.
  bool Next(std::string_view* line) {
    while (true) {
      // The unread bytes lie between start_ and end_. Lines handed out point into buf_, so the
      // next Fill may move or free them.
      std::string_view pending(buf_.data() + start_, end_ - start_);
      size_t nl = pending.find('\n');
      if (nl != std::string_view::npos) {
        start_ += nl + 1;
        *line = DropCR(pending.substr(0, nl));
        return true;
      }
      if (eof_ || err_) {
        // After a read error, any bytes still pending are dropped rather than returned as a line.
        if (err_ || pending.empty()) return false;
        start_ = end_;
        *line = DropCR(pending);
        return true;
      }
      Fill();
    }
  }

  const base::Error& err() const { return err_; }

 private:
  static std::string_view DropCR(std::string_view s) {
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return s;
  }

  void Fill() {
    // Moves the unread bytes to the front so the whole free space is at the end.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    // Doubles only when the buffer is full, going from 64 KiB to 16 MiB in 8 steps. A full 16 MiB
    // buffer without a line feed fails.
    if (end_ == buf_.size()) {
      if (buf_.size() >= kEnvFileMaxLine) {
        err_ = ErrLineTooLong();
        return;
      }
      buf_.resize(std::min(buf_.size() * 2, kEnvFileMaxLine));
    }
    auto n = reader_->Read(buf_.data() + end_, buf_.size() - end_);
    if (!n) {
      err_ = n.error();
    } else if (*n == 0) {
      eof_ = true;
    } else {
      end_ += *n;
    }
  }

  Reader* reader_;
  std::vector<char> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  base::Error err_;
};

}  // namespace

base::Error ReadEnvFile(Reader* content, EnvMap* env) {
  LineScanner scanner(content);
  std::string_view line;
  while (scanner.Next(&line)) {
    size_t eq = line.find('=');
    size_t heredoc = line.find("<<");
    // An '=' before any "<<" means a plain assignment, so "A=x<<y" sets A to "x<<y". An empty line
    // matches neither form and fails.
    if (eq != std::string_view::npos && (heredoc == std::string_view::npos || eq < heredoc)) {
      (*env)[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
      continue;
    }
    if (heredoc == std::string_view::npos) {
      return base::Errorf("invalid format '%v', expected a line with '=' or '<<'", line);
    }
    std::string name(line.substr(0, heredoc));
    std::string delimiter(line.substr(heredoc + 2));
    std::string value;
    bool first = true;
    bool closed = false;
    while (scanner.Next(&line)) {
      if (line == delimiter) {
        closed = true;
        break;
      }
      // Joins the value's lines with '\n' and adds no newline after the last one.
      if (!first) value += '\n';
      value.append(line);
      first = false;
    }
    if (!closed) {
      // On a read error, the loop ends so the read error is reported; the unclosed variable is not
      // stored.
      if (scanner.err()) break;
      return base::Errorf("invalid format delimiter '%v' not found before end of file", delimiter);
    }
    (*env)[std::move(name)] = std::move(value);
  }
  if (scanner.err()) return base::Errorf("reading env file: %w", scanner.err());
  return {};
}

base::Error ReadEnvArchive(Reader* archive, EnvMap* env) {
  TarReader tar(archive);
  auto header = tar.Next();
  if (!header) return header.error();
  // A missing first entry means an empty archive, which gives no variables.
  if (!*header) return {};
  return ReadEnvFile(tar.Content(), env);
}

common::Executor ParseEnvFile(Container* environment, std::string path, EnvMap* env) {
  return [environment, path = std::move(path), env](const base::Context& ctx) -> base::Error {
    auto archive = environment->GetContainerArchive(ctx, path);
    // A failure to fetch the archive counts as no file and succeeds.
    if (!archive) return {};
    base::Error err = ReadEnvArchive(archive->get(), env);
    (*archive)->Close();
    return err;
  };
}

}  // namespace jix::container
