/*
 * Turns a docker-run options string into flag values. SplitShellWords produces the words, and Add
 * registers flags whose set callbacks write to caller storage. Parse walks the words, resolves
 * long names and shorthands through the two lookup maps, and sends each value through Store, which
 * runs the callback, marks the flag changed and emits any deprecation notice. Set reaches Store
 * the same way for values supplied by code.
 */
#include "jix/container/options_flags.h"

#include <iostream>

#include "base/format.h"

namespace jix::container {

// One pass with two states: quote holds the open quote character or 0, and in_word makes an empty
// quoted word such as '' still count as a word. Example: -e 'A B' "x\"y" gives [-e, A B, x"y].
base::Result<std::vector<std::string>> SplitShellWords(std::string_view line) {
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        cur += c;
      }
      continue;
    }
    if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else if (c == '\\' && i + 1 < line.size() &&
                 std::string_view("\"\\$`\n").find(line[i + 1]) != std::string_view::npos) {
        if (line[i + 1] != '\n') cur += line[i + 1];
        ++i;
      } else {
        cur += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) words.push_back(std::move(cur));
      cur.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '\\') {
      // A trailing backslash outside quotes has nothing to escape and fails the split.
      if (i + 1 >= line.size()) return base::Fail(base::Error::New("invalid command line string"));
      if (line[i + 1] != '\n') cur += line[i + 1];
      ++i;
    } else {
      cur += c;
    }
  }
  if (quote != 0) return base::Fail(base::Error::New("invalid command line string"));
  if (in_word) words.push_back(std::move(cur));
  return words;
}

// Flags live in unique_ptrs, so the raw pointers in both maps stay valid as flags_ grows; only the
// first letter of a shorthand is indexed.
void FlagSet::Add(Flag flag) {
  auto f = std::make_unique<Flag>(std::move(flag));
  by_name_[f->name] = f.get();
  if (!f->shorthand.empty()) by_short_[f->shorthand[0]] = f.get();
  flags_.push_back(std::move(f));
}

Flag* FlagSet::Find(const std::string& name) {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

Flag* FlagSet::FindShort(char c) {
  auto it = by_short_.find(c);
  return it == by_short_.end() ? nullptr : it->second;
}

void FlagSet::MarkDeprecated(const std::string& name, std::string message) {
  if (Flag* f = Find(name)) f->deprecated = std::move(message);
}

bool FlagSet::Changed(const std::string& name) const {
  auto it = by_name_.find(name);
  return it != by_name_.end() && it->second->changed;
}

// changed is set and the notice sent only after set accepts the value, so a rejected value leaves
// the flag unmarked.
base::Error FlagSet::Store(Flag* f, const std::string& shown, const std::string& value) {
  if (base::Error err = f->set(value)) {
    return base::Errorf("invalid argument %q for %q flag: %w", value, shown, err);
  }
  f->changed = true;
  if (!f->deprecated.empty()) {
    std::string notice = base::Sprintf("Flag --%s has been deprecated, %s", f->name, f->deprecated);
    if (notice_) {
      notice_(notice);
    } else {
      std::cerr << notice << "\n";
    }
  }
  return {};
}

base::Error FlagSet::Set(const std::string& name, const std::string& value) {
  Flag* f = Find(name);
  if (f == nullptr) return base::Errorf("no such flag -%v", name);
  return Store(f, "--" + name, value);
}

// A word not starting with '-', or just "-", is positional and kept in Args(), and "--" makes all
// later words positional. A bool given without '=' takes "true", so in "--rm false" the word
// "false" becomes positional.
base::Error FlagSet::Parse(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') {
      args_.push_back(a);
      continue;
    }
    if (a == "--") {
      args_.insert(args_.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (a[1] == '-') {
      std::string body = a.substr(2);
      // Rejects forms such as "---x" and "--=x".
      if (body.empty() || body[0] == '-' || body[0] == '=') {
        return base::Errorf("bad flag syntax: %s", a);
      }
      size_t eq = body.find('=');
      std::string name = body.substr(0, eq);
      Flag* f = Find(name);
      if (f == nullptr) return base::Errorf("unknown flag: --%s", name);
      std::string value;
      if (eq != std::string::npos) {
        value = body.substr(eq + 1);
      } else if (f->is_bool) {
        value = "true";
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return base::Errorf("flag needs an argument: %s", a);
      }
      if (base::Error err = Store(f, "--" + name, value)) return err;
      continue;
    }
    // One or more shorthands.
    std::string shorts = a.substr(1);
    // Each letter is a flag: a bool takes "true" and the loop moves on, while the first non-bool
    // takes the rest of the word, after an optional '=', or else the next word. So -it sets i and
    // t, -p8080:80 gives p "8080:80", and -ie X sets i and then e to X.
    for (size_t k = 0; k < shorts.size(); ++k) {
      char c = shorts[k];
      Flag* f = FindShort(c);
      if (f == nullptr)
        return base::Errorf("unknown shorthand flag: '%s' in -%s", std::string(1, c), shorts);
      std::string value;
      std::string rest = shorts.substr(k + 1);
      if (!rest.empty() && rest[0] == '=') {
        value = rest.substr(1);
        // Jumping k to the end closes the bundle, because the value used up the remaining letters.
        k = shorts.size();
      } else if (f->is_bool) {
        value = "true";
      } else if (!rest.empty()) {
        value = rest;
        k = shorts.size();
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return base::Errorf("flag needs an argument: '%s' in -%s", std::string(1, c), shorts);
      }
      if (base::Error err = Store(f, "-" + std::string(1, c), value)) return err;
    }
  }
  return {};
}

}  // namespace jix::container
