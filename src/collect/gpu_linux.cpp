// The native stand-in of nvml.dll: the Linux driver's libnvidia-ml.so.1.

#include <dlfcn.h>

#include "collect/gpu_nvml.h"

namespace velmora::collect {

namespace {

// A dlopen handle, deliberately never closed (see NvmlLibrary).
class SharedObject final : public NvmlLibrary {
 public:
  explicit SharedObject(void* h) : h_(h) {}

  Result<Proc> Resolve(const char* name) override {
    dlerror();  // clear an earlier failure, so that the one read below is this lookup's
    void* p = dlsym(h_, name);
    if (p == nullptr) {
      const char* why = dlerror();
      return Fail(why != nullptr ? why : "symbol is null");
    }
    return reinterpret_cast<Proc>(p);
  }

 private:
  void* h_;
};

}  // namespace

std::string_view NvmlFileName() { return "libnvidia-ml.so.1"; }

std::unique_ptr<NvmlLibrary> LoadNvmlAt(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return nullptr;
  return std::make_unique<SharedObject>(h);
}

std::unique_ptr<NvmlLibrary> LoadNvml() { return LoadNvmlAt(std::string(NvmlFileName())); }

}  // namespace velmora::collect
