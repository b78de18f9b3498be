/*
 * Parses dotenv-style text into an Env map: each entry is an optional `export`, a name, `=` or
 * `:`, and a value, with blank lines and # comments skipped. Parser walks the text once with a
 * position cursor; ReadValue handles single-quoted values (kept literal), double-quoted values
 * (escapes, then expansion) and bare values (trailing comment cut, then expansion). Expand
 * substitutes $NAME and ${NAME} from entries parsed earlier, falling back to the process
 * environment. A later entry with the same name replaces the earlier one.
 */
#include "base/dotenv.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/fs.h"

namespace base::dotenv {

namespace {

// Newline is not a space here, so name and value scanning stop at line ends.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
}

std::string Expand(std::string_view v, const Env& env) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    // A backslash before $ yields a literal $ with no expansion; ReadValue relies on this for an
    // escaped $ in double quotes.
    if (c == '\\' && i + 1 < v.size() && v[i + 1] == '$') {
      out.push_back('$');
      ++i;
      continue;
    }
    if (c != '$' || i + 1 >= v.size()) {
      out.push_back(c);
      continue;
    }
    std::string name;
    size_t j = i + 1;
    // For ${...} the name is everything up to the first }; an unclosed ${ keeps the $ and the rest
    // is copied as text.
    if (v[j] == '{') {
      size_t end = v.find('}', j);
      if (end == std::string_view::npos) {
        out.push_back(c);
        continue;
      }
      name = std::string(v.substr(j + 1, end - j - 1));
      j = end + 1;
    } else {
      while (j < v.size() && (std::isalnum(static_cast<unsigned char>(v[j])) || v[j] == '_')) {
        name.push_back(v[j++]);
      }
      // A $ with no name character after it stays literal, e.g. a$-x.
      if (name.empty()) {
        out.push_back(c);
        continue;
      }
    }
    if (auto it = env.find(name); it != env.end()) {
      out += it->second;
    } else if (const char* e = std::getenv(name.c_str())) {
      out += e;
    }
    // The loop's ++i then resumes right after the name or the closing }.
    i = j - 1;
  }
  return out;
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Env> Run() {
    Env env;
    while (true) {
      SkipBlankAndComments();
      if (pos_ >= s_.size()) break;
      size_t line_start = pos_;
      // export is skipped only when whitespace follows, so export=1 defines a variable named
      // export.
      if (s_.substr(pos_).starts_with("export") && pos_ + 6 < s_.size() && IsSpace(s_[pos_ + 6])) {
        pos_ += 6;
        while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
      }
      std::string key;
      while (pos_ < s_.size() && IsNameChar(s_[pos_])) key.push_back(s_[pos_++]);
      while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
      if (key.empty() || pos_ >= s_.size() || (s_[pos_] != '=' && s_[pos_] != ':')) {
        // The line's number, never its text: such files hold secrets.
        char bad = pos_ < s_.size() ? s_[pos_] : '\n';
        int64_t line_number =
            1 + std::count(s_.begin(), s_.begin() + static_cast<ptrdiff_t>(line_start), '\n');
        return Fail(Error::New(Sprintf("unexpected character %q in variable name on line %d",
                                       std::string(1, bad), line_number)));
      }
      ++pos_;
      while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
      auto value = ReadValue(env);
      if (!value) return Fail(value.error());
      // Expansion already ran, so a value naming its own key sees the earlier value, e.g.
      // PATH=$PATH:x appends.
      env[key] = *value;
    }
    return env;
  }

 private:
  void SkipBlankAndComments() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (IsSpace(c) || c == '\n') {
        ++pos_;
      } else if (c == '#') {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  Result<std::string> ReadValue(const Env& env) {
    if (pos_ < s_.size() && (s_[pos_] == '\'' || s_[pos_] == '"')) {
      char q = s_[pos_++];
      std::string raw;
      bool closed = false;
      while (pos_ < s_.size()) {
        char c = s_[pos_];
        // A backslash carries the next character along, so an escaped quote does not close the
        // value; unescaping happens after the closing quote.
        if (q == '"' && c == '\\' && pos_ + 1 < s_.size()) {
          raw.push_back(c);
          raw.push_back(s_[pos_ + 1]);
          pos_ += 2;
          continue;
        }
        ++pos_;
        if (c == q) {
          closed = true;
          break;
        }
        raw.push_back(c);
      }
      if (!closed) return Fail(Error::New("unterminated quoted value"));
      // Rest of the line may hold a comment only.
      while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      // Single-quoted values get neither escapes nor expansion.
      if (q == '\'') return raw;
      std::string unescaped;
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) {
          char n = raw[++i];
          switch (n) {
            case 'n':
              unescaped.push_back('\n');
              break;
            case 't':
              unescaped.push_back('\t');
              break;
            case 'r':
              unescaped.push_back('\r');
              break;
            case '$':
              unescaped += "\\$";
              break;  // kept for Expand to turn into '$'
            default:
              // Unknown escapes keep just the character, so an escaped quote gives the quote and a
              // double backslash gives one backslash.
              unescaped.push_back(n);
              break;
          }
        } else {
          unescaped.push_back(raw[i]);
        }
      }
      return Expand(unescaped, env);
    }
    size_t end = s_.find('\n', pos_);
    if (end == std::string_view::npos) end = s_.size();
    std::string_view v = s_.substr(pos_, end - pos_);
    pos_ = end;
    for (size_t i = 0; i < v.size(); ++i) {
      // A # starts a comment only after whitespace, so a#b stays whole while a #b becomes a.
      if (v[i] == '#' && i > 0 && IsSpace(v[i - 1])) {
        v = v.substr(0, i);
        break;
      }
    }
    while (!v.empty() && IsSpace(v.back())) v.remove_suffix(1);
    // Leading spaces were skipped after the = in Run; trailing ones were trimmed just above.
    return Expand(v, env);
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

Result<Env> Parse(std::string_view content) { return Parser(content).Run(); }

Result<Env> ReadFile(const std::string& path) {
  auto content = fs::ReadFile(path);
  if (!content) return Fail(content.error());
  return Parse(*content);
}

}  // namespace base::dotenv
