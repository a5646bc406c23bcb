#include "json/bind.h"

#include <cstdint>
#include <limits>
#include <optional>

#include "base/number.h"
#include "base/text.h"
#include "json/sax.h"

namespace velmora::json {

namespace {

// A JSON number literal as a whole number: its sign and magnitude. False for a
// fraction or an exponent, or a magnitude beyond 64 bits.
bool ParseWhole(std::string_view s, bool* negative, std::uint64_t* magnitude) {
  *negative = !s.empty() && s[0] == '-';
  if (*negative) s.remove_prefix(1);
  if (s.empty()) return false;
  std::uint64_t n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    n = n * 10 + digit;
  }
  *magnitude = n;
  return true;
}

bool ParseInteger(std::string_view s, std::int64_t* out) {
  bool negative = false;
  std::uint64_t m = 0;
  if (!ParseWhole(s, &negative, &m)) return false;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (m > kMax + (negative ? 1 : 0)) return false;
  // Two's complement: the magnitude of the least value is kMax + 1.
  *out = negative ? static_cast<std::int64_t>(0 - m) : static_cast<std::int64_t>(m);
  return true;
}

bool ParseInteger(std::string_view s, std::uint64_t* out) {
  bool negative = false;
  std::uint64_t m = 0;
  if (!ParseWhole(s, &negative, &m) || negative) return false;
  *out = m;
  return true;
}

// Any JSON number literal: the nearest double, zero for one too small to hold,
// and no value for one too large.
bool ParseDouble(std::string_view s, double* out) {
  const std::optional<double> d = number::Read(s);
  if (!d) return false;
  *out = *d;
  return true;
}

// A string, bool, integer or double target, or an optional one.
class ScalarTarget final : public Binder {
 public:
  ScalarTarget(detail::Scalar kind, bool optional, void* target)
      : kind_(kind), optional_(optional), target_(target) {}

  bool Null() override {
    if (optional_) Reset();
    return true;
  }
  bool Bool(bool b) override {
    if (kind_ != detail::Scalar::kBool) return false;
    Set(b);
    return true;
  }
  bool Number(std::string_view literal) override {
    switch (kind_) {
      case detail::Scalar::kInt: {
        std::int64_t n = 0;
        if (!ParseInteger(literal, &n)) return false;
        Set(n);
        return true;
      }
      case detail::Scalar::kUint: {
        std::uint64_t n = 0;
        if (!ParseInteger(literal, &n)) return false;
        Set(n);
        return true;
      }
      case detail::Scalar::kDouble: {
        double d = 0;
        if (!ParseDouble(literal, &d)) return false;
        Set(d);
        return true;
      }
      default:
        return false;
    }
  }
  bool String(std::string_view s) override {
    if (kind_ != detail::Scalar::kString) return false;
    if (optional_) {
      static_cast<std::optional<std::string>*>(target_)->emplace(s);
    } else {
      static_cast<std::string*>(target_)->assign(s);
    }
    return true;
  }

 private:
  template <class T>
  void Set(T v) {
    if (optional_) {
      *static_cast<std::optional<T>*>(target_) = v;
    } else {
      *static_cast<T*>(target_) = v;
    }
  }

  void Reset() {
    switch (kind_) {
      case detail::Scalar::kString:
        static_cast<std::optional<std::string>*>(target_)->reset();
        break;
      case detail::Scalar::kBool:
        static_cast<std::optional<bool>*>(target_)->reset();
        break;
      case detail::Scalar::kInt:
        static_cast<std::optional<std::int64_t>*>(target_)->reset();
        break;
      case detail::Scalar::kUint:
        static_cast<std::optional<std::uint64_t>*>(target_)->reset();
        break;
      case detail::Scalar::kDouble:
        static_cast<std::optional<double>*>(target_)->reset();
        break;
    }
  }

  detail::Scalar kind_;
  bool optional_;
  void* target_;
};

class ListCore final : public Binder {
 public:
  ListCore(void* target, detail::ListFn fn)
      : target_(target),
        fn_(fn),
        state_(fn(detail::ListStep::kNew, nullptr, nullptr)),
        element_(static_cast<Binder*>(fn(detail::ListStep::kBind, state_, nullptr))) {}
  ListCore(const ListCore&) = delete;
  ListCore& operator=(const ListCore&) = delete;
  ~ListCore() override { fn_(detail::ListStep::kDelete, state_, nullptr); }

  bool Null() override {
    pending_ = false;
    fn_(detail::ListStep::kClear, nullptr, target_);
    return true;
  }
  bool StartArray() override {
    fn_(detail::ListStep::kStart, state_, nullptr);
    pending_ = false;
    return true;
  }
  // The element read before goes into the list when the next one starts.
  Binder* Element() override {
    Flush();
    pending_ = true;
    return element_.get();
  }
  bool EndArray() override {
    Flush();
    fn_(detail::ListStep::kCommit, state_, target_);
    return true;
  }

 private:
  void Flush() {
    if (!pending_) return;
    fn_(detail::ListStep::kPush, state_, nullptr);
    pending_ = false;
  }

  void* target_;
  detail::ListFn fn_;
  void* state_;
  std::unique_ptr<Binder> element_;
  bool pending_ = false;
};

class MapCore final : public Binder {
 public:
  MapCore(void* target, detail::MapFn fn)
      : target_(target),
        fn_(fn),
        state_(fn(detail::MapStep::kNew, nullptr, nullptr, {})),
        element_(static_cast<Binder*>(fn(detail::MapStep::kBind, state_, nullptr, {}))) {}
  MapCore(const MapCore&) = delete;
  MapCore& operator=(const MapCore&) = delete;
  ~MapCore() override { fn_(detail::MapStep::kDelete, state_, nullptr, {}); }

  bool Null() override {
    pending_ = false;
    fn_(detail::MapStep::kClear, nullptr, target_, {});
    return true;
  }
  bool StartObject() override {
    pending_ = false;
    return true;
  }
  // The member read before goes into the map when the next one starts.
  Binder* Member(std::string_view name) override {
    Flush();
    fn_(detail::MapStep::kLoad, state_, target_, name);
    name_.assign(name);
    pending_ = true;
    return element_.get();
  }
  bool EndObject() override {
    Flush();
    return true;
  }

 private:
  void Flush() {
    if (!pending_) return;
    fn_(detail::MapStep::kPut, state_, target_, name_);
    pending_ = false;
  }

  void* target_;
  detail::MapFn fn_;
  void* state_;
  std::unique_ptr<Binder> element_;
  std::string name_;
  bool pending_ = false;
};

class OptionalCore final : public Binder {
 public:
  OptionalCore(void* target, detail::OptionalFn fn) : target_(target), fn_(fn) {}

  bool Null() override {
    fn_(detail::OptionalStep::kReset, target_);
    return true;
  }
  Binder* Present() override {
    void* value = fn_(detail::OptionalStep::kValue, target_);
    if (!inner_) inner_.reset(static_cast<Binder*>(fn_(detail::OptionalStep::kBind, value)));
    return inner_.get();
  }

 private:
  void* target_;
  detail::OptionalFn fn_;
  std::unique_ptr<Binder> inner_;
};

class LenientCore final : public Binder {
 public:
  LenientCore(std::unique_ptr<Binder> inner, void* target, void (*reset)(void*), bool* ok)
      : inner_(std::move(inner)), target_(target), reset_(reset), ok_(ok) {}

  bool IsLenient() const override { return true; }
  Binder* Begin() override {
    reset_(target_);
    *ok_ = true;
    return inner_.get();
  }
  void Misfit() override { *ok_ = false; }

 private:
  std::unique_ptr<Binder> inner_;
  void* target_;
  void (*reset_)(void*);
  bool* ok_;
};

// Runs the binders from the reader's events. Containers open in binders are on
// a stack; a value nobody keeps is skipped by counting its levels; a Lenient
// value that misfits is skipped to its end the same way. After a misfit outside
// any Lenient the read goes on without binders, so that bad syntax further on
// is still what the read reports.
class Engine final : public Handler {
 public:
  explicit Engine(Binder* root) : root_(root) {}

  bool Misfit() const { return misfit_; }

  void Null() override {
    if (Binder* b = ForScalar(true)) Done(b->Null());
  }
  void Bool(bool v) override {
    if (Binder* b = ForScalar(false)) Done(b->Bool(v));
  }
  void Number(std::string_view literal) override {
    if (Binder* b = ForScalar(false)) Done(b->Number(literal));
  }
  void String(std::string_view s) override {
    if (Binder* b = ForScalar(false)) Done(b->String(s));
  }
  void StartObject() override { Open(true); }
  void StartArray() override { Open(false); }
  void Key(std::string_view key) override {
    if (misfit_ || skip_ > 0) return;
    member_ = frames_.back().binder->Member(key);
  }
  void EndObject() override { Close(true); }
  void EndArray() override { Close(false); }

 private:
  struct Frame {
    Binder* binder;
    bool object;
  };
  // An open Lenient value and how many containers were open around it.
  struct Scope {
    Binder* lenient;
    std::size_t level;
  };
  enum class AfterSkip { kNothing, kMisfit };

  // The binder for the value that begins now, past the Lenients around it and,
  // unless the value is null, into the optionals that it makes present.
  Binder* Next(bool null) {
    Binder* b = nullptr;
    if (frames_.empty()) {
      b = std::exchange(root_, nullptr);
    } else if (frames_.back().object) {
      b = std::exchange(member_, nullptr);
    } else {
      b = frames_.back().binder->Element();
    }
    while (b != nullptr && b->IsLenient()) {
      scopes_.push_back({b, frames_.size()});
      b = b->Begin();
    }
    return b != nullptr && !null ? b->Present() : b;
  }

  // The binder a scalar goes to, or nullptr when there is none (the value is
  // then already dealt with).
  Binder* ForScalar(bool null) {
    if (misfit_ || skip_ > 0) return nullptr;
    Binder* b = Next(null);
    if (b == nullptr) Completed();
    return b;
  }

  void Done(bool fits) {
    if (fits) {
      Completed();
    } else {
      Misfit(false);
    }
  }

  void Open(bool object) {
    if (misfit_) return;
    if (skip_ > 0) {
      ++skip_;
      return;
    }
    Binder* b = Next(false);
    if (b == nullptr) {
      Skip(AfterSkip::kNothing);
      return;
    }
    if (!(object ? b->StartObject() : b->StartArray())) {
      Misfit(true);
      return;
    }
    frames_.push_back({b, object});
  }

  void Close(bool object) {
    if (misfit_) return;
    if (skip_ > 0) {
      if (--skip_ == 0) Skipped();
      return;
    }
    Binder* b = frames_.back().binder;
    frames_.pop_back();
    member_ = nullptr;
    Done(object ? b->EndObject() : b->EndArray());
  }

  void Skip(AfterSkip then) {
    skip_ = 1;
    after_skip_ = then;
  }

  void Skipped() {
    if (after_skip_ == AfterSkip::kMisfit) {
      EndMisfit();
    } else {
      Completed();
    }
  }

  // A value is complete: the Lenients that were around it alone end with it.
  void Completed() {
    while (!scopes_.empty() && scopes_.back().level == frames_.size()) scopes_.pop_back();
  }

  // A value did not fit; opened says that its container had just begun.
  void Misfit(bool opened) {
    if (scopes_.empty()) {
      misfit_ = true;
      frames_.clear();
      return;
    }
    const std::size_t level = scopes_.back().level;
    skip_ = frames_.size() - level + (opened ? 1 : 0);
    frames_.resize(level);
    member_ = nullptr;
    if (skip_ == 0) {
      EndMisfit();
    } else {
      after_skip_ = AfterSkip::kMisfit;
    }
  }

  void EndMisfit() {
    scopes_.back().lenient->Misfit();
    scopes_.pop_back();
    Completed();
  }

  Binder* root_;
  std::vector<Frame> frames_;
  std::vector<Scope> scopes_;
  Binder* member_ = nullptr;  // for the value of the member whose key came last
  std::size_t skip_ = 0;      // levels open inside a value being skipped
  AfterSkip after_skip_ = AfterSkip::kNothing;
  bool misfit_ = false;
};

}  // namespace

Binder::~Binder() = default;

Fields& Fields::AddBinder(std::string_view key, std::unique_ptr<Binder> binder) {
  entries_.push_back({key, 0, std::move(binder)});
  return *this;
}

bool Fields::Decode(const Value& v) { return !ReadInto(v.text, this); }

Binder* Fields::Member(std::string_view key) {
  const detail::Slot* fold = nullptr;
  for (const detail::Slot& e : entries_) {
    if (e.key == key) return e.binder.get();
    if (fold == nullptr && text::EqualFoldAscii(e.key, key)) fold = &e;
  }
  return fold != nullptr ? fold->binder.get() : nullptr;
}

Elements& Elements::AtBinder(std::size_t index, std::unique_ptr<Binder> binder) {
  at_.push_back({{}, index, std::move(binder)});
  return *this;
}

Binder* Elements::Element() {
  const std::size_t i = next_++;
  for (const detail::Slot& e : at_) {
    if (e.index == i) return e.binder.get();
  }
  return nullptr;
}

Error ReadInto(std::string_view text, Binder* root, const Context& ctx) {
  Engine engine(root);
  if (Error err = Read(text, engine, ctx)) return err;
  if (engine.Misfit()) return Error("json: a value has the wrong type");
  return {};
}

namespace detail {

std::unique_ptr<Binder> ScalarBinder(Scalar kind, bool optional, void* target) {
  return std::make_unique<ScalarTarget>(kind, optional, target);
}

std::unique_ptr<Binder> ListBinder(void* target, ListFn fn) {
  return std::make_unique<ListCore>(target, fn);
}

std::unique_ptr<Binder> MapBinder(void* target, MapFn fn) {
  return std::make_unique<MapCore>(target, fn);
}

std::unique_ptr<Binder> OptionalBinder(void* target, OptionalFn fn) {
  return std::make_unique<OptionalCore>(target, fn);
}

std::unique_ptr<Binder> LenientBinder(std::unique_ptr<Binder> inner, void* target,
                                      void (*reset)(void* target), bool* ok) {
  return std::make_unique<LenientCore>(std::move(inner), target, reset, ok);
}

}  // namespace detail

}  // namespace velmora::json
