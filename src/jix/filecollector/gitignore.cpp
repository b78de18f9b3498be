/*
 * Implements Git's ignore rules for the collector. ReadIgnorePatterns gathers patterns from the
 * repository's info/exclude and from every .gitignore in the tree, tagging each with the path
 * elements (domain) of the directory it came from. Matcher::Match then decides whether a path,
 * given as its elements below the root, is excluded. IgnorePattern::Match compares anchored
 * patterns with the path below their domain and other patterns with the last element only, using
 * DoWild, a wildmatch-style glob matcher. The last matching pattern wins, and a directory found
 * excluded hides everything below it.
 */
#include "jix/filecollector/gitignore.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <span>

#include "jix/filecollector/git_index.h"
#include "jix/filecollector/path_util.h"

namespace jix::filecollector {
namespace {

// Outcomes of matching from one position. The two abort results let a failed "*" tell the
// stars to its left that trying further positions cannot help, which keeps patterns with
// many stars from taking exponential time.
enum class Wild { kMatch, kNoMatch, kAbortAll, kAbortToStarStar };

// c is passed as unsigned char so the ctype calls get a valid value for bytes above 127.
bool ClassMatches(std::string_view name, unsigned char c) {
  if (name == "alnum") return std::isalnum(c);
  if (name == "alpha") return std::isalpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c);
  if (name == "digit") return std::isdigit(c);
  if (name == "graph") return std::isgraph(c);
  if (name == "lower") return std::islower(c);
  if (name == "print") return std::isprint(c);
  if (name == "punct") return std::ispunct(c);
  if (name == "space") return std::isspace(c);
  if (name == "upper") return std::isupper(c);
  if (name == "xdigit") return std::isxdigit(c);
  return false;
}

// These are the only names accepted inside "[:name:]"; any other name makes MatchBracket abort the
// whole match.
bool IsKnownClass(std::string_view name) {
  static constexpr std::string_view kNames[] = {"alnum", "alpha", "blank", "cntrl",
                                                "digit", "graph", "lower", "print",
                                                "punct", "space", "upper", "xdigit"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// Matches the bracket expression starting at p[*pi] == '[' against `c`. On return *pi is at
// the closing ']'.
Wild MatchBracket(std::string_view p, size_t* pi, char c) {
  // q walks the set's members. prev holds the last member that can start a range, so "a-z" knows
  // its lower bound.
  size_t q = *pi + 1;
  bool negated = false;
  if (q < p.size() && (p[q] == '!' || p[q] == '^')) {
    negated = true;
    ++q;
  }
  bool matched = false;
  char prev = 0;
  // The first character after "[" (or "[!") is taken literally even when it is "]".
  while (true) {
    if (q >= p.size()) return Wild::kAbortAll;
    char pc = p[q];
    if (pc == '\\') {
      if (++q >= p.size()) return Wild::kAbortAll;
      pc = p[q];
      if (c == pc) matched = true;
    } else if (pc == '-' && prev && q + 1 < p.size() && p[q + 1] != ']') {
      // "-" starts a range only after a member and when it is not the last character before "]",
      // so in "[a-]" it is literal. For example, "[a-c]" against 'b' has prev 'a' and upper bound
      // 'c', which matches.
      pc = p[++q];
      if (pc == '\\') {
        if (++q >= p.size()) return Wild::kAbortAll;
        pc = p[q];
      }
      if (c <= pc && c >= prev) matched = true;
      pc = 0;  // a range cannot start another range
    } else if (pc == '[' && q + 1 < p.size() && p[q + 1] == ':') {
      // Only a "[" followed by ":" can open a named class such as "[:digit:]".
      size_t start = q + 2;
      size_t end = p.find(']', start);
      if (end == std::string_view::npos) return Wild::kAbortAll;
      if (end == start || p[end - 1] != ':') {
        // No ":]": the "[" is an ordinary member of the set.
        if (c == '[') matched = true;
      } else {
        std::string_view name = p.substr(start, end - 1 - start);
        if (!IsKnownClass(name)) return Wild::kAbortAll;
        if (ClassMatches(name, static_cast<unsigned char>(c))) matched = true;
        q = end;
        pc = 0;
      }
    } else if (c == pc) {
      matched = true;
    }
    prev = pc;
    // A set with no closing "]" is malformed, so the pattern matches nothing at all.
    if (++q >= p.size()) return Wild::kAbortAll;
    if (p[q] == ']') break;
  }
  *pi = q;
  // matched == negated covers both a plain set that missed and a negated set that hit. A bracket
  // never matches "/".
  if (matched == negated || c == '/') return Wild::kNoMatch;
  return Wild::kMatch;
}

// Matches p from pi against t from ti, one character per step. Running out of text returns
// kAbortAll, because retrying from a later text position leaves even less text.
Wild DoWild(std::string_view p, size_t pi, std::string_view t, size_t ti) {
  for (; pi < p.size(); ++pi, ++ti) {
    char pc = p[pi];
    // "*" is exempt here because it may match an empty run at the end of the text.
    if (ti >= t.size() && pc != '*') return Wild::kAbortAll;
    switch (pc) {
      case '\\':
        if (++pi >= p.size()) return Wild::kAbortAll;  // a trailing backslash matches nothing
        if (t[ti] != p[pi]) return Wild::kNoMatch;
        break;
      case '?':
        if (t[ti] == '/') return Wild::kNoMatch;
        break;
      case '[': {
        Wild w = MatchBracket(p, &pi, t[ti]);
        if (w != Wild::kMatch) return w;
        break;
      }
      case '*': {
        size_t first = pi;
        bool match_slash = false;
        if (pi + 1 < p.size() && p[pi + 1] == '*') {
          while (pi + 1 < p.size() && p[pi + 1] == '*') ++pi;
          size_t after = pi + 1;
          bool starts = first == 0 || p[first - 1] == '/';
          bool ends = after == p.size() || p[after] == '/' ||
                      (p[after] == '\\' && after + 1 < p.size() && p[after + 1] == '/');
          if (starts && ends) {
            // "**/" may also stand for no directory at all.
            if (after < p.size() && p[after] == '/' &&
                DoWild(p, after + 1, t, ti) == Wild::kMatch) {
              return Wild::kMatch;
            }
            match_slash = true;
          }
        }
        size_t rest = pi + 1;
        if (rest == p.size()) {
          // A trailing single "*" takes the rest of the text only when no "/" is left in it.
          if (!match_slash && t.find('/', ti) != std::string_view::npos) return Wild::kNoMatch;
          return Wild::kMatch;
        }
        // This shortcut is exact because a single "*" cannot cross "/", so the only candidate
        // position is the next slash.
        if (!match_slash && p[rest] == '/') {
          // A single "*" before "/" takes the rest of this path element.
          size_t slash = t.find('/', ti);
          if (slash == std::string_view::npos) return Wild::kNoMatch;
          pi = rest;
          ti = slash;
          break;  // the loop's step moves past both slashes
        }
        // Tries every start for the rest of the pattern. A single "*" gives up with
        // kAbortToStarStar once it would have to cross "/". An enclosing "**" ignores that result
        // and keeps scanning, while a kAbortAll ends every level.
        for (; ti < t.size(); ++ti) {
          Wild w = DoWild(p, rest, t, ti);
          if (w != Wild::kNoMatch) {
            if (!match_slash || w != Wild::kAbortToStarStar) return w;
          } else if (!match_slash && t[ti] == '/') {
            return Wild::kAbortToStarStar;
          }
        }
        // The text ran out without a match, so no outer star can do better.
        return Wild::kAbortAll;
      }
      default:
        if (t[ti] != pc) return Wild::kNoMatch;
        break;
    }
  }
  // The pattern is used up; it matches only if the text is used up too.
  return ti < t.size() ? Wild::kNoMatch : Wild::kMatch;
}

// Drops the trailing spaces of a line unless a backslash quotes them.
void TrimTrailingSpaces(std::string* s) {
  size_t last_space = std::string::npos;
  for (size_t i = 0; i < s->size(); ++i) {
    char c = (*s)[i];
    if (c == ' ') {
      if (last_space == std::string::npos) last_space = i;
      continue;
    }
    if (c == '\\' && ++i >= s->size()) return;
    last_space = std::string::npos;
  }
  if (last_space != std::string::npos) s->resize(last_space);
}

// Scans from the last pattern backwards, so later patterns (deeper .gitignore files, later lines)
// override earlier ones.
IgnorePattern::Result MatchPatterns(const std::vector<IgnorePattern>& patterns,
                                    const std::vector<std::string>& path, bool is_dir) {
  for (auto it = patterns.rbegin(); it != patterns.rend(); ++it) {
    auto r = it->Match(path, is_dir);
    if (r != IgnorePattern::Result::kNoMatch) return r;
  }
  return IgnorePattern::Result::kNoMatch;
}

// Each proper prefix of the path is checked as a directory first. For {a, b, c}, "a" and then
// "a/b" are tested before the full path.
bool Excluded(const std::vector<IgnorePattern>& patterns, const std::vector<std::string>& path,
              bool is_dir) {
  if (patterns.empty()) return false;
  // Git never looks inside an excluded directory, so nothing below one can be re-included.
  std::vector<std::string> prefix;
  prefix.reserve(path.size());
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    prefix.push_back(path[i]);
    if (MatchPatterns(patterns, prefix, true) == IgnorePattern::Result::kExclude) return true;
  }
  return MatchPatterns(patterns, path, is_dir) == IgnorePattern::Result::kExclude;
}

constexpr const char* kIgnoreFile = ".gitignore";
constexpr const char* kGitDirName = ".git";

// Appends the patterns of one file; a missing file is not an error.
base::Error ReadPatternFile(const std::string& path, const std::vector<std::string>& domain,
                            std::vector<IgnorePattern>* out) {
  // A missing file contributes nothing; any other read error is returned to the caller.
  auto content = ReadWholeFile(path);
  if (!content) {
    if (base::IsKind(content.error(), base::ErrorKind::kNotFound)) return {};
    return content.error();
  }
  auto patterns = ParseIgnoreFile(*content, domain);
  out->insert(out->end(), std::make_move_iterator(patterns.begin()),
              std::make_move_iterator(patterns.end()));
  return {};
}

// domain holds the elements of dir below the root. It is pushed and popped around each recursion,
// so the patterns of "a/b/.gitignore" get the domain {a, b}. first_err keeps only the first error,
// and reading goes on after it.
void ReadTree(const std::string& dir, std::vector<std::string>* domain,
              std::vector<IgnorePattern>* out, base::Error* first_err) {
  auto note = [&](base::Error err) {
    if (err && !*first_err) *first_err = std::move(err);
  };
  note(ReadPatternFile(dir + "/" + kIgnoreFile, *domain, out));

  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    note(PathError("open", dir, errno));
    return;
  }
  std::vector<std::string> subdirs;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // ".git" is never searched for ignore files.
    if (name == "." || name == ".." || name == kGitDirName) continue;
    bool is_dir = e->d_type == DT_DIR;
    // When the file system gives no d_type, lstat decides; a symbolic link to a directory is never
    // descended into.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      std::string p = dir + "/" + std::string(name);
      is_dir = ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) subdirs.emplace_back(name);
  }
  ::closedir(d);
  // Sorting fixes the order in which patterns are appended. A directory's own file is always read
  // before its subdirectories, so deeper patterns come later and win.
  std::sort(subdirs.begin(), subdirs.end());
  for (const auto& name : subdirs) {
    domain->push_back(name);
    // The check uses only the patterns read so far, so an excluded directory's own .gitignore is
    // never read.
    if (!Excluded(*out, *domain, true)) ReadTree(dir + "/" + name, domain, out, first_err);
    domain->pop_back();
  }
}

}  // namespace

bool WildMatch(std::string_view pattern, std::string_view text) {
  return DoWild(pattern, 0, text, 0) == Wild::kMatch;
}

std::optional<IgnorePattern> IgnorePattern::Parse(std::string_view line,
                                                  std::vector<std::string> domain) {
  std::string s(line);
  // Dropping a final "\r" lets files with CRLF line endings parse the same way.
  if (!s.empty() && s.back() == '\r') s.pop_back();
  if (s.empty() || s[0] == '#') return std::nullopt;
  TrimTrailingSpaces(&s);
  IgnorePattern p;
  p.domain_ = std::move(domain);
  size_t begin = 0;
  // A leading "!" turns a hit into kInclude instead of kExclude.
  if (!s.empty() && s[0] == '!') {
    p.negated_ = true;
    begin = 1;
  }
  size_t end = s.size();
  if (end > begin && s[end - 1] == '/') {
    p.dir_only_ = true;
    --end;
  }
  std::string_view glob = std::string_view(s).substr(begin, end - begin);
  p.anchored_ = glob.find('/') != std::string_view::npos;
  if (!glob.empty() && glob.front() == '/') glob.remove_prefix(1);
  // A line such as "!", "/" or "!/" leaves no glob and is dropped.
  if (glob.empty()) return std::nullopt;
  p.glob_ = std::string(glob);
  return p;
}

IgnorePattern::Result IgnorePattern::Match(const std::vector<std::string>& path,
                                           bool is_dir) const {
  if (dir_only_ && !is_dir) return Result::kNoMatch;
  // A pattern applies only to paths strictly below its domain, never to the domain directory
  // itself.
  if (path.size() <= domain_.size()) return Result::kNoMatch;
  if (!std::equal(domain_.begin(), domain_.end(), path.begin())) return Result::kNoMatch;
  bool hit;
  // For domain {a} and path {a, b, c.txt}, the glob is matched against "b/c.txt".
  if (anchored_) {
    std::string rel;
    for (size_t i = domain_.size(); i < path.size(); ++i) {
      if (i > domain_.size()) rel += '/';
      rel += path[i];
    }
    hit = WildMatch(glob_, rel);
  } else {
    hit = WildMatch(glob_, path.back());
  }
  if (!hit) return Result::kNoMatch;
  return negated_ ? Result::kInclude : Result::kExclude;
}

bool Matcher::Match(const std::vector<std::string>& path, bool is_dir) const {
  return Excluded(patterns_, path, is_dir);
}

std::vector<IgnorePattern> ParseIgnoreFile(std::string_view content,
                                           const std::vector<std::string>& domain) {
  std::vector<IgnorePattern> out;
  size_t i = 0;
  // Using <= means a last line without a newline is still parsed; the empty piece after a final
  // newline is dropped by Parse.
  while (i <= content.size()) {
    size_t j = content.find('\n', i);
    if (j == std::string_view::npos) j = content.size();
    if (auto p = IgnorePattern::Parse(content.substr(i, j - i), domain)) {
      out.push_back(std::move(*p));
    }
    i = j + 1;
  }
  return out;
}

base::Error ReadIgnorePatterns(const std::string& root, std::vector<IgnorePattern>* out) {
  base::Error first_err;
  // info/exclude is read first, with an empty domain, so the patterns of every .gitignore come
  // later and override it.
  if (auto git_dir = ResolveGitDir(root)) {
    std::string exclude = CommonGitDir(*git_dir) + "/info/exclude";
    first_err = ReadPatternFile(exclude, {}, out);
  }
  std::vector<std::string> domain;
  ReadTree(root, &domain, out, &first_err);
  return first_err;
}

}  // namespace jix::filecollector
