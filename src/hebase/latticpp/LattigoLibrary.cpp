#include "hebase/latticpp/LattigoLibrary.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace kestrova {
namespace latticpp {

namespace {

// Set once this process starts to open its bridge (and kept unless the
// bridge's file was never mapped): from then on a forked child must not call
// into Go. Inherited by forked children.
std::atomic<bool> opening{false};

// Set in a child forked while `opening` was set; inherited by its own children.
std::atomic<bool> forkedAfterOpen{false};

// The process's bridge once it is open; never deleted.
std::atomic<const LattigoLibrary*> processLibrary{nullptr};

std::mutex openMutex;

// The fork handler of the child side: only atomic stores (async-signal-safe).
extern "C" void markForkedChild()
{
  if (opening.load(std::memory_order_relaxed))
    forkedAfterOpen.store(true, std::memory_order_relaxed);
}

// The error of every Lattigo call in a child forked after the bridge opened.
[[noreturn]] void throwForked()
{
  throw std::runtime_error(
      "The Lattigo backend cannot be used in a process forked from one that "
      "had loaded it (Go's runtime does not survive fork); start worker "
      "processes with \"spawn\" or \"forkserver\" instead of \"fork\"");
}

// The loader's message for the last failure, or a fallback when it has none.
std::string loaderError()
{
  const char* e = dlerror();
  return e != nullptr ? std::string(e) : std::string("unknown error");
}

// Opens the process's bridge once; the caller has found it not open yet.
const LattigoLibrary& openProcessLibrary()
{
  std::lock_guard<std::mutex> lock(openMutex);
  if (const LattigoLibrary* lib = processLibrary.load(std::memory_order_acquire))
    return *lib;
  // Marked before anything else, so that a child forked from another thread
  // while this one opens the bridge refuses Lattigo rather than waiting on
  // the lock or on a half-started Go runtime.
  opening.store(true);
  static bool forkHandlerSet = false;
  std::string path;
  try {
    if (!forkHandlerSet) {
      int rc = pthread_atfork(nullptr, nullptr, &markForkedChild);
      if (rc != 0)
        throw std::runtime_error(
            std::string("Cannot load the Lattigo library: pthread_atfork failed: ") +
            std::strerror(rc));
      forkHandlerSet = true;
    }
    path = LattigoLibrary::defaultPath();
    processLibrary.store(new LattigoLibrary(path), std::memory_order_release);
  } catch (...) {
    // A file that was mapped may have started its Go runtime: forked children
    // stay refused then.
    if (path.empty() || dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD) == nullptr)
      opening.store(false);
    throw;
  }
  return *processLibrary.load(std::memory_order_acquire);
}

// The absolute path of the shared object that holds this library, or "" if
// the loader does not know it. Taken when the library loads: the loader may
// name it by a path relative to the directory the process was in then.
std::string ownFile()
{
  static const char anchor = 0;
  Dl_info info;
  if (dladdr(&anchor, &info) == 0 || info.dli_fname == nullptr)
    return "";
  char* resolved = realpath(info.dli_fname, nullptr);
  if (resolved == nullptr)
    return info.dli_fname;
  std::string file = resolved;
  std::free(resolved);
  return file;
}

const std::string libraryFile = ownFile();

} // namespace

LattigoLibrary::LattigoLibrary(const std::string& path) : path(path)
{
  // Never closed, even when a function is missing: unloading a Go runtime
  // is not supported.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr)
    throw std::runtime_error("Cannot load the Lattigo library " + path + ": " +
                             loaderError());
  const char* missing = nullptr;
  auto lookUp = [&](const char* symbol) -> void* {
    if (missing != nullptr)
      return nullptr;
    dlerror();
    void* f = dlsym(handle, symbol);
    if (f == nullptr)
      missing = symbol;
    return f;
  };
#define KESTROVA_LATTIGO_LOOKUP(ret, fn, params)                               \
  fn = reinterpret_cast<ret(*) params>(lookUp("lattigo_" #fn));
  KESTROVA_LATTIGO_FUNCTIONS(KESTROVA_LATTIGO_LOOKUP)
#undef KESTROVA_LATTIGO_LOOKUP
  if (missing != nullptr)
    throw std::runtime_error("The Lattigo library " + path +
                             " lacks the function " + missing + ": " +
                             loaderError());
}

const LattigoLibrary& LattigoLibrary::get()
{
  if (forkedAfterOpen.load(std::memory_order_relaxed))
    throwForked();
  if (const LattigoLibrary* lib = processLibrary.load(std::memory_order_acquire))
    return *lib;
  return openProcessLibrary();
}

const LattigoLibrary* LattigoLibrary::getIfOpen() noexcept
{
  if (forkedAfterOpen.load(std::memory_order_relaxed))
    return nullptr;
  return processLibrary.load(std::memory_order_acquire);
}

bool LattigoLibrary::isOpen() noexcept
{
  return opening.load();
}

std::string LattigoLibrary::defaultPath()
{
  if (libraryFile.empty())
    throw std::runtime_error(
        "Cannot load the Lattigo library: the file of the kestrova library "
        "that it lies beside is unknown");
  size_t slash = libraryFile.rfind('/');
  std::string dir = slash == std::string::npos ? "." : libraryFile.substr(0, slash);
  return dir + "/liblattigo.so";
}

} // namespace latticpp
} // namespace kestrova
