/*
 * Loads libraries with dlopen in the order given, giving up at the first failure, and looks a
 * symbol up in that same order.
 */
#include "base/shared_library.h"

#include <dlfcn.h>

namespace brindlemark {

Result<SharedLibraries, std::string> SharedLibraries::open(std::initializer_list<const char*> names) {
  SharedLibraries out;
  for (const char* name : names) {
    void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      // dlerror() can return null, and a std::string can't be built from null, so the name stands
      // in.
      const char* why = dlerror();
      return Err(std::string(why ? why : name));
    }
    out.handles_.push_back(handle);
  }
  return out;
}

void* SharedLibraries::find(const char* symbol) const {
  for (void* h : handles_)
    if (void* sym = dlsym(h, symbol)) return sym;
  return nullptr;
}

}  // namespace brindlemark
