// A small Prometheus client: counters, gauges, histograms, labelled vectors of them, gauge
// functions read at scrape time, collectors and a registry that gathers them for the text
// exposition format.
//
// Thread safety: every metric object may be updated from any number of threads at once.
// Plain counters, gauges and histograms update with atomics only; a vector takes a shared lock
// to find an existing child and an exclusive one only to create a new child. A Registry may be
// gathered while metrics are updated and while collectors are registered.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarvo::metrics {

enum class MetricType { kCounter, kGauge, kHistogram, kUntyped };

// "counter", "gauge", "histogram", "untyped".
std::string_view MetricTypeName(MetricType type);

struct LabelPair {
  std::string name;
  std::string value;
  bool operator==(const LabelPair&) const = default;
};

// One bucket of a histogram sample: the upper bound and the cumulative count.
struct Bucket {
  double upper_bound = 0;
  uint64_t cumulative_count = 0;
};

// One series (or, for a histogram, one group of series) as read at gather time.
struct Sample {
  std::vector<LabelPair> labels;  // sorted by name
  double value = 0;               // counters, gauges, untyped
  // Histograms only: buckets in ascending order without +Inf; count and sum of observations.
  std::vector<Bucket> buckets;
  uint64_t count = 0;
  double sum = 0;
};

// All series of one metric name.
struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<Sample> samples;
};

// Name, help and labels of a metric. The full name is namespace, subsystem and name joined by
// "_", leaving out empty parts.
struct Opts {
  std::string Namespace;
  std::string Subsystem;
  std::string Name;
  std::string Help;
};

std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

// Anything that produces metric families when gathered.
class Collector {
 public:
  virtual ~Collector() = default;
  // The names of the families Collect produces; a registry refuses a second collector that
  // claims a name already taken.
  virtual std::vector<std::string> Describe() const = 0;
  // Appends the current families. Must be safe to call concurrently with updates.
  virtual void Collect(std::vector<MetricFamily>& out) const = 0;
  // The label names every series of the collector must carry (checked at registration).
  virtual std::vector<std::string> LabelNames() const { return {}; }
};

// A value that only goes up.
class Counter final : public Collector {
 public:
  explicit Counter(Opts opts);
  void Inc() { Add(1); }
  // Negative or NaN increments are ignored: a counter never decreases.
  void Add(double v);
  double Value() const { return value_.load(std::memory_order_relaxed); }

  std::vector<std::string> Describe() const override { return {name_}; }
  void Collect(std::vector<MetricFamily>& out) const override;

 private:
  friend class CounterVec;
  Counter() = default;
  std::string name_, help_;
  std::atomic<double> value_{0};
};

// A value that goes up and down.
class Gauge final : public Collector {
 public:
  explicit Gauge(Opts opts);
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  void Add(double v);
  double Value() const { return value_.load(std::memory_order_relaxed); }

  std::vector<std::string> Describe() const override { return {name_}; }
  void Collect(std::vector<MetricFamily>& out) const override;

 private:
  friend class GaugeVec;
  Gauge() = default;
  std::string name_, help_;
  std::atomic<double> value_{0};
};

// Observations counted into buckets with fixed upper bounds (plus the implicit +Inf).
class Histogram final : public Collector {
 public:
  // `buckets` must be strictly increasing; a trailing +Inf is dropped (it is always implied).
  Histogram(Opts opts, std::vector<double> buckets);
  void Observe(double v);

  // Buckets with cumulative counts, the total count and the sum, read together.
  Sample Snapshot() const;
  uint64_t Count() const;
  double Sum() const { return sum_.load(std::memory_order_relaxed); }
  const std::vector<double>& UpperBounds() const { return *bounds_; }

  std::vector<std::string> Describe() const override { return {name_}; }
  void Collect(std::vector<MetricFamily>& out) const override;

 private:
  friend class HistogramVec;
  explicit Histogram(std::shared_ptr<const std::vector<double>> bounds);
  std::string name_, help_;
  std::shared_ptr<const std::vector<double>> bounds_;
  // One slot per bound plus one for +Inf; non-cumulative, so the total is their sum and
  // buckets and count always agree in a scrape.
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  std::atomic<double> sum_{0};
};

// Buckets `count` values starting at `start`, each `factor` times the previous.
std::vector<double> ExponentialBuckets(double start, double factor, int count);

namespace internal {

// The shared part of the labelled vectors: label names, children by label values.
template <class T>
class Vec {
 public:
  Vec(std::string name, std::string help, std::vector<std::string> label_names)
      : name_(std::move(name)), help_(std::move(help)), label_names_(std::move(label_names)) {}

  // The child for these label values (created on first use). The number of values must match
  // the number of label names; a mismatch is a programming error and aborts.
  T& With(const std::vector<std::string>& values, const std::function<std::unique_ptr<T>()>& make);
  void ForEach(const std::function<void(const std::vector<std::string>&, const T&)>& fn) const;
  std::vector<LabelPair> Pairs(const std::vector<std::string>& values) const;
  void Reset();

  std::string name_, help_;
  std::vector<std::string> label_names_;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<T>> children_;
};

}  // namespace internal

// Counters partitioned by label values.
class CounterVec final : public Collector {
 public:
  CounterVec(Opts opts, std::vector<std::string> label_names);
  Counter& WithLabelValues(const std::vector<std::string>& values);
  // Drops every child (for tests and for re-initialisation).
  void Reset() { vec_.Reset(); }

  std::vector<std::string> Describe() const override { return {vec_.name_}; }
  void Collect(std::vector<MetricFamily>& out) const override;
  std::vector<std::string> LabelNames() const override { return vec_.label_names_; }

 private:
  internal::Vec<Counter> vec_;
};

// Gauges partitioned by label values.
class GaugeVec final : public Collector {
 public:
  GaugeVec(Opts opts, std::vector<std::string> label_names);
  Gauge& WithLabelValues(const std::vector<std::string>& values);
  void Reset() { vec_.Reset(); }

  std::vector<std::string> Describe() const override { return {vec_.name_}; }
  void Collect(std::vector<MetricFamily>& out) const override;
  std::vector<std::string> LabelNames() const override { return vec_.label_names_; }

 private:
  internal::Vec<Gauge> vec_;
};

// Histograms partitioned by label values, all with the same buckets.
class HistogramVec final : public Collector {
 public:
  HistogramVec(Opts opts, std::vector<double> buckets, std::vector<std::string> label_names);
  Histogram& WithLabelValues(const std::vector<std::string>& values);
  void Reset() { vec_.Reset(); }

  std::vector<std::string> Describe() const override { return {vec_.name_}; }
  void Collect(std::vector<MetricFamily>& out) const override;
  // "le" is reserved for the bucket bounds.
  std::vector<std::string> LabelNames() const override { return vec_.label_names_; }

 private:
  std::shared_ptr<const std::vector<double>> bounds_;
  internal::Vec<Histogram> vec_;
};

// A gauge whose value is computed by a function each time it is gathered. The function must
// be safe to call from the scraping thread.
class GaugeFunc final : public Collector {
 public:
  GaugeFunc(Opts opts, std::function<double()> fn);

  std::vector<std::string> Describe() const override { return {name_}; }
  void Collect(std::vector<MetricFamily>& out) const override;

 private:
  std::string name_, help_;
  std::function<double()> fn_;
};

// A set of collectors whose families are gathered together for exposition.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds a collector. Fails when a name or label name is not valid or when one of its family
  // names is already registered; the collector is then not added.
  base::Error Register(std::shared_ptr<Collector> collector);
  // Register, treating failure as the programming error it is: prints it and aborts.
  void MustRegister(std::shared_ptr<Collector> collector);
  // Removes a collector; returns false when it was not registered.
  bool Unregister(const Collector* collector);

  // Every family of every collector, sorted by name, samples sorted by label values. Families
  // without samples (a vector with no children yet) are left out, as usual clients do.
  std::vector<MetricFamily> Gather() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
  std::map<std::string, const Collector*> names_;
};

// Name rules of the exposition format.
bool ValidMetricName(std::string_view name);
bool ValidLabelName(std::string_view name);

}  // namespace tarvo::metrics
