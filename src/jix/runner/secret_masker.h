// Hiding secrets in a job's log.
//
// A SecretReplacer finds every occurrence of a set of secret texts in one left-to-right pass
// over a line (an Aho–Corasick automaton with a transition table), however many secrets there
// are, and replaces each maximal run of bytes covered by any occurrence with "***". Merging the
// runs means overlapping and nested secrets never leave part of one visible, whichever of them
// would have matched first; every byte outside a run stays as it is. Adjacent occurrences merge
// too: "abcabc" with the secret "abc" becomes a single "***".
//
// valueMasker builds the masker a job logger runs on every entry before its hooks and its
// formatter see it, so the console, the JSON log and the forge reporter all receive masked text.
//
// Thread safety: a SecretReplacer is immutable once built and may be shared between threads. A
// Masker may be called from any number of threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"

namespace jix::runner {

// What every hidden run of secret text becomes.
inline constexpr std::string_view kSecretMask = "***";

// (secret text, replacement) pairs; the replacement is always kSecretMask.
using SecretPairs = std::vector<std::pair<std::string, std::string>>;

// Adds the pairs of one secret value: the value is cut at line feeds, and every piece that is
// longer than one character after trimming surrounding white space becomes a pair. So a
// multi-line secret is hidden line by line and a one-character value is never hidden.
SecretPairs AppendSecretMasker(SecretPairs pairs, std::string_view value);

class SecretReplacer {
 public:
  // Matches the first text of every pair; empty texts and duplicates are ignored.
  explicit SecretReplacer(const SecretPairs& pairs);
  explicit SecretReplacer(const std::vector<std::string>& secrets);
  SecretReplacer(const SecretReplacer&) = delete;
  SecretReplacer& operator=(const SecretReplacer&) = delete;

  // True when there is nothing to hide.
  bool empty() const { return states_ == 0; }
  // Hides every secret in `text` in place. Returns true when the text changed; an untouched
  // text is neither copied nor reallocated.
  bool Mask(std::string& text) const;
  // The masked form of `text` into `out` when it holds a secret (returns true); otherwise
  // returns false and leaves `out` alone.
  bool Masked(std::string_view text, std::string& out) const;
  std::string Replace(std::string_view text) const;

 private:
  struct Span {
    size_t begin;
    size_t end;
  };
  void Build(std::vector<std::string_view> patterns);
  // Appends the covered spans of `text` to `spans`, merged and in order.
  void FindSpans(std::string_view text, std::vector<Span>& spans) const;
  template <bool kAllDense>
  void Scan(std::string_view text, std::vector<Span>& spans) const;
  uint32_t SparseStep(uint32_t state, uint16_t cls) const;

  uint32_t states_ = 0;  // 0: no patterns
  uint32_t classes_ = 0;
  uint32_t dense_states_ = 0;  // states [0, dense_states_) have a full row in dense_
  uint16_t class_of_[256] = {};
  std::vector<uint32_t> dense_;       // dense_[state * classes_ + class] = next state
  std::vector<uint32_t> edge_start_;  // edges of state s: [edge_start_[s], edge_start_[s + 1])
  std::vector<std::pair<uint16_t, uint32_t>> edges_;  // (class, child), sorted by class
  std::vector<uint32_t> fail_;
  std::vector<uint32_t> match_len_;  // longest secret that ends in this state; 0 for none
};

// Hides secrets in one log record (changes it in place).
using Masker = std::function<void(base::log::Record&)>;

// The masker of a job logger. With `insecure` set it changes nothing. Otherwise it hides the
// configured secret values and, when the record's context holds a non-empty mask list (Masks),
// that list's values too, read as the record is logged so that a value registered with
// add-mask is hidden from the next line on. The replacer for a list is built once per list
// version and kept. The message is masked, and so are the record's text fields except the
// machine-read `stage`, `stepResult` and `jobResult`, since formatters print fields.
Masker valueMasker(bool insecure, const std::map<std::string, std::string>& secrets);

// A hook that runs a masker on every record. Installed first on a job logger, it makes every
// later hook and the formatter see masked text.
class MaskingHook : public base::log::Hook {
 public:
  explicit MaskingHook(Masker masker) : masker_(std::move(masker)) {}
  base::Error Fire(base::log::Record& record) override;

 private:
  Masker masker_;
};

}  // namespace jix::runner
