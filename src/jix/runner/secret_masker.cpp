#include "jix/runner/secret_masker.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "jix/runner/job_log_fields.h"
#include "jix/runner/job_logger.h"

namespace jix::runner {

namespace {

// Mask lists a masker keeps replacers for: the job's own and those of the composite actions it
// is running, most recently used first.
constexpr size_t kMaxCachedLists = 4;

// Fields the engine reads back as values (a stage name, a result); hiding a secret that
// happens to equal one of them would break the step and job states, and they never carry
// secret text of their own.
bool IsMachineField(std::string_view key) {
  return key == kFieldStage || key == kFieldStepResult || key == kFieldJobResult;
}

}  // namespace

SecretMasker::SecretMasker(const std::map<std::string, std::string>& secrets) {
  for (const auto& [name, value] : secrets) {
    secret_pairs_ = AppendSecretMasker(std::move(secret_pairs_), value);
  }
  default_ = std::make_shared<const SecretReplacer>(secret_pairs_);
}

std::shared_ptr<const SecretReplacer> SecretMasker::ReplacerFor(const base::log::Record& record) {
  if (!record.context) return default_;
  MaskListPtr masks = Masks(*record.context);
  const uint64_t version = masks->Version();
  if (version == 0) return default_;

  std::lock_guard lock(mu_);
  auto it =
      std::find_if(cache_.begin(), cache_.end(), [&](const Cached& c) { return c.list == masks; });
  if (it != cache_.end() && it->version == version) {
    std::rotate(cache_.begin(), it, it + 1);
    return cache_.front().replacer;
  }
  auto [values, snapshot_version] = masks->Snapshot();
  SecretPairs pairs = secret_pairs_;
  for (const std::string& value : values) pairs = AppendSecretMasker(std::move(pairs), value);
  Cached fresh{masks, snapshot_version, std::make_shared<const SecretReplacer>(pairs)};
  if (it != cache_.end()) cache_.erase(it);
  cache_.insert(cache_.begin(), std::move(fresh));
  if (cache_.size() > kMaxCachedLists) cache_.pop_back();
  return cache_.front().replacer;
}

void SecretMasker::MaskMessage(base::log::Record& record) {
  std::shared_ptr<const SecretReplacer> replacer = ReplacerFor(record);
  if (!replacer->empty()) replacer->Mask(record.message);
}

std::optional<base::log::Fields> SecretMasker::MaskedFields(const base::log::Record& record) {
  std::shared_ptr<const SecretReplacer> replacer = ReplacerFor(record);
  if (replacer->empty()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> changed;
  record.fields.ForEach([&](const std::string& key, const nlohmann::json& value) {
    if (!value.is_string() || IsMachineField(key)) return;
    std::string masked;
    if (replacer->Masked(value.get_ref<const std::string&>(), masked)) {
      changed.emplace_back(key, std::move(masked));
    }
  });
  if (changed.empty()) return std::nullopt;
  base::log::Fields fields = record.fields;
  for (auto& [key, text] : changed) fields.SetString(key, std::move(text));
  return fields;
}

SecretMaskerPtr valueMasker(bool insecure, const std::map<std::string, std::string>& secrets) {
  if (insecure) return nullptr;
  return std::make_shared<SecretMasker>(secrets);
}

base::Error MaskingHook::Fire(base::log::Record& record) {
  masker_->MaskMessage(record);
  return {};
}

std::string maskedFormatter::Format(const base::log::Record& record) {
  std::optional<base::log::Fields> fields = masker_->MaskedFields(record);
  if (!fields) return inner_->Format(record);
  base::log::Record copy = record;
  copy.fields = std::move(*fields);
  return inner_->Format(copy);
}

}  // namespace jix::runner
