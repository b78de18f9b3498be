/*
 * Implements the metric types and the registry that gathers them. Counter, Gauge and Histogram
 * keep their values in atomics without locks. The Vec template maps label-value tuples to children
 * created on first use, guarded by a shared mutex, and GaugeFunc evaluates its function at collect
 * time. Registry::Register validates a collector's metric names and label names and refuses names
 * already taken. Gather copies the collector list under the lock, collects outside it, drops empty
 * families, then sorts families by name and samples by label values.
 */
#include "pkg/metrics/registry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>

#include "base/format.h"

namespace tarvo::metrics {

std::string_view MetricTypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
    case MetricType::kUntyped:
      break;
  }
  return "untyped";
}

// Joins the non-empty parts with '_'. An empty name gives "" whatever the prefixes, so
// ("ns","sub","") yields "" while ("ns","","x") yields "ns_x".
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  if (name.empty()) return "";
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    if (!out.empty()) out += '_';
    out += part;
  }
  return out;
}

// Accepts letters, '_' and ':' anywhere and digits after the first character, so "1abc" and "a-b"
// fail.
bool ValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool ValidLabelName(std::string_view name) {
  // Stricter than metric names: ':' is refused, and so is any name starting with "__".
  if (name.empty() || name.starts_with("__")) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

namespace {

// On failure compare_exchange_weak reloads old with the current value, so the addition is retried
// and no concurrent add is lost. Relaxed ordering orders only this value, not surrounding memory.
void AddDouble(std::atomic<double>& a, double v) {
  double old = a.load(std::memory_order_relaxed);
  while (!a.compare_exchange_weak(old, old + v, std::memory_order_relaxed)) {
  }
}

MetricFamily& NewFamily(std::vector<MetricFamily>& out, const std::string& name,
                        const std::string& help, MetricType type) {
  MetricFamily& f = out.emplace_back();
  f.name = name;
  f.help = help;
  f.type = type;
  return f;
}

// Used for misuse that cannot be reported as an error: bad buckets, a wrong label count, or a
// failed MustRegister.
[[noreturn]] void Abort(const std::string& message) {
  std::fprintf(stderr, "metrics: %s\n", message.c_str());
  std::abort();
}

}  // namespace

// ---- Counter, Gauge ----

Counter::Counter(Opts opts)
    : name_(BuildFQName(opts.Namespace, opts.Subsystem, opts.Name)), help_(std::move(opts.Help)) {}

void Counter::Add(double v) {
  // Written as !(v >= 0) so that NaN is dropped along with negatives, and the counter never
  // decreases.
  if (!(v >= 0)) return;
  AddDouble(value_, v);
}

void Counter::Collect(std::vector<MetricFamily>& out) const {
  NewFamily(out, name_, help_, MetricType::kCounter).samples.push_back({.value = Value()});
}

Gauge::Gauge(Opts opts)
    : name_(BuildFQName(opts.Namespace, opts.Subsystem, opts.Name)), help_(std::move(opts.Help)) {}

void Gauge::Add(double v) { AddDouble(value_, v); }

void Gauge::Collect(std::vector<MetricFamily>& out) const {
  NewFamily(out, name_, help_, MetricType::kGauge).samples.push_back({.value = Value()});
}

// ---- Histogram ----

namespace {

std::shared_ptr<const std::vector<double>> CheckBuckets(std::vector<double> b) {
  // A trailing +Inf is removed because the overflow slot already covers it; {0.5, 1, +Inf} becomes
  // {0.5, 1}. Negative infinity is kept.
  if (!b.empty() && std::isinf(b.back()) && b.back() > 0) b.pop_back();
  for (size_t i = 0; i < b.size(); ++i) {
    // NaN or non-increasing bounds abort; {1, 1} fails because 1 > 1 is false.
    if (std::isnan(b[i]) || (i > 0 && !(b[i] > b[i - 1]))) {
      Abort("histogram buckets must be in strictly increasing order");
    }
  }
  return std::make_shared<const std::vector<double>>(std::move(b));
}

}  // namespace

Histogram::Histogram(std::shared_ptr<const std::vector<double>> bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<uint64_t>[bounds_->size() + 1]) {
  for (size_t i = 0; i <= bounds_->size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

// Delegating means the buckets are validated before the counts array is sized from them.
Histogram::Histogram(Opts opts, std::vector<double> buckets)
    : Histogram(CheckBuckets(std::move(buckets))) {
  name_ = BuildFQName(opts.Namespace, opts.Subsystem, opts.Name);
  help_ = std::move(opts.Help);
}

void Histogram::Observe(double v) {
  const std::vector<double>& b = *bounds_;
  // An observation equal to a bound belongs to that bound's bucket (le = "less or equal").
  size_t i = std::lower_bound(b.begin(), b.end(), v) - b.begin();
  // NaN compares false against every bound, so it is routed to the overflow slot explicitly; it
  // also turns the sum into NaN. With bounds {0.5, 1}, v = 1 lands in slot 1 and v = 2 lands in
  // slot 2.
  if (std::isnan(v)) i = b.size();
  AddDouble(sum_, v);
  counts_[i].fetch_add(1, std::memory_order_relaxed);
}

// Adds every slot, including the overflow slot; the slots are read one at a time, so the total is
// not an atomic snapshot.
uint64_t Histogram::Count() const {
  uint64_t total = 0;
  for (size_t i = 0; i <= bounds_->size(); ++i) total += counts_[i].load(std::memory_order_relaxed);
  return total;
}

// Turns per-slot counts into cumulative ones: slots {2, 3, 1} over bounds {0.5, 1} give buckets 2
// and 5 and count 6. Slots and sum are read separately, so a concurrent Observe can leave them
// slightly inconsistent.
Sample Histogram::Snapshot() const {
  Sample s;
  uint64_t cumulative = 0;
  s.buckets.reserve(bounds_->size());
  for (size_t i = 0; i < bounds_->size(); ++i) {
    cumulative += counts_[i].load(std::memory_order_relaxed);
    s.buckets.push_back({(*bounds_)[i], cumulative});
  }
  cumulative += counts_[bounds_->size()].load(std::memory_order_relaxed);
  s.count = cumulative;
  s.sum = Sum();
  return s;
}

void Histogram::Collect(std::vector<MetricFamily>& out) const {
  NewFamily(out, name_, help_, MetricType::kHistogram).samples.push_back(Snapshot());
}

// Inputs are not checked. (1, 2, 4) gives 1, 2, 4, 8; a factor of 1 or less produces bounds that
// CheckBuckets rejects once they reach a Histogram.
std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  std::vector<double> out;
  double v = start;
  for (int i = 0; i < count; ++i) {
    out.push_back(v);
    v *= factor;
  }
  return out;
}

// ---- vectors ----

namespace internal {

template <class T>
T& Vec<T>::With(const std::vector<std::string>& values,
                const std::function<std::unique_ptr<T>()>& make) {
  // A value count that differs from the label-name count aborts instead of returning.
  if (values.size() != label_names_.size()) {
    Abort(base::Sprintf("%s: %d label values given for %d label names", name_, values.size(),
                        label_names_.size()));
  }
  {
    // Fast path: a shared lock suffices when the child already exists.
    std::shared_lock lock(mu_);
    auto it = children_.find(values);
    if (it != children_.end()) return *it->second;
  }
  // The slow path looks again under the exclusive lock, because another thread may have created
  // the child between the two locks. operator[] inserts a null slot for make() to fill.
  std::unique_lock lock(mu_);
  auto& slot = children_[values];
  if (!slot) slot = make();
  return *slot;
}

template <class T>
void Vec<T>::ForEach(
    const std::function<void(const std::vector<std::string>&, const T&)>& fn) const {
  // The shared lock is held across every fn call, so fn must not call With for a new child on the
  // same vector; that would need the exclusive lock.
  std::shared_lock lock(mu_);
  for (const auto& [values, child] : children_) fn(values, *child);
}

template <class T>
std::vector<LabelPair> Vec<T>::Pairs(const std::vector<std::string>& values) const {
  std::vector<LabelPair> pairs;
  for (size_t i = 0; i < values.size(); ++i) pairs.push_back({label_names_[i], values[i]});
  std::sort(pairs.begin(), pairs.end(),
            [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
  return pairs;
}

template <class T>
void Vec<T>::Reset() {
  std::unique_lock lock(mu_);
  children_.clear();
}

// These explicit instantiations emit the member definitions above for the three child types used
// by the Vec wrappers.
template class Vec<Counter>;
template class Vec<Gauge>;
template class Vec<Histogram>;

}  // namespace internal

CounterVec::CounterVec(Opts opts, std::vector<std::string> label_names)
    : vec_(BuildFQName(opts.Namespace, opts.Subsystem, opts.Name), std::move(opts.Help),
           std::move(label_names)) {}

Counter& CounterVec::WithLabelValues(const std::vector<std::string>& values) {
  return vec_.With(values, [] { return std::unique_ptr<Counter>(new Counter()); });
}

void CounterVec::Collect(std::vector<MetricFamily>& out) const {
  MetricFamily& f = NewFamily(out, vec_.name_, vec_.help_, MetricType::kCounter);
  // Each child becomes one sample whose labels come from Pairs, so every sample lists its labels
  // in name order.
  vec_.ForEach([&](const std::vector<std::string>& values, const Counter& c) {
    f.samples.push_back({.labels = vec_.Pairs(values), .value = c.Value()});
  });
}

GaugeVec::GaugeVec(Opts opts, std::vector<std::string> label_names)
    : vec_(BuildFQName(opts.Namespace, opts.Subsystem, opts.Name), std::move(opts.Help),
           std::move(label_names)) {}

Gauge& GaugeVec::WithLabelValues(const std::vector<std::string>& values) {
  return vec_.With(values, [] { return std::unique_ptr<Gauge>(new Gauge()); });
}

void GaugeVec::Collect(std::vector<MetricFamily>& out) const {
  MetricFamily& f = NewFamily(out, vec_.name_, vec_.help_, MetricType::kGauge);
  vec_.ForEach([&](const std::vector<std::string>& values, const Gauge& g) {
    f.samples.push_back({.labels = vec_.Pairs(values), .value = g.Value()});
  });
}

HistogramVec::HistogramVec(Opts opts, std::vector<double> buckets,
                           std::vector<std::string> label_names)
    : bounds_(CheckBuckets(std::move(buckets))),
      vec_(BuildFQName(opts.Namespace, opts.Subsystem, opts.Name), std::move(opts.Help),
           std::move(label_names)) {}

Histogram& HistogramVec::WithLabelValues(const std::vector<std::string>& values) {
  // Children share the vector's already validated bounds_ instead of copying and rechecking the
  // buckets.
  return vec_.With(values, [this] { return std::unique_ptr<Histogram>(new Histogram(bounds_)); });
}

void HistogramVec::Collect(std::vector<MetricFamily>& out) const {
  MetricFamily& f = NewFamily(out, vec_.name_, vec_.help_, MetricType::kHistogram);
  vec_.ForEach([&](const std::vector<std::string>& values, const Histogram& h) {
    Sample s = h.Snapshot();
    s.labels = vec_.Pairs(values);
    f.samples.push_back(std::move(s));
  });
}

// ---- GaugeFunc ----

GaugeFunc::GaugeFunc(Opts opts, std::function<double()> fn)
    : name_(BuildFQName(opts.Namespace, opts.Subsystem, opts.Name)),
      help_(std::move(opts.Help)),
      fn_(std::move(fn)) {}

void GaugeFunc::Collect(std::vector<MetricFamily>& out) const {
  // fn_ runs on the gathering thread at each Gather; whatever it returns, even NaN, is exported.
  NewFamily(out, name_, help_, MetricType::kGauge).samples.push_back({.value = fn_()});
}

// ---- Registry ----

namespace {

// Rejects a collector that describes no names, has an invalid metric name, or has label names that
// are invalid, duplicated, or "le" on a HistogramVec. The writer adds "le" to every bucket line
// itself.
base::Error CheckCollector(const Collector& c, const std::vector<std::string>& names) {
  if (names.empty()) return base::Error::New("collector describes no metrics");
  for (const auto& n : names) {
    if (!ValidMetricName(n)) return base::Errorf("%q is not a valid metric name", n);
  }
  std::vector<std::string> labels = c.LabelNames();
  bool histogram_vec = dynamic_cast<const HistogramVec*>(&c) != nullptr;
  std::set<std::string> seen;
  for (const auto& l : labels) {
    if (!ValidLabelName(l)) return base::Errorf("%q is not a valid label name", l);
    if (histogram_vec && l == "le") {
      return base::Errorf("%q is reserved in histogram %q", l, names.front());
    }
    if (!seen.insert(l).second) return base::Errorf("duplicate label name %q", l);
  }
  return {};
}

}  // namespace

base::Error Registry::Register(std::shared_ptr<Collector> collector) {
  if (!collector) return base::Error::New("nil collector");
  std::vector<std::string> names = collector->Describe();
  // Validation runs before mu_ is taken, so Describe and LabelNames are called unlocked.
  if (base::Error err = CheckCollector(*collector, names)) return err;
  std::lock_guard lock(mu_);
  // Every name is checked before any is inserted, so a rejected collector leaves the registry
  // unchanged.
  for (const auto& n : names) {
    if (names_.contains(n)) {
      return base::Errorf("duplicate metrics collector registration attempted: %q", n);
    }
  }
  for (const auto& n : names) names_[n] = collector.get();
  collectors_.push_back(std::move(collector));
  return {};
}

void Registry::MustRegister(std::shared_ptr<Collector> collector) {
  if (base::Error err = Register(std::move(collector))) Abort(err.message());
}

// Matches by pointer identity and returns false when the collector is absent; all names mapped to
// it are removed.
bool Registry::Unregister(const Collector* collector) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(collectors_.begin(), collectors_.end(),
                         [&](const auto& c) { return c.get() == collector; });
  if (it == collectors_.end()) return false;
  std::erase_if(names_, [&](const auto& kv) { return kv.second == collector; });
  collectors_.erase(it);
  return true;
}

std::vector<MetricFamily> Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::lock_guard lock(mu_);
    // Copying the shared_ptrs keeps each collector alive through collection, even if it is
    // unregistered meanwhile.
    collectors = collectors_;
  }
  // Collect outside the lock: gauge functions may take their own locks.
  std::vector<MetricFamily> families;
  for (const auto& c : collectors) c->Collect(families);
  // Drops families whose vector has no children yet, so they produce no output.
  std::erase_if(families, [](const MetricFamily& f) { return f.samples.empty(); });
  std::sort(families.begin(), families.end(),
            [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  for (auto& f : families) {
    // Compares label values position by position. This lines up for samples of one vector, whose
    // labels Pairs sorts by the same names. Ties keep collector order because the sort is stable.
    std::stable_sort(f.samples.begin(), f.samples.end(), [](const Sample& a, const Sample& b) {
      size_t n = std::min(a.labels.size(), b.labels.size());
      for (size_t i = 0; i < n; ++i) {
        if (a.labels[i].value != b.labels[i].value) return a.labels[i].value < b.labels[i].value;
      }
      return a.labels.size() < b.labels.size();
    });
  }
  return families;
}

}  // namespace tarvo::metrics
