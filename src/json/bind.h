#pragma once

// Declarative binding of JSON texts to records, decoded in one streaming pass
// (json/sax.h): each member goes straight into the field bound to its key, lists
// may keep only their first elements or only count them, and nothing else is
// built.
//
//   struct Model { std::string Name; std::optional<std::uint64_t> Size; };
//   void Bind(json::Fields& f, Model* m) { f.Add("name", &m->Name).Add("size", &m->Size); }
//   struct Loaded { json::First<Model, 32> Models; };
//   void Bind(json::Fields& f, Loaded* l) { f.Add("models", &l->Models); }
//
//   Loaded l;
//   Error err = json::Unmarshal(text, &l, ctx);
//
// The rules. Member names match keys without regard to ASCII letter case, an
// entry whose key matches exactly winning over the first that folds; unknown
// members are read but nothing of them is kept; members are applied in document
// order, so a repeated key takes its last value (a record or a map decodes it
// over the earlier one, anything else is replaced). null leaves a plain target
// as it was, makes an optional absent and empties a list or a map; a lone null
// is an object without members. A value of the wrong JSON type, or a number that
// an integer target can't hold exactly (a fraction, an exponent, a minus for an
// unsigned target, out of range), fails the whole read, except inside a
// Lenient, which then fails alone.
//
// Targets: std::string, bool, std::int64_t, std::uint64_t, double and optionals
// of them; records, with a Bind(json::Fields&, T*) or Bind(json::Elements&, T*)
// found by argument-dependent lookup, and optionals of them; lists (std::vector,
// First, Count, or any type with value_type, clear() and push_back(value_type&&));
// maps (std::map<std::string, T>, or any type with mapped_type, clear(),
// find(name) giving the earlier value or nullptr, and put(name, value&&); an
// earlier value that find gives as non-const is moved out and put back);
// Lenient<T> and, as list elements, Any.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmora::json {

// One JSON text, as a whole answer is handed to a decoding function. It refers to
// the text it was read from, which must outlive it.
struct Value {
  std::string_view text;
};

// Any value, read and not kept: the element type of a list that only counts.
struct Any {};

// A value decoded on the spot whose misfit fails only itself: ok is false when
// the value (or anything inside it) does not fit T, and value then holds no
// meaning. A value read again replaces the earlier one.
template <class T>
struct Lenient {
  using value_type = T;
  T value{};
  bool ok = true;
};

// A list that keeps its first N elements and counts them all. Every element is
// still decoded, so one that does not fit fails the read like any other.
template <class T, std::size_t N>
struct First {
  using value_type = T;
  std::vector<T> items;
  std::size_t total = 0;

  void clear() {
    items.clear();
    total = 0;
  }
  void push_back(T&& v) {
    if (items.size() < N) items.push_back(std::move(v));
    ++total;
  }
};

// A list of values of any kind, only counted.
struct Count {
  using value_type = Any;
  std::size_t n = 0;

  void clear() { n = 0; }
  void push_back(Any&&) { ++n; }
};

// What decodes one value, told its parts by the reading one at a time: a scalar,
// or a container's start, its members or elements and its end. The scalar, start
// and end methods return false when the value does not fit; Member and Element
// give the binder for what comes next, or nullptr to read it without keeping
// it. Binders are made once per read and reused for every element of a list, so
// a container's binder starts afresh at StartObject or StartArray.
class Binder {
 public:
  virtual ~Binder();
  virtual bool Null() { return true; }
  virtual bool Bool(bool) { return false; }
  virtual bool Number(std::string_view) { return false; }
  virtual bool String(std::string_view) { return false; }
  virtual bool StartObject() { return false; }
  // The binder for the member's value; nullptr reads it without keeping it.
  virtual Binder* Member(std::string_view) { return nullptr; }
  virtual bool EndObject() { return true; }
  virtual bool StartArray() { return false; }
  // The binder for the next element; nullptr reads it without keeping it.
  virtual Binder* Element() { return nullptr; }
  virtual bool EndArray() { return true; }

  // The binder for a value other than null: this one, or what an optional
  // gives once it has made its value present.
  virtual Binder* Present() { return this; }
  // A binder whose value may fail alone (Lenient): Begin starts the value and
  // gives the binder for it, Misfit says that it did not fit.
  virtual bool IsLenient() const { return false; }
  virtual Binder* Begin() { return this; }
  virtual void Misfit() {}
};

namespace detail {
template <class T>
std::unique_ptr<Binder> MakeBinder(T* target);

// A binder for a record's member, known by its key (Fields) or its position
// (Elements): one kind of entry for both.
struct Slot {
  std::string_view key;
  std::size_t index = 0;
  std::unique_ptr<Binder> binder;
};
}  // namespace detail

// A record: its members bound by key.
class Fields final : public Binder {
 public:
  template <class T>
  Fields& Add(std::string_view key, T* target) {
    return AddBinder(key, detail::MakeBinder(target));
  }
  Fields& AddBinder(std::string_view key, std::unique_ptr<Binder> binder);

  // Decodes v into the bound fields; false for bad syntax or a value that does
  // not fit. The keys are not copied: they must outlive the Fields.
  [[nodiscard]] bool Decode(const Value& v);

  bool Null() override { return true; }
  bool StartObject() override { return true; }
  Binder* Member(std::string_view key) override;

 private:
  std::vector<detail::Slot> entries_;
};

// A record read from an array: its elements bound by position, the others read
// and not kept. null is an array without elements.
class Elements final : public Binder {
 public:
  template <class T>
  Elements& At(std::size_t index, T* target) {
    return AtBinder(index, detail::MakeBinder(target));
  }
  Elements& AtBinder(std::size_t index, std::unique_ptr<Binder> binder);

  bool Null() override { return true; }
  bool StartArray() override {
    next_ = 0;
    return true;
  }
  Binder* Element() override;

 private:
  std::vector<detail::Slot> at_;
  std::size_t next_ = 0;
};

// Decodes text into what root binds (nothing kept when root is nullptr). Fails
// with the reader's error (json/sax.h: syntax, limits, ctx.Err() once ctx has
// ended), or else with "json: a value has the wrong type" when a value did not
// fit. On failure the targets may be partly filled and are not to be used.
[[nodiscard]] Error ReadInto(std::string_view text, Binder* root, const Context& ctx = {});

// The same into *out, for any target type above.
template <class T>
[[nodiscard]] Error Unmarshal(std::string_view text, T* out, const Context& ctx = {}) {
  const std::unique_ptr<Binder> root = detail::MakeBinder(out);
  return ReadInto(text, root.get(), ctx);
}

// Decodes v's text into *out; false when it doesn't read or fit.
template <class T>
[[nodiscard]] bool Decode(const Value& v, T* out) {
  return !Unmarshal(v.text, out);
}

namespace detail {

enum class Scalar : std::uint8_t { kString, kBool, kInt, kUint, kDouble };
std::unique_ptr<Binder> ScalarBinder(Scalar kind, bool optional, void* target);

template <class T>
inline constexpr bool kIsScalar =
    std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> ||
    std::is_same_v<T, std::uint64_t> || std::is_same_v<T, double>;

template <class T>
constexpr Scalar KindOf() {
  if constexpr (std::is_same_v<T, std::string>) return Scalar::kString;
  if constexpr (std::is_same_v<T, bool>) return Scalar::kBool;
  if constexpr (std::is_same_v<T, std::int64_t>) return Scalar::kInt;
  if constexpr (std::is_same_v<T, std::uint64_t>) return Scalar::kUint;
  return Scalar::kDouble;
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsLenient : std::false_type {};
template <class T>
struct IsLenient<Lenient<T>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

template <class T>
concept MapTarget = IsStringMap<T>::value || requires(T& m, std::string_view name) {
  typename T::mapped_type;
  m.clear();
  m.find(name);
  m.put(name, std::declval<typename T::mapped_type&&>());
};

template <class T>
concept ListTarget = requires(T& l) {
  typename T::value_type;
  l.clear();
  l.push_back(std::declval<typename T::value_type&&>());
};

template <class T>
concept FieldsRecord = requires(Fields& f, T* t) {
  Bind(f, t);
};
template <class T>
concept ElementsRecord = requires(Elements& e, T* t) {
  Bind(e, t);
};

// The binders of lists, maps, optionals and Lenients are the same for every
// type (bind.cpp); what a type adds is one step function, which does to the
// typed parts what the binder asks, so that each new type costs that function
// and not whole classes. A step function gets its state (what its kNew made)
// and the target as void*, and gives a pointer or nullptr.

// Makes *p a fresh value in place: cheaper than assigning a fresh one, which
// would build, move and destroy a temporary.
template <class T>
void Renew(T* p) {
  std::destroy_at(p);
  std::construct_at(p);
}

// A list is decoded into its state, the list being built and the element being
// read; the target takes the new list only when it is complete.
enum class ListStep : std::uint8_t {
  kNew,     // gives a new state, with an empty list and a fresh element
  kDelete,  // deletes the state
  kBind,    // gives a new binder of the element, the caller's to own
  kClear,   // empties the target
  kStart,   // starts an empty list and a fresh element
  kPush,    // appends the element to the list and makes it fresh
  kCommit,  // moves the list into the target
};
using ListFn = void* (*)(ListStep, void* state, void* target);
std::unique_ptr<Binder> ListBinder(void* target, ListFn fn);

template <class L>
void* ListSteps(ListStep step, void* state, void* target) {
  struct State {
    L list{};
    typename L::value_type element{};
  };
  auto* s = static_cast<State*>(state);
  switch (step) {
    case ListStep::kNew:
      return new State;
    case ListStep::kDelete:
      delete s;
      break;
    case ListStep::kBind:
      return MakeBinder(&s->element).release();
    case ListStep::kClear:
      static_cast<L*>(target)->clear();
      break;
    case ListStep::kStart:
      Renew(s);
      break;
    case ListStep::kPush:
      s->list.push_back(std::move(s->element));
      Renew(&s->element);
      break;
    case ListStep::kCommit:
      *static_cast<L*>(target) = std::move(s->list);
      break;
  }
  return nullptr;
}

// A map: each member is decoded over its earlier value (moved out of the map,
// or copied when the map gives it as const) or a fresh one, and put when the
// next member starts or the object ends.
enum class MapStep : std::uint8_t {
  kNew,     // gives a new state, the element being read
  kDelete,  // deletes the state
  kBind,    // gives a new binder of the element, the caller's to own
  kClear,   // empties the target
  kLoad,    // makes the element the earlier value of the member name, or fresh
  kPut,     // puts the element into the target under name
};
using MapFn = void* (*)(MapStep, void* state, void* target, std::string_view name);
std::unique_ptr<Binder> MapBinder(void* target, MapFn fn);

template <class M>
void* MapSteps(MapStep step, void* state, void* target, std::string_view name) {
  using T = typename M::mapped_type;
  auto* element = static_cast<T*>(state);
  auto* m = static_cast<M*>(target);
  switch (step) {
    case MapStep::kNew:
      return new T{};
    case MapStep::kDelete:
      delete element;
      break;
    case MapStep::kBind:
      return MakeBinder(element).release();
    case MapStep::kClear:
      m->clear();
      break;
    case MapStep::kLoad:
      std::destroy_at(element);
      if constexpr (IsStringMap<M>::value) {
        auto it = m->find(std::string(name));
        if (it != m->end()) {
          std::construct_at(element, std::move(it->second));
          break;
        }
      } else {
        if (auto* earlier = m->find(name)) {
          std::construct_at(element, std::move(*earlier));
          break;
        }
      }
      std::construct_at(element);
      break;
    case MapStep::kPut:
      if constexpr (IsStringMap<M>::value) {
        m->insert_or_assign(std::string(name), std::move(*element));
      } else {
        m->put(name, std::move(*element));
      }
      break;
  }
  return nullptr;
}

// An optional record or list: made when a value other than null comes, and
// then decoded over (it is the same object at the same place each time).
enum class OptionalStep : std::uint8_t {
  kReset,  // makes the target absent
  kValue,  // makes the target present if it is not, and gives its value
  kBind,   // gives a new binder of the value p, the caller's to own
};
using OptionalFn = void* (*)(OptionalStep, void* p);
std::unique_ptr<Binder> OptionalBinder(void* target, OptionalFn fn);

template <class T>
void* OptionalSteps(OptionalStep step, void* p) {
  auto* o = static_cast<std::optional<T>*>(p);
  switch (step) {
    case OptionalStep::kReset:
      o->reset();
      break;
    case OptionalStep::kValue:
      if (!o->has_value()) o->emplace();
      return &**o;
    case OptionalStep::kBind:
      return MakeBinder(static_cast<T*>(p)).release();
  }
  return nullptr;
}

// A Lenient: reset makes the value fresh before each read; *ok is its flag.
std::unique_ptr<Binder> LenientBinder(std::unique_ptr<Binder> inner, void* target,
                                      void (*reset)(void* target), bool* ok);

template <class T>
std::unique_ptr<Binder> MakeBinder(T* target) {
  if constexpr (kIsScalar<T>) {
    return ScalarBinder(KindOf<T>(), false, target);
  } else if constexpr (std::is_same_v<T, Any>) {
    return nullptr;
  } else if constexpr (IsOptional<T>::value) {
    using U = typename T::value_type;
    if constexpr (kIsScalar<U>) {
      return ScalarBinder(KindOf<U>(), true, target);
    } else {
      static_assert(!std::is_same_v<U, Any> && !IsLenient<U>::value && !IsOptional<U>::value,
                    "an optional of this type means nothing more than the type");
      return OptionalBinder(target, &OptionalSteps<U>);
    }
  } else if constexpr (IsLenient<T>::value) {
    return LenientBinder(
        MakeBinder(&target->value), target,
        [](void* t) { static_cast<T*>(t)->value = typename T::value_type{}; }, &target->ok);
  } else if constexpr (MapTarget<T>) {
    return MapBinder(target, &MapSteps<T>);
  } else if constexpr (ListTarget<T>) {
    return ListBinder(target, &ListSteps<T>);
  } else if constexpr (FieldsRecord<T>) {
    auto fields = std::make_unique<Fields>();
    Bind(*fields, target);
    return fields;
  } else if constexpr (ElementsRecord<T>) {
    auto elements = std::make_unique<Elements>();
    Bind(*elements, target);
    return elements;
  } else {
    static_assert(sizeof(T) == 0, "no JSON binding for this type: give it a Bind function");
  }
}

}  // namespace detail

}  // namespace velmora::json
