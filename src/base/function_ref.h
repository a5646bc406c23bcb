#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace velmora {

// A callable passed down a call, without owning it: it refers to the function,
// lambda or object it was made from, which must outlive it, and so costs no
// allocation and no copy. For parameters; never kept after the call returns.
template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  // Not explicit: a lambda passes for a FunctionRef parameter as it is.
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
           std::is_object_v<std::remove_reference_t<F>> && std::is_invocable_r_v<R, F&, Args...>)
      FunctionRef(F&& f)
  noexcept
      : target_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* target, Args... args) -> R {
          return std::invoke(*static_cast<std::remove_reference_t<F>*>(target),
                             std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(target_, std::forward<Args>(args)...); }

 private:
  void* target_;
  R (*call_)(void*, Args...);
};

}  // namespace velmora
