// Hiding a job's secrets in its log.
//
// A job logger's SecretMasker knows the configured secret values and reads the mask list of
// each record's context (Masks), so that a value registered with add-mask is hidden from the
// next line on. It is installed as the job logger's first hook (MaskingHook), which masks every
// record's message before any other hook or the formatter sees it: the console, the JSON log
// and the forge reporter only ever receive masked text. Fields are not part of the lines the
// reporter sends; formatters that print them get them masked by a maskedFormatter.
//
// Thread safety: a SecretMasker may be used from any number of threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "jix/runner/mask_list.h"
#include "jix/runner/secret_replacer.h"

namespace jix::runner {

class SecretMasker {
 public:
  explicit SecretMasker(const std::map<std::string, std::string>& secrets);

  // Hides secrets in the record's message.
  void operator()(base::log::Record& record) { MaskMessage(record); }
  void MaskMessage(base::log::Record& record);
  // The record's fields with secrets hidden in their texts, except in the machine-read `stage`,
  // `stepResult` and `jobResult`; nothing when no field holds a secret.
  std::optional<base::log::Fields> MaskedFields(const base::log::Record& record);

  // The replacer for a record: the configured secrets, plus the values of the record's mask
  // list when it has a non-empty one. Built once per list version and kept for the few lists
  // in use (the job's own and those of the composite actions it runs).
  std::shared_ptr<const SecretReplacer> ReplacerFor(const base::log::Record& record);

 private:
  struct Cached {
    MaskListPtr list;  // held so that its address cannot be reused by another list
    uint64_t version = 0;
    std::shared_ptr<const SecretReplacer> replacer;
  };

  SecretPairs secret_pairs_;
  std::shared_ptr<const SecretReplacer> default_;
  std::mutex mu_;
  std::vector<Cached> cache_;  // GUARDED_BY(mu_), most recently used first
};
using SecretMaskerPtr = std::shared_ptr<SecretMasker>;

// The masker of a job logger for the configured secrets; none (nullptr) with `insecure` set,
// since then nothing is hidden.
SecretMaskerPtr valueMasker(bool insecure, const std::map<std::string, std::string>& secrets);

// Runs a masker on every record's message. Installed as a job logger's first hook.
class MaskingHook : public base::log::Hook {
 public:
  explicit MaskingHook(SecretMaskerPtr masker) : masker_(std::move(masker)) {}
  base::Error Fire(base::log::Record& record) override;

 private:
  SecretMaskerPtr masker_;
};

// Formats with `inner` after hiding secrets in the record's fields. The message is the
// masking hook's: it is already masked when a formatter sees it.
class maskedFormatter : public base::log::Formatter {
 public:
  maskedFormatter(std::shared_ptr<base::log::Formatter> inner, SecretMaskerPtr masker)
      : inner_(std::move(inner)), masker_(std::move(masker)) {}
  std::string Format(const base::log::Record& record) override;

  const std::shared_ptr<base::log::Formatter>& inner() const { return inner_; }

 private:
  std::shared_ptr<base::log::Formatter> inner_;
  SecretMaskerPtr masker_;
};

}  // namespace jix::runner
