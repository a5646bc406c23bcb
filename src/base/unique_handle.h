#pragma once

#include <utility>

namespace velmora {

// Sole owner of one OS handle, closed once when the owner lets it go. Traits gives
//   using Type = ...;           the handle's type
//   static Type Invalid();      the value that owns nothing
//   static void Close(Type h);  frees h; only ever called with a valid handle
// Platform headers name the owners (fd_posix.h, handle_windows.h), so this one
// stays free of system headers.
template <class Traits>
class UniqueHandle {
 public:
  using Type = typename Traits::Type;

  UniqueHandle() noexcept = default;
  explicit UniqueHandle(Type h) noexcept : h_(h) {}
  UniqueHandle(UniqueHandle&& o) noexcept : h_(o.release()) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  Type get() const noexcept { return h_; }
  explicit operator bool() const noexcept { return h_ != Traits::Invalid(); }

  // Gives the handle up without closing it; this then owns nothing.
  [[nodiscard]] Type release() noexcept { return std::exchange(h_, Traits::Invalid()); }

  // Closes the handle held (if any) and takes h.
  void reset(Type h = Traits::Invalid()) noexcept {
    Type old = std::exchange(h_, h);
    if (old != Traits::Invalid()) Traits::Close(old);
  }

  // For a call that gives its handle through an out-parameter: closes the handle
  // held (if any) and gives the place where the new one goes.
  //   UniqueHandle<RegKeyTraits> key;
  //   RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, key.put());
  [[nodiscard]] Type* put() noexcept {
    reset();
    return &h_;
  }

 private:
  Type h_ = Traits::Invalid();
};

}  // namespace velmora
